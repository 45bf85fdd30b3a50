"""scipy peers of the algorithm benchmarks, on the inputs bench_algorithms wrote.

usage: /usr/bin/python3 peers_scipy.py DATA_DIR
       /usr/bin/python3 peers_scipy.py --summary DATA_DIR

Times scipy.sparse.csgraph.dijkstra on the 2000 x 2000 spread grid as a graph
whose edge into a cell weighs the step factor (1, or 1.4 diagonally) times that
cell's cost, and scipy.ndimage.label once per class (3 x 3 structure) on the
4000 x 4000 class grid. Checks lorv's results against both and appends the
timings to DATA_DIR/peers.tsv. With --summary, prints lorv's best times (from
DATA_DIR/lorv.json, written by bench_algorithms) next to every peer's, with the
ratios.
"""
import json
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


def summary(d):
    with open(os.path.join(d, "lorv.json")) as f:
        runs = json.load(f)["benchmarks"]
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    best = {}
    for b in runs:
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        name = b["name"].split("/iterations")[0]  # BM_spread/2000
        t = b["real_time"] * unit[b["time_unit"]]
        if name not in best or t < best[name][0]:
            best[name] = (t, b.get("cells_per_s", 0.0))
    peers = {}
    with open(os.path.join(d, "peers.tsv")) as f:
        for line in f:
            key, value = line.split()
            peers[key] = min(float(value), peers.get(key, float("inf")))

    def row(what, ours, peer_key, peer_name, aim=None):
        if ours not in best or peer_key not in peers:
            print(f"{what}: missing figures")
            return
        t, rate = best[ours]
        p = peers[peer_key]
        text = f"{what}: lorv {t:.4f} s"
        if "spread" in ours:
            text += f" ({rate / 1e6:.2f} M cells settled/s)"
        text += f", {peer_name} {p:.4f} s, ratio {p / t:.2f}x"
        if aim is not None:
            text += f" (aim >= {aim}x: {'met' if p / t >= aim else 'NOT met'})"
        print(text)

    row("spread 2000x2000", "BM_spread/2000", "scipy_dijkstra_2000", "scipy dijkstra", 5)
    row("spread 500x500", "BM_spread/500", "terra_costDist_500", "terra::costDist")
    row("spread 500x500", "BM_spread/500", "igraph_dijkstra_500", "igraph dijkstra")
    row("patch_scan 4000x4000", "BM_patch_scan/4000", "scipy_label_4000", "scipy ndimage.label x3", 12)
    row("patch_scan 400x400", "BM_patch_scan/400", "terra_patches_400", "terra::patches x3")
    for key in ("lorv_dotC_spread_500", "lorv_dotC_patch_scan_400"):
        if key in peers:
            print(f"{key} (through .C, argument copies included): {peers[key]:.4f} s")


def machine():
    threads = os.environ.get("LORV_THREADS") or "(unset: all usable cores)"
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    return f"usable cores {len(os.sched_getaffinity(0))}, LORV_THREADS={threads}, load average {load}"


def main():
    print(machine())
    if sys.argv[1] == "--summary":
        summary(sys.argv[2])
        return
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
