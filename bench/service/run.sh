#!/usr/bin/env bash
# Builds and runs the service benchmarks: GridLoad of a 3000 x 3000 float grid
# through the service against GDAL reading the same band (same run, same file), the
# peak memory of AccWndSet + GridLoad, and hollow 256 x 256 block loads across a
# 10000 x 10000 grid. GDAL is the peer; it is installed with the build dependencies.
#   BUILD_DIR  build folder (default: build/ at the top of the tree)
#   JOBS       parallel build jobs (default 4)
#   REPS       repetitions of each benchmark, interleaved at random so that the
#              machine's load falls on all of them alike (default 5; the best counts)
# Further arguments go to the benchmark program (for example --benchmark_filter=...).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-${LORV_BUILD_DIR:-$root/build}}"

bash "$root/scripts/install_deps.sh" "$root/scripts/deps/base.txt" "$root/scripts/deps/gridio.txt"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLORV_BENCH=ON >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target bench_service gridio_gdal
export LORV_BUILD_DIR="$build"
echo "== peak memory of AccWndSet + GridLoad (3000 x 3000 float)"
echo "== machine: $(nproc) usable cores, LORV_THREADS=${LORV_THREADS:-(unset: all usable cores)}, load $(cut -d" " -f1-3 /proc/loadavg)"
"$build/bench_service" --peak
echo "== benchmarks (best of ${REPS:-5} repetitions)"
out="$(mktemp /tmp/bench_service_XXXXXX.json)"
trap 'rm -f "$out"' EXIT
"$build/bench_service" --benchmark_repetitions="${REPS:-5}" --benchmark_enable_random_interleaving=true \
  --benchmark_counters_tabular=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@"

/usr/bin/python3 - "$out" <<'PY'
import json, sys
best = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name = b["run_name"].split("/min_time")[0]
    if name not in best or b["real_time"] < best[name]["real_time"]:
        best[name] = b
print("\n== summary (best repetition)")
ours = best.get("BM_ServiceGridLoad3000")
for peer, what in (("BM_GdalBandRead3000/0", "GDAL whole band into a fresh buffer"),
                   ("BM_GdalBandRead3000/1", "GDAL whole band into a reused buffer")):
    if ours and peer in best:
        print(f"GridLoad 3000 x 3000 float: service {ours['real_time']:.1f} ms, {what} "
              f"{best[peer]['real_time']:.1f} ms, ratio {ours['real_time'] / best[peer]['real_time']:.2f}")
if "BM_SolidReadFromDisk3000" in best:
    print(f"  of which the memory grid's read: {best['BM_SolidReadFromDisk3000']['real_time']:.1f} ms")
if "BM_ServiceAccWndSet3000" in best:
    print(f"AccWndSet 3000 x 3000 (description and 7 fillers): {best['BM_ServiceAccWndSet3000']['real_time']:.1f} ms")
h = best.get("BM_HollowBlockLoad256")
if h:
    print(f"BlockLoad 256 x 256 float, hollow 10000 x 10000: {h['real_time']:.2f} ms a block, "
          f"{h['blocks_per_s']:.0f} blocks/s")
PY
