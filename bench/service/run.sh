#!/usr/bin/env bash
# Builds and runs the service benchmarks: GridLoad through the service against GDAL
# reading the same band (same run, same file), the peak memory of one load, and
# hollow block loads. GDAL is the peer and is already a build dependency.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${LORV_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DLORV_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_service gridio_gdal
echo "== peak memory of AccWndSet + GridLoad (3000 x 3000 float)"
"$build/bench_service" --peak
echo "== benchmarks"
"$build/bench_service" "$@"
