#!/usr/bin/env bash
# Builds and runs the algorithm benchmarks side by side with their peers, in one
# run on the same inputs:
#   spread 2000 x 2000        vs scipy.sparse.csgraph.dijkstra (aim: 5x faster)
#   spread 500 x 500          vs terra::costDist and igraph Dijkstra (recorded)
#   patch_scan 4000 x 4000    vs scipy.ndimage.label once per class (aim: 12x faster on all cores)
#   patch_scan 400 x 400      vs terra::patches once per class (recorded)
# Installs the peers (scripts/deps/bench-peers.txt) when they are missing; prints the
# cores, LORV_THREADS and the load. Extra arguments go to
# bench_algorithms (Google Benchmark flags).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${LORV_BUILD_DIR:-$root/build}"
jobs="${LORV_JOBS:-4}"

bash "$root/scripts/install_deps.sh" "$root/scripts/deps/base.txt" "$root/scripts/deps/bench-peers.txt"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLORV_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs" --target bench_algorithms lorv_lib

data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
echo "== lorv (each benchmark repeated 3 times; the summary takes the best)"
"$build/bench_algorithms" --data-dir="$data" --benchmark_repetitions=3 \
  --benchmark_out="$data/lorv.json" --benchmark_out_format=json "$@"
echo "== scipy"
/usr/bin/python3 "$here/peers_scipy.py" "$data"
echo "== terra, igraph"
# terra's class loading chatters about a missing recommended package; keep the figures readable.
Rscript "$here/bench_terra.R" "$data" "$build/lorv_lib.so" 2>&1 | grep -v "suspicious field assignments"
echo "== summary"
/usr/bin/python3 "$here/peers_scipy.py" --summary "$data"
