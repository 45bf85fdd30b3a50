#!/usr/bin/env bash
# Builds and runs the service benchmarks: GridLoad of a 3000 x 3000 float grid
# through the service against GDAL reading the same band (same run, same file), the
# peak memory of AccWndSet + GridLoad, and hollow 256 x 256 block loads across a
# 10000 x 10000 grid. GDAL is the peer; it is installed with the build dependencies.
#   BUILD_DIR  build folder (default: build/ at the top of the tree)
#   JOBS       parallel build jobs (default 4)
#   REPS       repetitions of each benchmark (default 3; the best counts)
# Further arguments go to the benchmark program (for example --benchmark_filter=...).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-${LORV_BUILD_DIR:-$root/build}}"

bash "$root/scripts/install_deps.sh" "$root/scripts/deps/base.txt" "$root/scripts/deps/gridio.txt"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLORV_BENCH=ON >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target bench_service gridio_gdal
export LORV_BUILD_DIR="$build"
echo "== peak memory of AccWndSet + GridLoad (3000 x 3000 float)"
"$build/bench_service" --peak
echo "== benchmarks (best of ${REPS:-3} repetitions)"
"$build/bench_service" --benchmark_repetitions="${REPS:-3}" --benchmark_report_aggregates_only=false \
  --benchmark_counters_tabular=true "$@"
