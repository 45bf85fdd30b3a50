// Worker threads for work split into independent units (tiles): the units are cut into
// contiguous runs, one per worker, so the result of each unit, and anything merged from
// them in unit order, is the same whatever the thread count.
//
// LORV_THREADS sets the thread count (1 = the calling thread only); unset, the
// machine's cores, at most 8. Threads start only when there are at least
// `minPerThread` units for each.
#pragma once

#include <cstddef>
#include <functional>

namespace gridio {

int worker_threads();
// Calls unit(i) for every i in [0, n), spread over the workers.
void parallel_for(std::size_t n, std::size_t minPerThread, const std::function<void(std::size_t)>& unit);

}  // namespace gridio
