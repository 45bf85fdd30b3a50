// The functions R reaches through the hand-written .Call wrappers in
// vorkel_exports.cpp, plus the small helpers their implementations share.
// Only what takes Rcpp objects (the three functions and view) runs on R's
// thread alone; the rest works on plain buffers and may run on worker threads.
#ifndef VORKEL_VORKEL_H
#define VORKEL_VORKEL_H

#include <Rcpp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

double calckernelc(Rcpp::NumericMatrix x, Rcpp::NumericMatrix w, int row, int col);
Rcpp::NumericMatrix kernelsmoothc(Rcpp::NumericMatrix x, Rcpp::NumericMatrix w);
Rcpp::NumericMatrix upscalec(Rcpp::NumericMatrix x, int factor, double fraction);
// Means over equal-weight kernels by running block sums (running_smooth.cpp).
Rcpp::NumericMatrix runningsmoothc(Rcpp::NumericMatrix x, Rcpp::NumericMatrix w, bool nan_missing,
                                   bool nan_as_na);
// Block means of a grid held row by row, in upscalec's order (upscale_rows.cpp).
Rcpp::NumericVector upscalerowsc(Rcpp::NumericVector x, int nrow, int ncol, int factor, double fraction,
                                 bool nan_missing);
// The same means for a grid held row by row, with a square kernel.
Rcpp::NumericVector runningsmoothrowsc(Rcpp::NumericVector x, int nrow, int ncol, Rcpp::NumericMatrix w,
                                       bool nan_missing, bool nan_as_na);

namespace vorkel {

// R's NA for doubles is a NaN whose low 32 bits hold 1954; R_IsNA tests exactly
// "NaN and low word 1954". An all-ones exponent with a non-zero low word is
// always a NaN, so one mask and one compare give the same answer without a call
// into R, and the same test vectorises. Sign and upper payload bits (a quieted
// NA, -NA) do not matter, as for R_IsNA.
constexpr std::uint64_t kNaMask = 0x7FF00000FFFFFFFFull;
constexpr std::uint64_t kNaBits = 0x7FF00000000007A2ull;

inline std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline double double_of(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

inline bool is_na(double v) { return (bits_of(v) & kNaMask) == kNaBits; }

// All ones when v is a value (including a NaN that is not NA), zero for NA.
// Sums add (term & keep) instead of branching: adding +0.0 leaves a sum that
// started at +0.0 bit for bit unchanged (such a sum is never -0.0), so this is
// the same as skipping the term, and the bitwise step keeps the compiler from
// fusing a product and its sum into one rounding.
inline std::uint64_t keep_mask(double v) {
  return is_na(v) ? std::uint64_t(0) : ~std::uint64_t(0);
}

#if defined(__GNUC__)
#define VORKEL_VECTORS 1
// Two doubles per vector: what baseline x86-64 (SSE2) and most targets offer.
typedef double vd __attribute__((vector_size(16)));
typedef std::int64_t vl __attribute__((vector_size(16)));
typedef std::int32_t vi __attribute__((vector_size(16)));

template <typename V>
inline V load(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline vd as_vd(vl v) {
  vd d;
  std::memcpy(&d, &v, sizeof d);
  return d;
}

inline vl as_vl(vd v) {
  vl l;
  std::memcpy(&l, &v, sizeof l);
  return l;
}

// Lane-wise NA test: all ones in a lane holding NA, zero otherwise. A lane is
// NA when it is a NaN (the only values unequal to themselves) and its low
// 32-bit half is 1954; the compare of that half is spread over the lane.
inline vl na_lanes(vd v) {
  const vl nan = v != v;
  vi u;
  std::memcpy(&u, &v, sizeof u);
  const vi low = u == vi{0x7A2, 0, 0x7A2, 0};
#if defined(__clang__)
  const vi spread = __builtin_shufflevector(low, low, 0, 0, 2, 2);
#else
  const vi spread = __builtin_shuffle(low, vi{0, 0, 2, 2});
#endif
  vl out;
  std::memcpy(&out, &spread, sizeof out);
  return out & nan;
}

// Lane-wise keep_mask.
inline vl keep_lanes(vd v) { return ~na_lanes(v); }
#endif

// Column-major view of an R matrix that is only read.
struct ConstMat {
  const double* v;
  std::ptrdiff_t nr;
  std::ptrdiff_t nc;
  double at(std::ptrdiff_t r, std::ptrdiff_t c) const { return v[r + c * nr]; }
};

inline ConstMat view(const Rcpp::NumericMatrix& m) {
  return ConstMat{m.begin(), static_cast<std::ptrdiff_t>(m.nrow()),
                  static_cast<std::ptrdiff_t>(m.ncol())};
}

// Offset of the kernel window from its centre cell: from the kernel's row
// count, integer division toward zero, used for both dimensions.
inline std::ptrdiff_t kernel_offset(std::ptrdiff_t kr) { return (kr - 1) / 2; }

// Kernel-weighted mean of x around the 0-based centre (r, c): the kernel is
// walked row by row (k outer, l inner), cells outside x and cells whose data or
// weight is NA are skipped, and the sum of products is divided by the sum of
// the weights used. An empty window gives 0 / 0.
double window_mean(const ConstMat& x, const ConstMat& w, std::ptrdiff_t r, std::ptrdiff_t c);

// Whether the AVX2 paths run: when the processor has AVX2, unless the
// environment variable VORKEL_NO_AVX2 is set to a non-empty value (which lets
// the baseline paths be tested, and compared, on any machine). Read on R's
// thread, once per call.
bool wide_vectors();

// A large result that R has just allocated and nothing has touched yet is
// written by many threads at once: with 4 KB pages the page faults, serialised
// in the kernel, cost more than the sums. Where the system offers transparent
// huge pages on request, the buffer's whole 2 MB pages are marked for them.
// Advice only; a refusal changes nothing.
void advise_huge_pages(void* data, std::size_t bytes);

// Block means (upscalec, upscalerowsc): allowed = f * f * fraction truncated
// toward zero, as a count that can be compared with missing_cells (0 .. f * f)
// without overflow: values beyond that range are clamped to -1 (every block NA) or f * f (every block with a present
// cell passes), which changes no comparison. A NaN fraction has no integer part;
// it lets no block through, so an NA threshold gives NA blocks.
inline std::int64_t allowed_missing(std::int64_t factor, double fraction) {
  const std::int64_t full = factor * factor;
  const double a = static_cast<double>(factor) * static_cast<double>(factor) * fraction;
  if (std::isnan(a)) return -1;
  const double t = std::trunc(a);
  if (t < -1.0) return -1;
  if (t > static_cast<double>(full)) return full;
  return static_cast<std::int64_t>(t);
}

}  // namespace vorkel

#endif
