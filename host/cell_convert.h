// Cell conversions between R's buffers and the packets' cell vectors: each cell
// converted on its own (int and float to R's int by truncation, to double
// exactly; double to float to the nearest, as to_float), so a large grid is cut
// into runs that worker threads convert side by side (LORV_THREADS) with the
// same result for any number of them. Small blocks stay on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/grid_common.h"
#include "platform/threads.h"

namespace lorv {

inline void convert_cell(int* out, int v) { *out = v; }
inline void convert_cell(int* out, float v) { *out = trunc_to_int(v); }
inline void convert_cell(double* out, int v) { *out = v; }
inline void convert_cell(double* out, float v) { *out = v; }
inline void convert_cell(float* out, double v) { *out = to_float(v); }

// A worker converts at least this many cells (about 0.1 ms of copying), in runs
// of this many.
constexpr std::int64_t kConvertCellsPerThread = std::int64_t(1) << 19;
constexpr std::int64_t kConvertRun = std::int64_t(1) << 16;

// out[k] from in[k] for k < n.
template <typename D, typename S>
void convert_cells(D* out, const S* in, std::size_t n) {
    platform::parallel_runs(static_cast<std::int64_t>(n), kConvertCellsPerThread, kConvertRun,
                            [out, in](std::int64_t lo, std::int64_t hi) {
                                for (std::int64_t k = lo; k < hi; ++k) convert_cell(out + k, in[k]);
                            });
}

}  // namespace lorv
