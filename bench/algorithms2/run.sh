#!/usr/bin/env bash
# Benchmarks of wet spread, eudist and floyd_warshall, with their peers in the same run:
#   - floyd_warshall mode 1, n = 1000, a random sparse graph of 10 000 links with
#     whole-number weights: the C++ call (all threads and one) and R's .C call,
#     igraph::distances and scipy's sparse shortest_path (method "auto" and
#     Dijkstra) on the same graph, all checked for the same distances;
#   - time against LORV_THREADS (1, 2, 4, 8, all) for eudist_dbl, floyd_warshall
#     and patch_scan, each thread count checked for the same bits;
#   - floyd_warshall on every thread count from 1 to the cores, blocks of 32, 64
#     and 128 pivots, each run checked against the plain loop bit for bit;
#   - eudist_dbl over 10 layers of 2000 x 2000 against one read of the same stack;
#   - wetspread over 4000 x 4000 D8 cells draining to one outlet: cells wetted per second.
#   BUILD_DIR  build folder (default: build/ at the top of the tree)
#   JOBS       parallel build jobs (default 4)
#   REPS       repetitions of each measurement (default 3; the best counts)
#   LINKS      links of the floyd_warshall graph (default 10000)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-${LORV_BUILD_DIR:-$root/build}}"
reps="${REPS:-3}"
links="${LINKS:-10000}"
n=1000

# Build dependencies and the peers (igraph for R, Debian's numpy and scipy for
# /usr/bin/python3), each installed only when missing.
bash "$root/scripts/install_deps.sh" "$root/scripts/deps/base.txt" "$root/scripts/deps/bench-peers.txt"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLORV_BENCH=ON >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target lorv_lib bench_algorithms2 fw_peer_input scaling fw_blocks
echo "== machine: $(nproc) usable cores, LORV_THREADS=${LORV_THREADS:-(unset: all usable cores)}, load $(cut -d' ' -f1-3 /proc/loadavg)"

work="$(mktemp -d /tmp/bench_alg2_XXXXXX)"
trap 'rm -rf "$work"' EXIT

echo "== floyd_warshall mode 1, n = $n, $links links (best of $reps each)"
"$build/fw_peer_input" "$work/links.txt" "$work/closure.bin" "$n" "$links" "$reps" | tee "$work/fw.txt"
Rscript "$root/bench/algorithms2/fw_igraph.R" "$build/lorv_lib.so" "$work/links.txt" "$work/closure.bin" "$n" \
  "$reps" | tee -a "$work/fw.txt"
/usr/bin/python3 "$root/bench/algorithms2/fw_scipy.py" "$work/links.txt" "$work/closure.bin" "$n" "$reps" \
  | tee -a "$work/fw.txt"

echo "== time against threads (best of $reps)"
"$build/scaling" "$reps"

echo "== floyd_warshall n = $n against threads 1..$(nproc) and its block of pivots (best of $reps)"
"$build/fw_blocks" "$reps" "$(seq -s, 1 "$(nproc)")" 32,64,128

echo "== eudist_dbl and wetspread (best of $reps repetitions)"
"$build/bench_algorithms2" --benchmark_filter='Eudist|ReadStack|Wetspread' --benchmark_repetitions="$reps" \
  --benchmark_min_time=1 --benchmark_out="$work/bench.json" --benchmark_out_format=json >/dev/null

/usr/bin/python3 - "$work/fw.txt" "$work/bench.json" <<'PY'
import json, sys
fw = {}
for line in open(sys.argv[1]):
    if line.startswith("RESULT "):
        f = line.split()
        fw[f[1]] = f[2:]
ours, one, threads, same_threads = float(fw["lorv"][0]), float(fw["lorv"][1]), int(fw["lorv"][2]), fw["lorv"][3] == "1"
r_call, igraph, same_ig = float(fw["igraph"][0]), float(fw["igraph"][1]), fw["igraph"][2] == "1"
scipy, same_sp, method = float(fw["scipy"][0]), fw["scipy"][1] == "1", fw["scipy"][2]
limit = 1000 ** 3 / 12.6e9
print()
print("== summary")
print(f"floyd_warshall n = 1000: lorv {ours:.4f} s on {threads} threads, {one:.4f} s on one "
      f"(through .C {r_call:.4f} s); igraph {igraph:.4f} s; scipy shortest_path (best method {method!r}) {scipy:.4f} s")
print(f"  igraph / lorv = {igraph / ours:.1f}x, scipy / lorv = {scipy / ours:.1f}x (aims >= 8 on all cores); "
      f"one thread {one / limit:.2f}x the limit of 1e9 steps at 12.6 G/s (aim <= 1.5)")
print(f"  same distances: igraph {same_ig}, scipy {same_sp}, one thread and {threads} threads {same_threads}")

best = {}
extra = {}
for b in json.load(open(sys.argv[2]))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name = b["run_name"]
    if name not in best or b["real_time"] < best[name]:
        best[name] = b["real_time"]
        extra[name] = b
read = best["BM_ReadStackOnce/real_time"]
for skip in (0, 1):
    t = best[f"BM_EudistDbl/{skip}/real_time"]
    print(f"eudist_dbl 10 x 2000 x 2000, skip_missing {skip}: {t:.1f} ms, one read of the stack {read:.1f} ms, "
          f"ratio {t / read:.2f} (aim <= 1.3; both at the thread setting in effect)")
for arg, what in ((0, "started at the outlet"), (1, "started at the far corner")):
    name = f"BM_Wetspread/{arg}/real_time"
    b = extra[name]
    cells = b["cells_wetted"]
    print(f"wetspread 4000 x 4000, {what}: {best[name]:.0f} ms, {cells:.0f} cells wetted, "
          f"{cells / (best[name] / 1000) / 1e6:.1f} million cells per second")
PY
