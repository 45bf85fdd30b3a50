"""scipy peers of the algorithm benchmarks, on the inputs bench_algorithms wrote.

usage: /usr/bin/python3 peers_scipy.py DATA_DIR

Times scipy.sparse.csgraph.dijkstra on the 2000 x 2000 spread grid as a graph
whose edge into a cell weighs the step factor (1, or 1.4 diagonally) times that
cell's cost, and scipy.ndimage.label once per class (3 x 3 structure) on the
4000 x 4000 class grid. Checks lorv's results against both and appends the
timings to DATA_DIR/peers.tsv.
"""
import os
import sys
import time

import numpy as np
import scipy
import scipy.ndimage as ndi
import scipy.sparse as sp
from scipy.sparse.csgraph import dijkstra

BUDGET = 1.0e6


def grid_graph(cost):
    rows, cols = cost.shape
    idx = np.arange(rows * cols, dtype=np.int64).reshape(rows, cols)
    src, dst, w = [], [], []
    for dr, dc, f in [(-1, 0, 1.0), (1, 0, 1.0), (0, 1, 1.0), (0, -1, 1.0),
                      (-1, 1, 1.4), (-1, -1, 1.4), (1, 1, 1.4), (1, -1, 1.4)]:
        r0, r1 = max(0, -dr), rows - max(0, dr)
        c0, c1 = max(0, -dc), cols - max(0, dc)
        s = idx[r0:r1, c0:c1]
        t = idx[r0 + dr:r1 + dr, c0 + dc:c1 + dc]
        src.append(s.ravel())
        dst.append(t.ravel())
        w.append((f * cost[r0 + dr:r1 + dr, c0 + dc:c1 + dc]).ravel())
    n = rows * cols
    return sp.csr_matrix((np.concatenate(w), (np.concatenate(src), np.concatenate(dst))), shape=(n, n))


def main():
    d = sys.argv[1]
    out = open(os.path.join(d, "peers.tsv"), "a")
    print(f"scipy {scipy.__version__}, numpy {np.__version__}")

    n = 2000
    cost = np.fromfile(os.path.join(d, f"spread_cost_{n}.f64")).reshape(n, n)
    t0 = time.perf_counter()
    g = grid_graph(cost)
    t_build = time.perf_counter() - t0
    start = (n // 2) * n + n // 2
    best = None
    for _ in range(2):
        t0 = time.perf_counter()
        dist = dijkstra(g, directed=True, indices=start)
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    ours = np.fromfile(os.path.join(d, f"spread_result_{n}.f64"))
    expect = BUDGET - dist
    diff = np.abs(ours - expect)
    print(f"scipy dijkstra {n}x{n}: {best:.3f} s (graph build {t_build:.2f} s not counted); "
          f"lorv spread vs budget - distance: max |diff| {diff.max():.3g}, "
          f"lorv never above: {bool(np.all(ours <= expect + 1e-6))}")
    out.write(f"scipy_dijkstra_{n}\t{best:.6f}\n")

    n = 4000
    classes = np.fromfile(os.path.join(d, f"patch_classes_{n}.i32"), dtype=np.int32).reshape(n, n)
    labels = np.fromfile(os.path.join(d, f"patch_labels_{n}.i32"), dtype=np.int32).reshape(n, n)
    structure = np.ones((3, 3), dtype=bool)
    best = None
    results = None
    for _ in range(3):
        t0 = time.perf_counter()
        res = [ndi.label(classes == k, structure=structure) for k in range(3)]
        t = time.perf_counter() - t0
        if best is None or t < best:
            best, results = t, res
    total = sum(cnt for _, cnt in results)
    # Same partition: within each class, scipy's labels and ours map one to one.
    same = True
    for k, (lab, cnt) in enumerate(results):
        m = classes == k
        pairs = np.unique(np.stack([lab[m].astype(np.int64), labels[m].astype(np.int64)]), axis=1)
        same = same and pairs.shape[1] == cnt == np.unique(labels[m]).size
    print(f"scipy ndimage.label x3 {n}x{n}: {best:.3f} s, {total} patches; "
          f"lorv labels the same patches: {same}, lorv labels 0..{labels.max()}")
    out.write(f"scipy_label_{n}\t{best:.6f}\n")


if __name__ == "__main__":
    main()
