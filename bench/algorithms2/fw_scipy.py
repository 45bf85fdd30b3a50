"""scipy's sparse shortest_path on the benchmark graph, as its users call it: the
links as a CSR matrix, method "auto" (scipy picks the routine) and Dijkstra
named outright, each checked against the closure floyd_warshall wrote. (scipy's
dense floyd_warshall is not the routine a user of a sparse graph would pick.)
    /usr/bin/python3 fw_scipy.py <links.txt> <closure.bin> <n> [repeats]
"""
import sys
import time

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import shortest_path

links_file, closure_file, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 3
links = np.loadtxt(links_file).reshape(-1, 3)
G = csr_matrix((links[:, 2], (links[:, 0].astype(int), links[:, 1].astype(int))), shape=(n, n))
closure = np.fromfile(closure_file, dtype=np.float64).reshape(n, n)

results = {}
for method in ("auto", "D"):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        dist = shortest_path(G, method=method, directed=True)
        best = min(best, time.perf_counter() - t0)
    dist[np.isinf(dist)] = 0
    same = bool(np.array_equal(dist, closure))
    results[method] = (best, same)
    print(f"scipy shortest_path (CSR, method={method!r}) {n} nodes, {G.nnz} links: {best:.4f} s "
          f"(best of {repeats}), same distances: {same}")
method = min(results, key=lambda m: results[m][0])
best, same = results[method]
print(f"RESULT scipy {best:.6f} {int(all(s for _, s in results.values()))} {method}")
