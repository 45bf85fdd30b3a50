// Block means of a grid held row by row (upscalerowsc).
//
// Contract. x holds a grid of nrow x ncol cells row by row (what R reads from
// a raster: grid rows gr = nrow, columns gc = ncol, cell (i, j) at x[j + i *
// gc]). The result holds the block means the same way: ceiling(gr / f) rows of
// ceiling(gc / f) blocks, block (I, J) at [J + I * ceiling(gc / f)]. Each block
// is summed in upscalec's order for the grid as a matrix (its columns left to
// right, each top to bottom) with the same NA count and threshold, so the
// result is upscalec's for that matrix, read row by row, bit for bit, without
// a transpose either way. With nan_missing every NaN counts as missing, not
// only NA.
//
// Layout. A task is one band of f grid rows: for each column offset inside the
// blocks, for each row of the band, the cells at that offset of every block
// are added to their blocks' sums (the band, f rows of the grid, stays in
// cache while it is read f times); the blocks' chains are independent, so the
// additions overlap. Threads take bands; every block is summed by one thread in
// the fixed order, so any thread count gives the same bits. Time O(gr x gc),
// extra memory one count per block of a band, per thread.
#include "threads.h"
#include "vorkel.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vorkel {

namespace {

struct RowPlan {
  const double* x;
  std::ptrdiff_t gc, gr, f, out_c, out_r;
  std::int64_t need;  // present cells a block needs
  bool nan_missing;
  double* out;
};

template <bool NanMissing>
void band(const RowPlan& p, std::ptrdiff_t I, std::int64_t* na) {
  const std::ptrdiff_t f = p.f;
  const std::ptrdiff_t i0 = I * f;
  const std::ptrdiff_t i1 = std::min(i0 + f, p.gr);
  double* sum = p.out + I * p.out_c;
  std::fill(sum, sum + p.out_c, 0.0);
  std::fill(na, na + p.out_c, std::int64_t(0));
  for (std::ptrdiff_t jj = 0; jj < f && jj < p.gc; ++jj) {
    const std::ptrdiff_t blocks = (p.gc - jj + f - 1) / f;  // blocks with a column at offset jj
    for (std::ptrdiff_t i = i0; i < i1; ++i) {
      const double* row = p.x + i * p.gc + jj;
      for (std::ptrdiff_t J = 0; J < blocks; ++J) {
        const double v = row[J * f];
        const bool missing = NanMissing ? v != v : (bits_of(v) & kNaMask) == kNaBits;
        sum[J] += missing ? 0.0 : v;
        na[J] += missing ? 1 : 0;
      }
    }
  }
  // Cells a block loses at the grid's edge count as missing (the test uses f * f).
  const std::int64_t rows = i1 - i0;
  for (std::ptrdiff_t J = 0; J < p.out_c; ++J) {
    const std::int64_t width = std::min(J * f + f, p.gc) - J * f;
    const std::int64_t count = rows * width - na[J];
    sum[J] = count < p.need ? double_of(kNaBits) : sum[J] / static_cast<double>(count);
  }
}

}  // namespace

}  // namespace vorkel

Rcpp::NumericVector upscalerowsc(Rcpp::NumericVector x, int nrow, int ncol, int factor, double fraction,
                                 bool nan_missing) {
  if (nrow < 0 || ncol < 0 || static_cast<double>(nrow) * ncol != static_cast<double>(x.size()))
    throw std::invalid_argument("upscalerowsc: x must hold nrow x ncol cells");
  if (factor <= 0) throw std::invalid_argument("upscalerowsc: factor must be a positive integer");
  vorkel::RowPlan p{};
  p.x = x.begin();
  p.gc = ncol;
  p.gr = nrow;
  p.f = factor;
  p.out_c = static_cast<std::ptrdiff_t>(std::ceil(static_cast<double>(p.gc) / static_cast<double>(p.f)));
  p.out_r = static_cast<std::ptrdiff_t>(std::ceil(static_cast<double>(p.gr) / static_cast<double>(p.f)));
  const std::int64_t full = static_cast<std::int64_t>(p.f) * p.f;
  p.need = std::max<std::int64_t>(full - vorkel::allowed_missing(p.f, fraction), 1);
  p.nan_missing = nan_missing;
  Rcpp::NumericVector result(Rcpp::no_init(static_cast<R_xlen_t>(p.out_c) * p.out_r));
  p.out = result.begin();
  if (p.out_c == 0 || p.out_r == 0) return result;
  const double cells = static_cast<double>(p.gc) * static_cast<double>(p.gr);
  const int threads = vorkel::threads_for(cells, 1 << 20, p.out_r);
  std::vector<std::unique_ptr<std::int64_t[]>> na(static_cast<std::size_t>(threads));
  vorkel::run_tasks(p.out_r, threads, [&](std::ptrdiff_t I, int worker) {
    if ((I & 15) == 0) vorkel::poll_interrupt(worker);
    auto& counts = na[static_cast<std::size_t>(worker)];
    if (!counts) counts.reset(new std::int64_t[static_cast<std::size_t>(p.out_c)]);
    if (p.nan_missing) vorkel::band<true>(p, I, counts.get());
    else vorkel::band<false>(p, I, counts.get());
  });
  return result;
}
