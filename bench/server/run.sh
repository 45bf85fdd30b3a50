#!/usr/bin/env bash
# Builds and runs the grid server's load figures: the 50-client soak, the churn
# figures (each case beside its quiet twin), then
# GridLoad of a 3000 x 3000 float grid over loopback through grid_server against
# the in-process service (the peer, built in the same tree) and the raw loopback
# floor for the same bytes, each benchmark run three times, the best time kept
# and the ratios printed. The machine's cores, LORV_THREADS and load are printed
# by both programs.
# Usage: bash bench/server/run.sh [build folder]   (default $LORV_BUILD_DIR, else build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-${LORV_BUILD_DIR:-$root/build}}"

# What the benchmarks need beyond the project's own build dependencies.
need=()
for pkg in libbenchmark-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ "${#need[@]}" -gt 0 ]; then
  apt-get update -qq && apt-get install -y -qq "${need[@]}"
fi

cmake -S "$root" -B "$build" -DLORV_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target grid_server gridio_gdal server_soak server_churn server_bench
export LORV_SOURCE_DIR="$root" LORV_BUILD_DIR="$build"

status=0
echo "== soak: 50 clients x 200 mixed requests against one grid_server"
"$build/server_soak" || status=$?

echo "== churn: a burst of 2000, one-byte reconnecting clients beside 64 MB writes, slow readers beside small loads"
"$build/server_churn" || status=$?

echo "== GridLoad 3000 x 3000 float: loopback against in-process (best of 3)"
json="$(mktemp)"
trap 'rm -f "$json"' EXIT
"$build/server_bench" --benchmark_repetitions=3 --benchmark_out="$json" --benchmark_out_format=json \
  --benchmark_counters_tabular=true
/usr/bin/python3 - "$json" <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
best = {}
for b in runs:
    name = b["run_name"].split("/")[0].replace("BM_GridLoad_", "").replace("BM_", "")
    best[name] = min(best.get(name, float("inf")), b["real_time"])
for name in sorted(best):
    print(f"best {name:24s} {best[name]:8.1f} ms")
for kind in ("Warm", "Cold"):
    loop, local = best.get(f"Loopback_{kind}"), best.get(f"InProcess_{kind}")
    if loop and local:
        print(f"ratio loopback / in-process, {kind.lower()}: {loop / local:.2f}x")
loop, local = best.get("Loopback_Warm_Nap7ms"), best.get("InProcess_Warm")
if loop and local:
    print(f"ratio loopback with the 7 ms nap / in-process, warm: {loop / local:.2f}x")
loop, local = best.get("GridWrite_Loopback"), best.get("GridWrite_InProcess")
if loop and local:
    print(f"ratio loopback / in-process, GridWrite: {loop / local:.2f}x")
for kind in ("Warm", "Cold"):
    loop, raw = best.get(f"Loopback_{kind}"), best.get(f"RawLoopback_36MB_{kind}")
    if loop and raw:
        print(f"loopback GridLoad {kind.lower()} over the raw 36 MB loopback floor ({kind.lower()} buffer): "
              f"{loop:.1f} ms vs {raw:.1f} ms, {loop / raw:.2f}x")
PY
exit "$status"
