// Kernel-weighted mean at one cell (calckernelc) and for every cell (kernelsmoothc).
//
// Every result cell is the direct sum over its own window, accumulated in the
// kernel's row-by-row order; the whole-matrix version only changes the layout
// of the work (many cells of one column advance through the kernel together),
// never the order or the operations of any one cell's sums, so each cell is
// bit for bit what calckernelc returns there.
//
// A product is left out when its data cell or its weight is NA. Testing the
// operands rather than the product's bits matters only when the other operand
// is a NaN that is not NA: which of two NaNs a multiplication returns depends on
// the instruction's operand order, and the rule is that an NA in either makes
// the product NA.
#include "vorkel.h"

#include <algorithm>
#include <vector>

namespace vorkel {

namespace {

inline std::ptrdiff_t kernel_offset(std::ptrdiff_t kr) {
  // Integer division toward zero, from the row count, for both dimensions.
  return (kr - 1) / 2;
}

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

namespace {

// One kernel weight and where its data cell lies relative to the result cell:
// offset into x's storage and into the keep masks, in the order the sums take them.
struct Tap {
  double weight;
  std::ptrdiff_t x_offset;
  std::ptrdiff_t mask_offset;
};

#if defined(VORKEL_VECTORS)
#define VORKEL_VECTOR_STRIPS 1
constexpr int kLanes = 2;
constexpr int kStrip = 4 * kLanes;  // result rows advanced together, sums in registers

// Where the keep masks of the data cells come from: a column of masks worked
// out once per data column (the usual case), or the NA test done at every read
// (kernels so wide that the masks of all their columns would not fit a modest
// buffer).
struct MaskRing {
  static vl keep(const double* x, const std::uint64_t* m) {
    (void)x;
    return load<vl>(m);
  }
};
struct MaskInPlace {
  static vl keep(const double* x, const std::uint64_t* m) {
    (void)m;
    return keep_lanes(load<vd>(x));
  }
};

// One tap's contribution to two cells, added in place (masked, see keep_mask).
template <typename Masks>
inline void add_tap(vd wv, vl wbits, const double* x, const std::uint64_t* m, vd& wsum,
                    vd& psum) {
  const vl keep = Masks::keep(x, m);
  const vd p = wv * load<vd>(x);
  psum += as_vd(as_vl(p) & keep);
  wsum += as_vd(wbits & keep);
}

// Result rows r0 .. r0 + kStrip - 1 of one column, all of whose windows lie
// inside x vertically. x and m point at the data cell and mask of row r0 for
// offset 0; taps holds the kernel cells whose column lies inside x and whose
// weight is not NA, in the kernel's row-by-row order.
template <typename Masks>
inline void strip_means(const double* x, const std::uint64_t* m, const std::vector<Tap>& taps,
                        double* out) {
  const vd zero = {0.0, 0.0};
  vd w0 = zero, w1 = zero, w2 = zero, w3 = zero;
  vd p0 = zero, p1 = zero, p2 = zero, p3 = zero;
  for (const Tap& t : taps) {
    const double* xs = x + t.x_offset;
    const std::uint64_t* ms = m + t.mask_offset;
    const vd wv = {t.weight, t.weight};
    const vl wbits = as_vl(wv);
    add_tap<Masks>(wv, wbits, xs, ms, w0, p0);
    add_tap<Masks>(wv, wbits, xs + 2, ms + 2, w1, p1);
    add_tap<Masks>(wv, wbits, xs + 4, ms + 4, w2, p2);
    add_tap<Masks>(wv, wbits, xs + 6, ms + 6, w3, p3);
  }
  const vd m0 = p0 / w0, m1 = p1 / w1, m2 = p2 / w2, m3 = p3 / w3;
  std::memcpy(out, &m0, sizeof m0);
  std::memcpy(out + 2, &m1, sizeof m1);
  std::memcpy(out + 4, &m2, sizeof m2);
  std::memcpy(out + 6, &m3, sizeof m3);
}

// Largest mask buffer (entries) kept for the columns of one window: 32 MB.
constexpr std::ptrdiff_t kMaxMaskEntries = std::ptrdiff_t(1) << 22;
#endif

void smooth(const ConstMat& x, const ConstMat& w, double* out) {
  const std::ptrdiff_t e = kernel_offset(w.nr);
#if defined(VORKEL_VECTOR_STRIPS)
  // Rows whose windows lie inside x vertically: r - e >= 0 and r - e + kr - 1 < nr.
  const std::ptrdiff_t inner_begin = e;
  // (An empty kernel reaches no row at all; the clamp keeps its strips inside the result.)
  const std::ptrdiff_t inner_end = std::min(x.nr, x.nr - w.nr + e + 1);
  const bool strips = w.nc > 0 && inner_end - inner_begin >= kStrip;
  // Keep masks of the data columns the current window reaches: column cc in slot
  // cc % kc, each column worked out once, when the window first reaches it.
  const bool ring = strips && w.nc <= kMaxMaskEntries / x.nr;
  std::vector<std::uint64_t> masks(ring ? static_cast<std::size_t>(w.nc * x.nr) : 0);
  std::vector<std::ptrdiff_t> slot_column(ring ? static_cast<std::size_t>(w.nc) : 0, -1);
  std::vector<Tap> taps;
  if (strips) taps.reserve(static_cast<std::size_t>(w.nr * w.nc));
#endif
  for (std::ptrdiff_t c = 0; c < x.nc; ++c) {
    // Large matrices with large kernels run for a while: let R's interrupt through.
    if ((c & 15) == 15) Rcpp::checkUserInterrupt();
    double* col = out + c * x.nr;
    std::ptrdiff_t r = 0;
#if defined(VORKEL_VECTOR_STRIPS)
    if (strips) {
      if (ring) {
        for (std::ptrdiff_t l = 0; l < w.nc; ++l) {
          const std::ptrdiff_t cc = c - e + l;
          if (cc < 0 || cc >= x.nc || slot_column[cc % w.nc] == cc) continue;
          std::uint64_t* dst = masks.data() + (cc % w.nc) * x.nr;
          const double* src = x.v + cc * x.nr;
          for (std::ptrdiff_t i = 0; i < x.nr; ++i) dst[i] = keep_mask(src[i]);
          slot_column[cc % w.nc] = cc;
        }
      }
      // An NA weight and a column outside x add nothing to any cell of this
      // column, so they are dropped once here; the others keep their order.
      taps.clear();
      for (std::ptrdiff_t k = 0; k < w.nr; ++k) {
        for (std::ptrdiff_t l = 0; l < w.nc; ++l) {
          const std::ptrdiff_t cc = c - e + l;
          if (cc < 0 || cc >= x.nc || is_na(w.at(k, l))) continue;
          const std::ptrdiff_t slot = ring ? cc % w.nc : 0;
          taps.push_back(Tap{w.at(k, l), cc * x.nr + (k - e), slot * x.nr + (k - e)});
        }
      }
      for (; r < inner_begin; ++r) col[r] = window_mean(x, w, r, c);
      if (ring) {
        for (; r + kStrip <= inner_end; r += kStrip)
          strip_means<MaskRing>(x.v + r, masks.data() + r, taps, col + r);
      } else {
        for (; r + kStrip <= inner_end; r += kStrip)
          strip_means<MaskInPlace>(x.v + r, nullptr, taps, col + r);
      }
    }
#endif
    for (; r < x.nr; ++r) col[r] = window_mean(x, w, r, c);
  }
}

}  // namespace

}  // namespace vorkel

double calckernelc(Rcpp::NumericMatrix x, Rcpp::NumericMatrix w, int row, int col) {
  // Widened before the shift to 0-based so that no centre, however far out, overflows.
  return vorkel::window_mean(vorkel::view(x), vorkel::view(w),
                             static_cast<std::ptrdiff_t>(row) - 1,
                             static_cast<std::ptrdiff_t>(col) - 1);
}

Rcpp::NumericMatrix kernelsmoothc(Rcpp::NumericMatrix x, Rcpp::NumericMatrix w) {
  Rcpp::NumericMatrix result(x.nrow(), x.ncol());
  vorkel::smooth(vorkel::view(x), vorkel::view(w), result.begin());
  return result;
}
