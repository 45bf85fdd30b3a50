"""numpy and scipy peers of bench_fast.R, on the inputs it wrote.

usage: /usr/bin/python3 peers_fast.py DATA_DIR REPS

eudist: DATA_DIR/stack.f64 (layers x rows x cols doubles, layer-major, each
layer in the order R holds it) and DATA_DIR/ref.f64; the distance
sqrt(sum over layers of (ref - v)^2) as numpy writes it, timed alone, written
to DATA_DIR/eudist_numpy.f64.
label: DATA_DIR/classes.i32 (rows x cols in R's order, classes 1..3);
scipy.ndimage.label once per class with the 3 x 3 structure (8 neighbours),
timed alone; the total patch count is written to DATA_DIR/label_scipy.txt.
Prints one line per peer: name, median seconds.
"""
import os
import sys
import time

import numpy as np
import scipy.ndimage as ndi


def median_time(f, reps):
    times = []
    out = None
    for _ in range(reps):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    times.sort()
    return times[len(times) // 2], out


def main():
    d = sys.argv[1]
    reps = int(sys.argv[2])
    with open(os.path.join(d, "shape.txt")) as f:
        layers, rows, cols = (int(x) for x in f.read().split())
    stack = np.fromfile(os.path.join(d, "stack.f64"), dtype=np.float64).reshape(layers, cols, rows)
    ref = np.fromfile(os.path.join(d, "ref.f64"), dtype=np.float64)
    t, dist = median_time(lambda: np.sqrt(((stack - ref[:, None, None]) ** 2).sum(axis=0)), reps)
    dist.astype(np.float64).tofile(os.path.join(d, "eudist_numpy.f64"))
    print("numpy_eudist %.6f" % t)

    with open(os.path.join(d, "classes_shape.txt")) as f:
        rows, cols = (int(x) for x in f.read().split())
    classes = np.fromfile(os.path.join(d, "classes.i32"), dtype=np.int32).reshape(cols, rows)
    structure = np.ones((3, 3), dtype=bool)

    def label_all():
        return sum(ndi.label(classes == k, structure=structure)[1] for k in (1, 2, 3))

    t, count = median_time(label_all, reps)
    with open(os.path.join(d, "label_scipy.txt"), "w") as f:
        f.write("%d\n" % count)
    print("scipy_label %.6f" % t)


if __name__ == "__main__":
    main()
