#!/usr/bin/env bash
# Builds and runs the packet benchmarks: encoding and decoding of a CGSvrPk_GridOp
# carrying a 4000 x 4000 float grid with the wire archive, against Debian's stock
# Boost binary archive (the peer, part of the build dependencies) on the same packet
# in the same run, a memcpy of the cells as the ceiling, then the peak memory of one
# encoding and of one decoding, each in a fresh process.
#   BUILD_DIR  build folder (default: build/ at the top of the tree)
#   JOBS       parallel build jobs (default 4)
#   REPS       repetitions of each benchmark (default 3; the best counts)
# Further arguments go to the benchmark program (for example --benchmark_filter=Wire).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-${LORV_BUILD_DIR:-$root/build}}"

bash "$root/scripts/install_deps.sh" "$root/scripts/deps/base.txt"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLORV_BENCH=ON >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target bench_packets
echo "== encode / decode, 4000 x 4000 float grid (best of ${REPS:-3} repetitions)"
echo "   MB_per_s is decimal megabytes of body per second (1.5k/s = 1500 MB/s)"
"$build/bench_packets" --benchmark_repetitions="${REPS:-3}" --benchmark_report_aggregates_only=false \
  --benchmark_counters_tabular=true "$@"
echo "== peak memory"
"$build/bench_packets" --peak encode
"$build/bench_packets" --peak decode
