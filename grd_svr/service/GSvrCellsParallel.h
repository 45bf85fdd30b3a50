// TranslateCells on worker threads for a large grid: the cells are cut into runs
// translated side by side (LORV_THREADS); each cell is replaced on its own, so
// the result is the same for any number of workers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "grd_svr/service/GSvrCells.h"
#include "platform/threads.h"

namespace grd_svr {

template <class T>
void TranslateCellsInParallel(T* cells, std::size_t n, T from, T to) {
    constexpr std::int64_t kCellsPerThread = std::int64_t(1) << 19, kRun = std::int64_t(1) << 16;
    platform::parallel_runs(static_cast<std::int64_t>(n), kCellsPerThread, kRun,
                            [cells, from, to](std::int64_t lo, std::int64_t hi) {
                                TranslateCells(cells + lo, static_cast<std::size_t>(hi - lo), from, to);
                            });
}

}  // namespace grd_svr
