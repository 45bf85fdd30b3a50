// Kernel-weighted mean for every cell (kernelsmoothc).
//
// Every result cell is the direct sum over its own window, accumulated in the
// kernel's row-by-row order, as window_mean does it; the whole-matrix version
// only changes the layout of the work, never the order or the operations of
// any one cell's sums, so each cell is bit for bit what calckernelc returns
// there, whichever path and thread computes it.
//
// Layout: the result is cut into tiles (bands of rows times ranges of
// columns), which threads take one at a time. Inside a tile, column by column,
// the rows whose windows lie inside x vertically go through the kernel
// together in vector registers (AVX2 where the processor has it, else two-lane
// vectors); the other rows take window_mean. Each tile keeps, for the kernel
// columns its current window reaches, the keep masks of the data cells and the
// cells with NA replaced by zero, each data column worked out once. Cost: nr x
// nc x kr x kc steps; extra memory per thread two buffers of kc x (tile rows +
// kr - 1) doubles.
#include "smooth.h"
#include "threads.h"
#include "vorkel.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vorkel {

namespace {

// Largest buffer (entries) a tile keeps for the columns of one window: 32 MB.
// Kernels too large for even a 16-row tile take window_mean everywhere.
constexpr std::ptrdiff_t kMaxRingEntries = std::ptrdiff_t(1) << 22;
// Taps a thread must have to pay for its start: about half a millisecond of
// one thread's work, several times what starting and joining a thread costs
// on a busy machine (0.1 to 0.2 ms measured in a virtual machine).
constexpr double kTapsPerThread = 1 << 22;
// Tile heights are a multiple of kRowUnit (the rows of one AVX2 block), bands
// of rows no lower than kMinTileRows, ranges of columns no narrower than
// kMinTileCols: a tile's first kernel-width columns fill its buffers.
constexpr std::ptrdiff_t kRowUnit = 16;
constexpr std::ptrdiff_t kMinTileRows = 256;
constexpr std::ptrdiff_t kMinTileCols = 8;

#if defined(VORKEL_VECTORS)
// One tap's contribution to two cells, added in place (masked, see keep_mask).
inline void add_tap(vd wv, vl wbits, const double* x, const std::uint64_t* m, vd& wsum, vd& psum) {
  const vl keep = load<vl>(m);
  const vd p = wv * load<vd>(x);
  psum += as_vd(as_vl(p) & keep);
  wsum += as_vd(wbits & keep);
}

// Result rows 0 .. 2 NV - 1 of a run, two per vector.
template <int NV>
inline void run_block(const RunSource& src, const Tap* taps, std::size_t n_taps, double* out) {
  vd wsum[NV], psum[NV];
  VORKEL_UNROLL
  for (int v = 0; v < NV; ++v) wsum[v] = psum[v] = vd{0.0, 0.0};
  for (std::size_t t = 0; t < n_taps; ++t) {
    const vd wv = {taps[t].weight, taps[t].weight};
    const vl wbits = as_vl(wv);
    const double* xs = src.x + taps[t].x_offset;
    const std::uint64_t* ms = src.keep + taps[t].ring_offset;
    VORKEL_UNROLL
    for (int v = 0; v < NV; ++v) add_tap(wv, wbits, xs + 2 * v, ms + 2 * v, wsum[v], psum[v]);
  }
  VORKEL_UNROLL
  for (int v = 0; v < NV; ++v) {
    const vd mean = psum[v] / wsum[v];
    std::memcpy(out + 2 * v, &mean, sizeof mean);
  }
}
#endif

// Baseline counterpart of run_means_avx2: eight rows at a time, then two.
std::ptrdiff_t run_means_baseline(const RunSource& src, const Tap* taps, std::size_t n_taps,
                                  std::ptrdiff_t n, double* out) {
  std::ptrdiff_t i = 0;
#if defined(VORKEL_VECTORS)
  for (; i + 8 <= n; i += 8) {
    const RunSource at{src.x + i, src.keep + i, nullptr};
    run_block<4>(at, taps, n_taps, out + i);
  }
  for (; i + 2 <= n; i += 2) {
    const RunSource at{src.x + i, src.keep + i, nullptr};
    run_block<1>(at, taps, n_taps, out + i);
  }
#else
  (void)src, (void)taps, (void)n_taps, (void)n, (void)out;
#endif
  return i;
}

struct Plan {
  ConstMat x;
  ConstMat w;
  double* out;
  std::ptrdiff_t e;
  // Rows whose windows lie inside x vertically: r - e >= 0 and r - e + kr - 1 < nr.
  std::ptrdiff_t inner_begin;
  std::ptrdiff_t inner_end;
  bool runs;    // vector runs at all (else window_mean for every cell)
  bool wide;    // AVX2
  bool finite;  // every weight that is not NA is finite: products from zeroed cells
  int threads;
  std::ptrdiff_t tile_rows, tile_cols, row_tiles, col_tiles;
};

// A worker's buffers: masks and zeroed cells of the data columns the window
// reaches, data column cc in slot cc % kc; the column each slot holds; taps.
struct Scratch {
  std::vector<std::uint64_t> keep;
  std::vector<double> zeroed;
  std::vector<std::ptrdiff_t> slot_column;
  std::vector<Tap> taps;
};

Plan make_plan(const ConstMat& x, const ConstMat& w, double* out, bool wide) {
  Plan p{};
  p.x = x;
  p.w = w;
  p.out = out;
  p.e = kernel_offset(w.nr);
  p.inner_begin = p.e;
  // (An empty kernel reaches no row at all; the clamp keeps its runs inside the result.)
  p.inner_end = std::min(x.nr, x.nr - w.nr + p.e + 1);
  const std::ptrdiff_t ring_rows_max =
      w.nc > 0 ? kMaxRingEntries / w.nc - std::max<std::ptrdiff_t>(w.nr - 1, 0) : 0;
  p.runs = w.nc > 0 && p.inner_end > p.inner_begin && ring_rows_max >= kRowUnit;
  p.wide = wide;
  p.finite = true;
  for (std::ptrdiff_t i = 0; i < w.nr * w.nc; ++i)
    if (!is_na(w.v[i]) && !std::isfinite(w.v[i])) p.finite = false;

  const double taps = static_cast<double>(std::max<std::ptrdiff_t>(w.nr * w.nc, 1));
  const double work = static_cast<double>(x.nr) * static_cast<double>(x.nc) * taps;
  const int threads = threads_for(work, kTapsPerThread, x.nr * x.nc);
  p.threads = threads;
  const std::ptrdiff_t want = tasks_wanted(threads);
  // Ranges of whole columns first: each tile then streams its own stretch of
  // x's storage and fills its buffers once per column. Bands of rows join in
  // when there are too few columns.
  const std::ptrdiff_t col_tiles = std::max<std::ptrdiff_t>(1, std::min(want, x.nc / kMinTileCols));
  p.tile_cols = std::max<std::ptrdiff_t>(1, (x.nc + col_tiles - 1) / col_tiles);
  p.col_tiles = std::max<std::ptrdiff_t>(1, (x.nc + p.tile_cols - 1) / p.tile_cols);
  const std::ptrdiff_t bands = std::max<std::ptrdiff_t>(
      1, std::min((want + p.col_tiles - 1) / p.col_tiles, (x.nr + kMinTileRows - 1) / kMinTileRows));
  std::ptrdiff_t rows = (x.nr + bands - 1) / bands;
  rows = (rows + kRowUnit - 1) / kRowUnit * kRowUnit;
  if (p.runs) rows = std::min(rows, ring_rows_max / kRowUnit * kRowUnit);
  p.tile_rows = std::max<std::ptrdiff_t>(rows, 1);
  p.row_tiles = std::max<std::ptrdiff_t>(1, (x.nr + p.tile_rows - 1) / p.tile_rows);
  return p;
}

// Fills slot cc % kc with data column cc's masks and zeroed cells, rows
// lo .. lo + rows - 1.
void fill_slot(const Plan& p, Scratch& s, std::ptrdiff_t cc, std::ptrdiff_t lo, std::ptrdiff_t rows,
               bool zeroed) {
  const std::ptrdiff_t slot = cc % p.w.nc;
  const double* src = p.x.v + cc * p.x.nr + lo;
  std::uint64_t* keep = s.keep.data() + slot * rows;
  double* z = zeroed ? s.zeroed.data() + slot * rows : nullptr;
  std::ptrdiff_t i = 0;
#if defined(VORKEL_VECTORS)
  for (; i + 2 <= rows; i += 2) {
    const vd v = load<vd>(src + i);
    const vl k = keep_lanes(v);
    std::memcpy(keep + i, &k, sizeof k);
    if (zeroed) {
      const vl kept = as_vl(v) & k;
      std::memcpy(z + i, &kept, sizeof kept);
    }
  }
#endif
  for (; i < rows; ++i) {
    keep[i] = keep_mask(src[i]);
    if (zeroed) z[i] = double_of(bits_of(src[i]) & keep[i]);
  }
  s.slot_column[static_cast<std::size_t>(slot)] = cc;
}

void smooth_tile(const Plan& p, std::ptrdiff_t tile, Scratch& s, int worker) {
  const ConstMat& x = p.x;
  const ConstMat& w = p.w;
  const std::ptrdiff_t r0 = (tile % p.row_tiles) * p.tile_rows;
  const std::ptrdiff_t r1 = std::min(x.nr, r0 + p.tile_rows);
  const std::ptrdiff_t c0 = (tile / p.row_tiles) * p.tile_cols;
  const std::ptrdiff_t c1 = std::min(x.nc, c0 + p.tile_cols);
  // The tile's run: rows s0 .. s1 - 1, reading data rows lo .. lo + band - 1.
  const std::ptrdiff_t s0 = std::max(r0, p.inner_begin);
  const std::ptrdiff_t s1 = std::min(r1, p.inner_end);
  const bool run = p.runs && s1 > s0;
  const std::ptrdiff_t lo = s0 - p.e;
  const std::ptrdiff_t band = run ? s1 - s0 + w.nr - 1 : 0;
  const bool zeroed = p.wide && p.finite;
  if (run) std::fill(s.slot_column.begin(), s.slot_column.end(), std::ptrdiff_t(-1));
  // Large matrices with large kernels run for a while: let R's interrupt
  // through every 16 columns, or every column when one column of the tile
  // takes more than about a millisecond (2^22 weighted cells).
  const bool heavy_columns = static_cast<double>(r1 - r0) * static_cast<double>(w.nr * w.nc) > 4194304.0;
  for (std::ptrdiff_t c = c0; c < c1; ++c) {
    if (heavy_columns || ((c - c0) & 15) == 15) poll_interrupt(worker);
    double* col = p.out + c * x.nr;
    std::ptrdiff_t r = r0;
    if (run) {
      for (std::ptrdiff_t l = 0; l < w.nc; ++l) {
        const std::ptrdiff_t cc = c - p.e + l;
        if (cc < 0 || cc >= x.nc || s.slot_column[static_cast<std::size_t>(cc % w.nc)] == cc) continue;
        fill_slot(p, s, cc, lo, band, zeroed);
      }
      // An NA weight and a column outside x add nothing to any cell of this
      // column, so they are dropped once here; the others keep their order.
      s.taps.clear();
      for (std::ptrdiff_t k = 0; k < w.nr; ++k) {
        for (std::ptrdiff_t l = 0; l < w.nc; ++l) {
          const std::ptrdiff_t cc = c - p.e + l;
          if (cc < 0 || cc >= x.nc || is_na(w.at(k, l))) continue;
          s.taps.push_back(Tap{w.at(k, l), cc * x.nr + (k - p.e), (cc % w.nc) * band + k});
        }
      }
      for (; r < s0; ++r) col[r] = window_mean(x, w, r, c);
      // Run pointers at row s0: data row s0 - e + k is entry k of a slot.
      const RunSource src{x.v + s0, s.keep.data(), s.zeroed.data()};
      const std::ptrdiff_t n = s1 - s0;
      r += p.wide ? run_means_avx2(src, s.taps.data(), s.taps.size(), p.finite, n, col + s0)
                  : run_means_baseline(src, s.taps.data(), s.taps.size(), n, col + s0);
    }
    for (; r < r1; ++r) col[r] = window_mean(x, w, r, c);
  }
}

void smooth(const ConstMat& x, const ConstMat& w, double* out, bool wide) {
  const Plan p = make_plan(x, w, out, wide);
  const std::ptrdiff_t tiles = p.row_tiles * p.col_tiles;
  const int threads = static_cast<int>(std::min<std::ptrdiff_t>(p.threads, tiles));
  // Every worker's buffers are made here, on R's thread, before any starts.
  std::vector<Scratch> scratch(static_cast<std::size_t>(threads));
  if (p.runs) {
    const std::size_t entries = static_cast<std::size_t>(w.nc * (p.tile_rows + w.nr - 1));
    for (Scratch& s : scratch) {
      s.keep.resize(entries);
      if (p.wide && p.finite) s.zeroed.resize(entries);
      s.slot_column.resize(static_cast<std::size_t>(w.nc));
      s.taps.reserve(static_cast<std::size_t>(w.nr * w.nc));
    }
  }
  run_tasks(tiles, threads, [&](std::ptrdiff_t tile, int worker) {
    smooth_tile(p, tile, scratch[static_cast<std::size_t>(worker)], worker);
  });
}

}  // namespace

}  // namespace vorkel

Rcpp::NumericMatrix kernelsmoothc(Rcpp::NumericMatrix x, Rcpp::NumericMatrix w) {
  // Every cell is written below (each tile writes all of its cells), so the
  // matrix starts unfilled: its pages are first touched by the threads that
  // fill them.
  Rcpp::NumericMatrix result(Rcpp::no_init(x.nrow(), x.ncol()));
  vorkel::smooth(vorkel::view(x), vorkel::view(w), result.begin(), vorkel::wide_vectors());
  return result;
}
