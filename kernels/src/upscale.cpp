// Block means (upscalec).
//
// One pass over x, each cell read once, no copy: a block column at a time, a
// few blocks of it together (one per vector lane), each block's cells read
// column by column, top to bottom inside each column; that is also the order
// in which every block's sum is taken, whatever path the block goes through.
#include "vorkel.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace vorkel {

namespace {

// allowed = f * f * fraction truncated toward zero, as a count that can be
// compared with missing_cells (0 .. f * f) without overflow: values beyond that
// range are clamped to -1 (every block NA) or f * f (every block with a present
// cell passes), which changes no comparison. A NaN fraction has no integer part;
// it lets no block through, so an NA threshold gives NA blocks.
std::int64_t allowed_missing(std::int64_t factor, double fraction) {
  const std::int64_t full = factor * factor;
  const double a = static_cast<double>(factor) * static_cast<double>(factor) * fraction;
  if (std::isnan(a)) return -1;
  const double t = std::trunc(a);
  if (t < -1.0) return -1;
  if (t > static_cast<double>(full)) return full;
  return static_cast<std::int64_t>(t);
}

// Sum and count of the present cells of the block whose top-left input cell is
// x(i0, j0), rows i0 .. i1 - 1 and columns j0 .. j1 - 1.
inline void block_sum(const ConstMat& x, std::ptrdiff_t i0, std::ptrdiff_t i1, std::ptrdiff_t j0,
                      std::ptrdiff_t j1, double& sum, std::int64_t& count) {
  double s = 0.0;
  std::int64_t n = 0;
  for (std::ptrdiff_t j = j0; j < j1; ++j) {
    const double* col = x.v + j * x.nr;
    for (std::ptrdiff_t i = i0; i < i1; ++i) {
      const std::uint64_t keep = keep_mask(col[i]);
      s += double_of(bits_of(col[i]) & keep);
      n += static_cast<std::int64_t>(keep & 1u);
    }
  }
  sum = s;
  count = n;
}

#if defined(VORKEL_VECTORS)
#define VORKEL_VECTOR_BLOCKS 1
inline void add_cells(vd v, vd& sum, vl& count) {
  const vl keep = keep_lanes(v);
  sum += as_vd(as_vl(v) & keep);
  count -= keep;  // keep is -1 for a present cell
}

// Four vertically whole blocks bi .. bi + 3 of one block column at once, one
// block per lane; each lane takes its block's cells in the same order as
// block_sum.
inline void four_block_sums(const ConstMat& x, std::ptrdiff_t f, std::ptrdiff_t i0,
                            std::ptrdiff_t j0, std::ptrdiff_t j1, double* sum,
                            std::int64_t* count) {
  vd s01 = {0.0, 0.0}, s23 = {0.0, 0.0};
  vl n01 = {0, 0}, n23 = {0, 0};
  for (std::ptrdiff_t j = j0; j < j1; ++j) {
    const double* c0 = x.v + j * x.nr + i0;
    const double* c1 = c0 + f;
    const double* c2 = c1 + f;
    const double* c3 = c2 + f;
    for (std::ptrdiff_t d = 0; d < f; ++d) {
      add_cells(vd{c0[d], c1[d]}, s01, n01);
      add_cells(vd{c2[d], c3[d]}, s23, n23);
    }
  }
  sum[0] = s01[0];
  sum[1] = s01[1];
  sum[2] = s23[0];
  sum[3] = s23[1];
  count[0] = n01[0];
  count[1] = n01[1];
  count[2] = n23[0];
  count[3] = n23[1];
}
#endif

}  // namespace

}  // namespace vorkel

Rcpp::NumericMatrix upscalec(Rcpp::NumericMatrix x, int factor, double fraction) {
  // NA_integer_ arrives as INT_MIN and is refused here too.
  if (factor <= 0) throw std::invalid_argument("upscalec: factor must be a positive integer");
  const vorkel::ConstMat in = vorkel::view(x);
  const std::ptrdiff_t f = factor;
  const std::ptrdiff_t out_nr =
      static_cast<std::ptrdiff_t>(std::ceil(static_cast<double>(in.nr) / static_cast<double>(f)));
  const std::ptrdiff_t out_nc =
      static_cast<std::ptrdiff_t>(std::ceil(static_cast<double>(in.nc) / static_cast<double>(f)));
  const std::int64_t full = static_cast<std::int64_t>(f) * f;
  const std::int64_t allowed = vorkel::allowed_missing(f, fraction);
  // Blocks of a block column that lie wholly inside x vertically.
  const std::ptrdiff_t whole_blocks = in.nr / f;

  Rcpp::NumericMatrix result(static_cast<int>(out_nr), static_cast<int>(out_nc));
  double* out = result.begin();
  double sum[4];
  std::int64_t count[4];
  for (std::ptrdiff_t bj = 0; bj < out_nc; ++bj) {
    const std::ptrdiff_t j0 = bj * f;
    const std::ptrdiff_t j1 = std::min(j0 + f, in.nc);
    double* dst = out + bj * out_nr;
    std::ptrdiff_t bi = 0;
    while (bi < out_nr) {
      int blocks = 1;
#if defined(VORKEL_VECTOR_BLOCKS)
      if (bi + 4 <= whole_blocks) {
        vorkel::four_block_sums(in, f, bi * f, j0, j1, sum, count);
        blocks = 4;
      } else
#endif
      {
        vorkel::block_sum(in, bi * f, std::min(bi * f + f, in.nr), j0, j1, sum[0], count[0]);
      }
      for (int b = 0; b < blocks; ++b, ++bi) {
        // Cells a block loses at the edge of x count as missing: the test uses f * f.
        const std::int64_t missing = full - count[b];
        if (missing > allowed || count[b] == 0) {
          dst[bi] = NA_REAL;
        } else {
          dst[bi] = sum[b] / static_cast<double>(count[b]);
        }
      }
    }
  }
  return result;
}
