// Kernel means for kernels whose weights are all equal (runningsmoothc).
//
// Contract. x is a numeric matrix (nr x nc), w a kernel (kr x kc) whose
// entries are each 0, NA or one common finite non-zero value a: a box, a
// circle, any 0/1 mask. The window and its offset e = (kr - 1) / 2 are those
// of kernelsmoothc; the cells under a weight a that lie inside x and are not
// missing (NA; with nan_missing also any other NaN) are the window's cells, and
// the result is their plain mean (a cancels out): sum / count, NaN where the
// window holds none (NA with nan_as_na, which turns every NaN result into NA).
// Cells under a zero or NA weight are outside the window. The direct sum of
// kernelsmoothc differs from this only by rounding, and in one case: it
// multiplies a cell under a zero weight by 0, so an infinite value there gives
// NaN; here such a cell is simply not part of the window.
//
// Sums without subtraction. Every window sum is built from block sums (van
// Herk / Gil-Werman): lines of cells are cut into blocks of the window's
// length, aligned on the matrix's own coordinates; a window of that length
// covers the end of one block and the start of the next, so its sum is a
// suffix sum of the one plus a prefix sum of the other. Every term is a cell
// of the window, added once and never taken out again, so the result is the
// direct sum in another order: the difference from it is bounded like the
// rounding of the direct sum itself (at most about 2 n eps times the mean of
// the |cells| for n cells), whatever the magnitudes, and an infinite or NaN
// cell reaches only the windows that hold it. Counts are exact.
//
// A full box (no zero or NA weight) is separable: sums along rows of the
// window's width, then along columns of its height: O(1) per cell. Another
// mask is cut into runs of weights along each kernel row; the row sums of
// every run length are made once and the runs' sums added up: O(runs) per cell.
//
// Layout and threads. The result is cut into tiles (bands of rows times ranges
// of columns) that threads take one at a time; the blocks are aligned on the
// matrix, not on the tile, so every cell is the same bits for any tiling and
// any thread count (LORV_THREADS). A tile works in buffers of (tile rows +
// kr - 1) x (tile columns + kc) values and counts. Cost: O(nr x nc) for a box,
// O(nr x nc x runs) for a mask.
#include "threads.h"
#include "vorkel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vorkel {

namespace {

// One run of equal weights in kernel row k: columns l .. l + len - 1.
struct Run {
  std::ptrdiff_t k;
  std::ptrdiff_t l;
  std::ptrdiff_t len;
};

struct Plan {
  ConstMat x;
  double* out;
  std::ptrdiff_t kr, kc, e;
  bool box;  // every weight is a: separable
  std::vector<Run> runs;
  // Distinct run lengths, and per length the runs' smallest and largest l.
  std::vector<std::ptrdiff_t> lengths;
  std::vector<std::ptrdiff_t> lmin, lmax;
  bool nan_missing, nan_as_na;
  std::ptrdiff_t tile_rows, tile_cols, row_tiles, col_tiles;
  int threads;
};

inline std::ptrdiff_t floor_div(std::ptrdiff_t a, std::ptrdiff_t b) {
  const std::ptrdiff_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A worker's buffers, made by the worker on its first tile (so that their
// pages are first touched by the threads that use them, all at once), never
// read before they are written.
struct Buffer {
  std::unique_ptr<double[]> data;
  double* get(std::size_t n) {
    if (!data) data.reset(new double[n]);
    return data.get();
  }
};

struct Scratch {
  double* hv = nullptr;  // row sums of one run length: values, counts
  double* hn = nullptr;
  double* qv = nullptr;  // a running suffix or prefix sum, one per row
  double* qn = nullptr;
  double* av = nullptr;  // a mask's sums per result cell of the tile
  double* an = nullptr;
  Buffer store;
};

// Adds input column cc's cells of rows row0 .. row0 + rows - 1 (zero outside
// x) to the running sums sv, sn: a missing cell adds +0.0 and count 0, which
// leaves a sum that started at +0.0 bit for bit as if it were skipped.
inline void add_column(const Plan& p, std::ptrdiff_t cc, std::ptrdiff_t row0, std::ptrdiff_t rows,
                       double* __restrict sv, double* __restrict sn) {
  if (cc < 0 || cc >= p.x.nc) return;
  const std::ptrdiff_t i0 = std::max<std::ptrdiff_t>(0, -row0);
  const std::ptrdiff_t i1 = std::min(rows, p.x.nr - row0);
  const double* __restrict col = p.x.v + cc * p.x.nr + row0;
  std::ptrdiff_t i = i0;
#if defined(VORKEL_VECTORS)
  const vd one = {1.0, 1.0};
  for (; i + 2 <= i1; i += 2) {
    const vd v = load<vd>(col + i);
    const vl keep = p.nan_missing ? vl(v == v) : keep_lanes(v);
    const vd a = load<vd>(sv + i) + as_vd(as_vl(v) & keep);
    const vd n = load<vd>(sn + i) + as_vd(as_vl(one) & keep);
    std::memcpy(sv + i, &a, sizeof a);
    std::memcpy(sn + i, &n, sizeof n);
  }
#endif
  for (; i < i1; ++i) {
    const double v = col[i];
    const bool keep = p.nan_missing ? v == v : (bits_of(v) & kNaMask) != kNaBits;
    sv[i] += keep ? v : 0.0;
    sn[i] += keep ? 1.0 : 0.0;
  }
}

// a[i] += b[i] for i < n.
inline void add_to(double* __restrict a, const double* __restrict b, std::size_t n) {
  std::size_t i = 0;
#if defined(VORKEL_VECTORS)
  for (; i + 2 <= n; i += 2) {
    const vd s = load<vd>(a + i) + load<vd>(b + i);
    std::memcpy(a + i, &s, sizeof s);
  }
#endif
  for (; i < n; ++i) a[i] += b[i];
}

// Row sums of length len for window starts s_lo .. s_hi - 1 (columns of x),
// rows row0 .. row0 + rows - 1: start s goes to column s - s_lo of hv / hn
// (rows entries each). Blocks of len columns are aligned on column 0 of x.
void row_sums(const Plan& p, std::ptrdiff_t len, std::ptrdiff_t s_lo, std::ptrdiff_t s_hi,
              std::ptrdiff_t row0, std::ptrdiff_t rows, Scratch& s) {
  double* qv = s.qv;
  double* qn = s.qn;
  const std::size_t n = static_cast<std::size_t>(rows);
  for (std::ptrdiff_t b = floor_div(s_lo, len); b * len < s_hi; ++b) {
    const std::ptrdiff_t bs = b * len;
    // Suffix sums of block b, from its last column down to the first start needed.
    std::fill(qv, qv + n, 0.0);
    std::fill(qn, qn + n, 0.0);
    for (std::ptrdiff_t j = len - 1; j >= 0 && bs + j >= s_lo; --j) {
      add_column(p, bs + j, row0, rows, qv, qn);
      const std::ptrdiff_t st = bs + j;
      if (st < s_hi) {
        std::copy(qv, qv + n, s.hv + (st - s_lo) * rows);
        std::copy(qn, qn + n, s.hn + (st - s_lo) * rows);
      }
    }
    // Prefix sums of block b + 1: start bs + 1 + j ends at column bs + len + j.
    std::fill(qv, qv + n, 0.0);
    std::fill(qn, qn + n, 0.0);
    for (std::ptrdiff_t j = 0; j + 1 < len; ++j) {
      const std::ptrdiff_t st = bs + 1 + j;
      if (st >= s_hi) break;
      add_column(p, bs + len + j, row0, rows, qv, qn);
      if (st < s_lo) continue;
      double* hv = s.hv + (st - s_lo) * rows;
      double* hn = s.hn + (st - s_lo) * rows;
      add_to(hv, qv, n);
      add_to(hn, qn, n);
    }
  }
}

inline double mean_of(double v, double n, bool nan_as_na) {
  const double m = v / n;
  return (nan_as_na && m != m) ? double_of(kNaBits) : m;
}

// Column sums of height kr over one column of row sums h (values hv, counts
// hn; entry i is input row row0 + i, row0 = r0 - e) for result rows r0 .. r1
// - 1, into out. Blocks of kr rows are aligned on row 0 of x. Four columns go
// together so that their chains of additions overlap.
constexpr int kLanes = 4;

void column_means(const Plan& p, const double* const* hv, const double* const* hn, int lanes,
                  std::ptrdiff_t r0, std::ptrdiff_t r1, double* const* out) {
  const std::ptrdiff_t kr = p.kr;
  const std::ptrdiff_t row0 = r0 - p.e;
  const std::ptrdiff_t s_lo = r0 - p.e, s_hi = r1 - p.e;  // window starts, rows of x
  for (std::ptrdiff_t b = floor_div(s_lo, kr); b * kr < s_hi; ++b) {
    const std::ptrdiff_t bs = b * kr;
    // Suffix sums of block b, kept per start in the result (value) and a
    // per-lane count column; the prefix of block b + 1 is then added.
    double sv[kLanes] = {0, 0, 0, 0}, sn[kLanes] = {0, 0, 0, 0};
    const std::ptrdiff_t j_first = std::max<std::ptrdiff_t>(0, s_lo - bs);
    // Counts of the suffix sums wait in a small buffer until the prefix is known.
    double cnt[kLanes][256];
    const std::ptrdiff_t span = kr - j_first;
    std::vector<double> big;
    double* cn[kLanes];
    if (span <= 256) {
      for (int q = 0; q < kLanes; ++q) cn[q] = cnt[q];
    } else {
      big.assign(static_cast<std::size_t>(span * kLanes), 0.0);
      for (int q = 0; q < kLanes; ++q) cn[q] = big.data() + q * span;
    }
    for (std::ptrdiff_t j = kr - 1; j >= j_first; --j) {
      const std::ptrdiff_t i = bs + j - row0;  // entry of h
      const std::ptrdiff_t st = bs + j;
      for (int q = 0; q < lanes; ++q) {
        sv[q] += hv[q][i];
        sn[q] += hn[q][i];
      }
      if (st < s_hi) {
        for (int q = 0; q < lanes; ++q) {
          out[q][st + p.e - r0] = sv[q];
          cn[q][j - j_first] = sn[q];
        }
      }
    }
    double pv[kLanes] = {0, 0, 0, 0}, pn[kLanes] = {0, 0, 0, 0};
    // Start bs (whole block): the suffix alone.
    if (bs >= s_lo && bs < s_hi) {
      for (int q = 0; q < lanes; ++q) {
        double* o = out[q] + (bs + p.e - r0);
        *o = mean_of(*o, cn[q][0 - j_first], p.nan_as_na);
      }
    }
    for (std::ptrdiff_t j = 0; j + 1 < kr; ++j) {
      const std::ptrdiff_t st = bs + 1 + j;
      if (st >= s_hi) break;
      const std::ptrdiff_t i = bs + kr + j - row0;
      for (int q = 0; q < lanes; ++q) {
        pv[q] += hv[q][i];
        pn[q] += hn[q][i];
      }
      if (st < s_lo) continue;
      for (int q = 0; q < lanes; ++q) {
        double* o = out[q] + (st + p.e - r0);
        *o = mean_of(*o + pv[q], cn[q][st - bs - j_first] + pn[q], p.nan_as_na);
      }
    }
  }
}

void box_tile(const Plan& p, std::ptrdiff_t r0, std::ptrdiff_t r1, std::ptrdiff_t c0, std::ptrdiff_t c1,
              Scratch& s) {
  const std::ptrdiff_t rows = r1 - r0 + p.kr - 1;
  const std::ptrdiff_t row0 = r0 - p.e;
  const std::ptrdiff_t s_lo = c0 - p.e, s_hi = c1 - p.e;
  row_sums(p, p.kc, s_lo, s_hi, row0, rows, s);
  for (std::ptrdiff_t c = c0; c < c1; c += kLanes) {
    const int lanes = static_cast<int>(std::min<std::ptrdiff_t>(kLanes, c1 - c));
    const double* hv[kLanes];
    const double* hn[kLanes];
    double* out[kLanes];
    for (int q = 0; q < lanes; ++q) {
      const std::ptrdiff_t st = c + q - p.e - s_lo;
      hv[q] = s.hv + st * rows;
      hn[q] = s.hn + st * rows;
      out[q] = p.out + (c + q) * p.x.nr + r0;
    }
    column_means(p, hv, hn, lanes, r0, r1, out);
  }
}

void mask_tile(const Plan& p, std::ptrdiff_t r0, std::ptrdiff_t r1, std::ptrdiff_t c0, std::ptrdiff_t c1,
               Scratch& s) {
  const std::ptrdiff_t rows = r1 - r0 + p.kr - 1;
  const std::ptrdiff_t row0 = r0 - p.e;
  const std::ptrdiff_t b = r1 - r0;
  const std::size_t cells = static_cast<std::size_t>(b * (c1 - c0));
  std::fill(s.av, s.av + cells, 0.0);
  std::fill(s.an, s.an + cells, 0.0);
  for (std::size_t li = 0; li < p.lengths.size(); ++li) {
    const std::ptrdiff_t len = p.lengths[li];
    const std::ptrdiff_t s_lo = c0 - p.e + p.lmin[li];
    const std::ptrdiff_t s_hi = c1 - p.e + p.lmax[li];
    row_sums(p, len, s_lo, s_hi, row0, rows, s);
    for (const Run& run : p.runs) {
      if (run.len != len) continue;
      for (std::ptrdiff_t c = c0; c < c1; ++c) {
        const std::ptrdiff_t st = c - p.e + run.l - s_lo;
        const double* hv = s.hv + st * rows + run.k;
        const double* hn = s.hn + st * rows + run.k;
        double* av = s.av + (c - c0) * b;
        double* an = s.an + (c - c0) * b;
        add_to(av, hv, static_cast<std::size_t>(b));
        add_to(an, hn, static_cast<std::size_t>(b));
      }
    }
  }
  for (std::ptrdiff_t c = c0; c < c1; ++c) {
    const double* av = s.av + (c - c0) * b;
    const double* an = s.an + (c - c0) * b;
    double* o = p.out + c * p.x.nr + r0;
    for (std::ptrdiff_t i = 0; i < b; ++i) o[i] = mean_of(av[i], an[i], p.nan_as_na);
  }
}

// Cells a thread must have to pay for its start (a few hundred microseconds
// of one thread's work).
constexpr double kCellsPerThread = 1 << 17;

Plan make_plan(const ConstMat& x, const ConstMat& w, double* out, bool nan_missing, bool nan_as_na) {
  Plan p{};
  p.x = x;
  p.out = out;
  p.kr = w.nr;
  p.kc = w.nc;
  p.e = kernel_offset(w.nr);
  p.nan_missing = nan_missing;
  p.nan_as_na = nan_as_na;
  // The common weight, and the runs of it along each kernel row.
  bool have = false;
  double a = 0.0;
  std::size_t taps = 0;
  for (std::ptrdiff_t k = 0; k < w.nr; ++k) {
    std::ptrdiff_t l = 0;
    while (l < w.nc) {
      const double v = w.at(k, l);
      if (is_na(v) || v == 0.0) {
        ++l;
        continue;
      }
      if (!std::isfinite(v))
        throw std::invalid_argument("runningsmoothc: the kernel's weights must be finite");
      if (have && v != a)
        throw std::invalid_argument("runningsmoothc: the kernel's non-zero weights must all be equal");
      have = true;
      a = v;
      std::ptrdiff_t m = l;
      while (m < w.nc && w.at(k, m) == a) ++m;
      p.runs.push_back(Run{k, l, m - l});
      taps += static_cast<std::size_t>(m - l);
      l = m;
    }
  }
  p.box = have && taps == static_cast<std::size_t>(w.nr * w.nc);
  std::map<std::ptrdiff_t, std::pair<std::ptrdiff_t, std::ptrdiff_t>> by_length;
  for (const Run& r : p.runs) {
    auto it = by_length.find(r.len);
    if (it == by_length.end()) by_length[r.len] = {r.l, r.l};
    else {
      it->second.first = std::min(it->second.first, r.l);
      it->second.second = std::max(it->second.second, r.l);
    }
  }
  for (const auto& kv : by_length) {
    p.lengths.push_back(kv.first);
    p.lmin.push_back(kv.second.first);
    p.lmax.push_back(kv.second.second);
  }
  // Tiles: tall and wide enough that the halo of kr - 1 rows and the blocks at
  // a tile's two sides stay a small part of its work.
  const std::ptrdiff_t rows = std::max<std::ptrdiff_t>(512, 4 * p.kr);
  const std::ptrdiff_t cols = std::max<std::ptrdiff_t>(256, 4 * p.kc);
  p.tile_rows = std::max<std::ptrdiff_t>(1, std::min(rows, x.nr));
  p.tile_cols = std::max<std::ptrdiff_t>(1, std::min(cols, x.nc));
  p.row_tiles = (x.nr + p.tile_rows - 1) / p.tile_rows;
  p.col_tiles = (x.nc + p.tile_cols - 1) / p.tile_cols;
  const double work = static_cast<double>(x.nr) * static_cast<double>(x.nc) *
                      static_cast<double>(p.box ? 1 : std::max<std::size_t>(1, p.runs.size()));
  p.threads = threads_for(work, kCellsPerThread, p.row_tiles * p.col_tiles);
  return p;
}

void smooth_running(const Plan& p) {
  const std::ptrdiff_t tiles = p.row_tiles * p.col_tiles;
  const int threads = static_cast<int>(std::min<std::ptrdiff_t>(p.threads, tiles));
  // Buffers for the widest tile: its rows plus the halo, its columns plus the
  // spread of run starts.
  std::ptrdiff_t spread = 0;
  for (std::size_t i = 0; i < p.lengths.size(); ++i) spread = std::max(spread, p.lmax[i] - p.lmin[i]);
  const std::size_t rows = static_cast<std::size_t>(p.tile_rows + p.kr - 1);
  const std::size_t h = rows * static_cast<std::size_t>(p.tile_cols + spread);
  const std::size_t acc = p.box ? 0 : static_cast<std::size_t>(p.tile_rows * p.tile_cols);
  std::vector<Scratch> scratch(static_cast<std::size_t>(threads));
  run_tasks(tiles, threads, [&](std::ptrdiff_t t, int worker) {
    poll_interrupt(worker);
    const std::ptrdiff_t r0 = (t % p.row_tiles) * p.tile_rows;
    const std::ptrdiff_t r1 = std::min(p.x.nr, r0 + p.tile_rows);
    const std::ptrdiff_t c0 = (t / p.row_tiles) * p.tile_cols;
    const std::ptrdiff_t c1 = std::min(p.x.nc, c0 + p.tile_cols);
    Scratch& s = scratch[static_cast<std::size_t>(worker)];
    if (!s.hv) {
      double* b = s.store.get(2 * h + 2 * rows + 2 * acc);
      s.hv = b;
      s.hn = b + h;
      s.qv = b + 2 * h;
      s.qn = s.qv + rows;
      s.av = s.qn + rows;
      s.an = s.av + acc;
    }
    if (p.box) box_tile(p, r0, r1, c0, c1, s);
    else mask_tile(p, r0, r1, c0, c1, s);
  });
}

}  // namespace

}  // namespace vorkel

namespace vorkel {
namespace {

// Means of the nr x nc column-major cells x into out (nr x nc).
void running_means(const ConstMat& x, const ConstMat& w, double* out, bool nan_missing, bool nan_as_na) {
  Plan p = make_plan(x, w, out, nan_missing, nan_as_na);
  if (x.nr == 0 || x.nc == 0) return;
  if (p.runs.empty()) {
    // No cell is ever in a window: 0 / 0 everywhere.
    std::fill(out, out + x.nr * x.nc, nan_as_na ? double_of(kNaBits) : std::numeric_limits<double>::quiet_NaN());
    return;
  }
  smooth_running(p);
}

}  // namespace
}  // namespace vorkel

Rcpp::NumericMatrix runningsmoothc(Rcpp::NumericMatrix x, Rcpp::NumericMatrix w, bool nan_missing,
                                   bool nan_as_na) {
  Rcpp::NumericMatrix result(Rcpp::no_init(x.nrow(), x.ncol()));
  vorkel::running_means(vorkel::view(x), vorkel::view(w), result.begin(), nan_missing, nan_as_na);
  return result;
}

Rcpp::NumericVector runningsmoothrowsc(Rcpp::NumericVector x, int nrow, int ncol, Rcpp::NumericMatrix w,
                                       bool nan_missing, bool nan_as_na) {
  if (nrow < 0 || ncol < 0 || static_cast<double>(nrow) * ncol != static_cast<double>(x.size()))
    throw std::invalid_argument("runningsmoothrowsc: x must hold nrow x ncol cells");
  if (w.nrow() != w.ncol())
    throw std::invalid_argument("runningsmoothrowsc: the kernel must be square");
  // The grid's rows are the columns of an ncol x nrow matrix, over which the
  // transposed kernel gives the grid's own windows (a square kernel's offset is
  // the same in both directions).
  const std::ptrdiff_t k = w.nrow();
  std::vector<double> wt(static_cast<std::size_t>(k * k));
  for (std::ptrdiff_t i = 0; i < k; ++i)
    for (std::ptrdiff_t j = 0; j < k; ++j) wt[static_cast<std::size_t>(j + i * k)] = w[i + j * k];
  Rcpp::NumericVector result(Rcpp::no_init(x.size()));
  const vorkel::ConstMat xm{x.begin(), static_cast<std::ptrdiff_t>(ncol), static_cast<std::ptrdiff_t>(nrow)};
  const vorkel::ConstMat wm{wt.data(), k, k};
  vorkel::running_means(xm, wm, result.begin(), nan_missing, nan_as_na);
  return result;
}
