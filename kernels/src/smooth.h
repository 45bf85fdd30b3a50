// What the whole-matrix smoothing shares between its baseline and AVX2 paths.
#ifndef VORKEL_SMOOTH_H
#define VORKEL_SMOOTH_H

#include <cstddef>
#include <cstdint>

// Loops over the few vectors of a block are unrolled completely, so that the
// block's sums stay in registers.
#if defined(__clang__)
#define VORKEL_UNROLL _Pragma("clang loop unroll(full)")
#elif defined(__GNUC__)
#define VORKEL_UNROLL _Pragma("GCC unroll 16")
#else
#define VORKEL_UNROLL
#endif

namespace vorkel {

// One kernel weight and where its data cell lies relative to the result cell:
// offset into x's storage and into the per-tile buffers of masks and zeroed
// values, in the order the sums take them.
struct Tap {
  double weight;
  std::ptrdiff_t x_offset;
  std::ptrdiff_t ring_offset;
};

// Where a run of result rows of one column reads its data cells, each pointer
// at the run's first row for offset 0: x itself, the keep masks of the data
// cells (keep_mask), and the cells with NA replaced by +0.0.
struct RunSource {
  const double* x;
  const std::uint64_t* keep;
  const double* zeroed;
};

// The means of result rows 0 .. n - 1 of a run whose windows all lie inside x
// vertically, for processors with AVX2; returns how many rows it wrote (all but
// the last n % 4). With `finite` (every tap's weight finite) the products are
// taken from the zeroed cells: w * 0 is a signed zero, which leaves a sum that
// never is -0.0 bit for bit unchanged, exactly as leaving the product out does.
// Otherwise the products come from x and are masked. Each cell's two sums take
// the taps in the given order with the same IEEE additions as window_mean.
std::ptrdiff_t run_means_avx2(const RunSource& src, const Tap* taps, std::size_t n_taps,
                              bool finite, std::ptrdiff_t n, double* out);

}  // namespace vorkel

#endif
