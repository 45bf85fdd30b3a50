"""scipy's floyd_warshall on the dense link matrix of the benchmark graph, checked
against the closure floyd_warshall wrote.
    /usr/bin/python3 fw_scipy.py <links.txt> <closure.bin> <n> [repeats]
"""
import sys
import time

import numpy as np
from scipy.sparse.csgraph import floyd_warshall

links_file, closure_file, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 3
links = np.loadtxt(links_file).reshape(-1, 3)
D = np.zeros((n, n))
D[links[:, 0].astype(int), links[:, 1].astype(int)] = links[:, 2]
closure = np.fromfile(closure_file, dtype=np.float64).reshape(n, n)

best = float("inf")
for _ in range(repeats):
    t0 = time.perf_counter()
    dist = floyd_warshall(D, directed=True)  # dense input: 0 is no edge
    best = min(best, time.perf_counter() - t0)
dist[np.isinf(dist)] = 0
same = bool(np.array_equal(dist, closure))
print(f"scipy floyd_warshall (dense {n} x {n}): {best:.4f} s (best of {repeats}), same distances: {same}")
print(f"RESULT scipy {best:.6f} {int(same)}")
