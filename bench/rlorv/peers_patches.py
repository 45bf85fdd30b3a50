"""scipy peer of bench_patches.R.

usage: /usr/bin/python3 peers_patches.py DATA_DIR REPS

DATA_DIR/classes.i32: rows x cols class codes 1..3 in R's order (column-major),
DATA_DIR/shape.txt: "rows cols". scipy.ndimage.label once per class with the
3 x 3 structure (8 neighbours), timed alone, REPS times; prints
"scipy_label SECONDS..." (one time a repetition). With DATA_DIR/lorv.i32 (the
labels lorv gave, same order) it also prints "same_partition 1" when both
labellings cut the grid into the same patches (a one-to-one map between the
labels), else 0.
"""
import os
import sys
import time

import numpy as np
import scipy.ndimage as ndi


def main():
    d = sys.argv[1]
    reps = int(sys.argv[2])
    with open(os.path.join(d, "shape.txt")) as f:
        rows, cols = (int(x) for x in f.read().split())
    classes = np.fromfile(os.path.join(d, "classes.i32"), dtype=np.int32).reshape(cols, rows)
    structure = np.ones((3, 3), dtype=bool)

    def label_all():
        total = np.zeros(classes.shape, dtype=np.int64)
        count = 0
        for k in (1, 2, 3):
            lab, n = ndi.label(classes == k, structure=structure)
            total += np.where(lab > 0, lab + count, 0)
            count += n
        return total, count

    times = []
    for _ in range(reps):
        t = time.perf_counter()
        for k in (1, 2, 3):
            ndi.label(classes == k, structure=structure)
        times.append(time.perf_counter() - t)
    print("scipy_label " + " ".join("%.6f" % t for t in times))
    ours_path = os.path.join(d, "lorv.i32")
    if os.path.exists(ours_path):
        theirs, count = label_all()
        ours = np.fromfile(ours_path, dtype=np.int32).reshape(cols, rows).astype(np.int64)
        pairs = np.unique(ours.ravel() * (count + 1) + theirs.ravel())
        same = len(pairs) == count == len(np.unique(ours))
        print("scipy_count %d" % count)
        print("same_partition %d" % (1 if same else 0))


if __name__ == "__main__":
    main()
