// Kernel-weighted mean at one cell (calckernelc).
//
// The sum over the window is one chain of additions in the kernel's row-by-row
// order, each depending on the last, so it runs on R's thread alone: splitting
// a window between threads would change the order of the additions, and so
// the bits. Every cell of kernelsmoothc is this same chain.
//
// A product is left out when its data cell or its weight is NA. Testing the
// operands rather than the product's bits matters only when the other operand
// is a NaN that is not NA: which of two NaNs a multiplication returns depends on
// the instruction's operand order, and the rule is that an NA in either makes
// the product NA.
#include "vorkel.h"

namespace vorkel {

namespace {

inline void accumulate(double wk, double xv, double& weight_sum, double& product_sum) {
  const std::uint64_t keep = keep_mask(wk) & keep_mask(xv);
  const double p = wk * xv;
  weight_sum += double_of(bits_of(wk) & keep);
  product_sum += double_of(bits_of(p) & keep);
}

}  // namespace

double window_mean(const ConstMat& x, const ConstMat& w, std::ptrdiff_t r, std::ptrdiff_t c) {
  const std::ptrdiff_t e = kernel_offset(w.nr);
  double weight_sum = 0.0;
  double product_sum = 0.0;
  for (std::ptrdiff_t k = 0; k < w.nr; ++k) {
    const std::ptrdiff_t rr = r - e + k;
    if (rr < 0 || rr >= x.nr) continue;
    for (std::ptrdiff_t l = 0; l < w.nc; ++l) {
      const std::ptrdiff_t cc = c - e + l;
      if (cc < 0 || cc >= x.nc) continue;
      accumulate(w.at(k, l), x.at(rr, cc), weight_sum, product_sum);
    }
  }
  return product_sum / weight_sum;
}

}  // namespace vorkel

double calckernelc(Rcpp::NumericMatrix x, Rcpp::NumericMatrix w, int row, int col) {
  // Widened before the shift to 0-based so that no centre, however far out, overflows.
  return vorkel::window_mean(vorkel::view(x), vorkel::view(w),
                             static_cast<std::ptrdiff_t>(row) - 1,
                             static_cast<std::ptrdiff_t>(col) - 1);
}
