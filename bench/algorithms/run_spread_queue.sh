#!/usr/bin/env bash
# spread against the same search on the standard priority queue (the rule's
# queue: a max-heap on a double-ended queue), side by side in one run, 1000^2
# and 4000^2, few and many equal budgets, results checked equal cell for cell;
# then the search on queues that order equal budgets otherwise, against it.
#   LORV_BUILD_DIR (default build/), LORV_BENCH_REPS (default 3); sizes as arguments
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${LORV_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLORV_BENCH=ON >/dev/null
cmake --build "$build" -j"${LORV_JOBS:-4}" --target bench_spread_queue spread_tie_orders >/dev/null
if [ "$#" -gt 0 ]; then "$build/bench_spread_queue" "$@"; else "$build/bench_spread_queue" 1000 4000; fi
# Why the queue stays a binary heap: the same search on queues that differ only
# in the order of equal budgets (a radix heap, a 4-ary heap, ties by arrival).
echo "== the search on other queues, 300 x 300"
"$build/spread_tie_orders" 300
echo "load after $(cut -d' ' -f1-3 /proc/loadavg)"
