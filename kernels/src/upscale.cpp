// Block means (upscalec).
//
// One pass over x, each cell read once, no copy: input columns are streamed
// top to bottom, one after the other, and each cell is added to the running sum
// of its block, two neighbouring blocks at a time (one per vector lane; four
// with AVX2, where the processor has it, which also reads up to four columns
// of a block column side by side). So every block still takes its cells
// column by column, top to bottom inside each column, whatever path it goes
// through; the sums of one block column live in its result column until they
// become means. Threads take tiles of the result (ranges of block columns,
// cut into bands of block rows when there are few), each tile's blocks summed
// by one thread exactly as above. Time O(nr x nc), extra memory one count per
// result row of a tile, per thread.
#include "threads.h"
#include "vorkel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#define VORKEL_WIDE_VECTORS 1
#include <immintrin.h>
#endif

#if defined(__clang__)
#define VORKEL_UNROLL_GROUPS _Pragma("clang loop unroll(full)")
#elif defined(__GNUC__)
#define VORKEL_UNROLL_GROUPS _Pragma("GCC unroll 8")
#else
#define VORKEL_UNROLL_GROUPS
#endif

namespace vorkel {

namespace {

#if defined(VORKEL_VECTORS)
#define VORKEL_VECTOR_BLOCKS 1
// Adds two cells, one per lane, to the running sums of two blocks, and counts
// their NA cells.
inline void add_cells(vd v, vd& sum, vl& na) {
  const vl is_na = na_lanes(v);
  sum += as_vd(~is_na & as_vl(v));
  na -= is_na;  // -1 in an NA lane
}

// One input column's share of two vertically whole blocks that follow each
// other: rows a[0 .. F-1] go to the first block, c[0 .. F-1] (c = a + F) to the
// second, each in top-to-bottom order. Two neighbouring rows of a block are
// read with one load and the two blocks' pairs interleaved into lanes.
// F > 0 fixes the factor at compile time; F == 0 takes it from f.
template <int F>
inline void pair_column(const double* a, std::ptrdiff_t f, double* sum, std::int64_t* na) {
  const std::ptrdiff_t n = F > 0 ? F : f;
  const double* c = a + n;
  vd s = load<vd>(sum);
  vl m = load<vl>(na);
  std::ptrdiff_t d = 0;
  // With the factor fixed the loop is unrolled completely: a handful of steps
  // for which the loop branch would cost as much as the work.
#if defined(__clang__)
#pragma clang loop unroll_count(8)
#elif defined(__GNUC__)
#pragma GCC unroll 8
#endif
  for (; d + 2 <= n; d += 2) {
    const vd top = load<vd>(a + d);
    const vd bottom = load<vd>(c + d);
#if defined(__clang__)
    const vd first = __builtin_shufflevector(top, bottom, 0, 2);
    const vd second = __builtin_shufflevector(top, bottom, 1, 3);
#else
    const vd first = __builtin_shuffle(top, bottom, vl{0, 2});
    const vd second = __builtin_shuffle(top, bottom, vl{1, 3});
#endif
    add_cells(first, s, m);
    add_cells(second, s, m);
  }
  if (d < n) add_cells(vd{a[d], c[d]}, s, m);
  std::memcpy(sum, &s, sizeof s);
  std::memcpy(na, &m, sizeof m);
}

template <int F>
void whole_pairs(const double* col, std::ptrdiff_t f, std::ptrdiff_t pairs, double* sum,
                 std::int64_t* na) {
  const std::ptrdiff_t n = F > 0 ? F : f;
  for (std::ptrdiff_t p = 0; p < pairs; ++p)
    pair_column<F>(col + 2 * p * n, f, sum + 2 * p, na + 2 * p);
}
#endif

// A block is NA when it has fewer present cells than need: need =
// max(f * f - allowed, 1) covers both "missing_cells > allowed" and "count = 0".
std::int64_t present_needed(std::int64_t full, std::int64_t allowed) {
  return std::max<std::int64_t>(full - allowed, 1);
}

// Blocks from .. out_nr - 1 of finish_column, one at a time.
void finish_blocks(double* sum, const std::int64_t* na, std::ptrdiff_t from, std::ptrdiff_t out_nr,
                   std::ptrdiff_t whole, std::int64_t cells_whole, std::int64_t cells_edge,
                   std::int64_t need) {
  for (std::ptrdiff_t b = from; b < out_nr; ++b) {
    const std::int64_t count = (b < whole ? cells_whole : cells_edge) - na[b];
    sum[b] = count < need ? double_of(kNaBits) : sum[b] / static_cast<double>(count);
  }
}

// Turns the sums of blocks 0 .. out_nr - 1 of one block column into means (or
// NA), in place. Blocks before `whole` hold cells_whole cells of x, the others
// cells_edge.
void finish_column(double* sum, const std::int64_t* na, std::ptrdiff_t out_nr, std::ptrdiff_t whole,
                   std::int64_t cells_whole, std::int64_t cells_edge, std::int64_t need) {
  std::ptrdiff_t b = 0;
#if defined(VORKEL_VECTOR_BLOCKS)
  // Two blocks per step. Counts become doubles through the exponent trick:
  // with the bits of 2^52 above them, 0 <= n < 2^52 reads as 2^52 + n, which
  // holds for every count since no R vector reaches 2^52 cells. The threshold
  // compares exactly too: below 2^53 it is exact, above it lies beyond every
  // count either way.
  const vl cells = {cells_whole, cells_whole};
  const vl exponent = {0x4330000000000000LL, 0x4330000000000000LL};
  const vd two52 = {4503599627370496.0, 4503599627370496.0};
  const vd need_d = {static_cast<double>(need), static_cast<double>(need)};
  const vl na_bits = {static_cast<std::int64_t>(kNaBits), static_cast<std::int64_t>(kNaBits)};
  for (; b + 2 <= whole; b += 2) {
    const vl count = cells - load<vl>(na + b);
    const vd count_d = as_vd(count | exponent) - two52;
    const vd mean = load<vd>(sum + b) / count_d;
    const vl too_few = count_d < need_d;
    const vd out = as_vd((na_bits & too_few) | (as_vl(mean) & ~too_few));
    std::memcpy(sum + b, &out, sizeof out);
  }
#endif
  finish_blocks(sum, na, b, out_nr, whole, cells_whole, cells_edge, need);
}

// Adds input column col's share of blocks from .. out_nr - 1 to their sums and
// NA counts, one block at a time (the last block may be cut off by the edge).
void add_blocks(const double* col, std::ptrdiff_t nr, std::ptrdiff_t f, std::ptrdiff_t from,
                std::ptrdiff_t out_nr, double* sum, std::int64_t* na) {
  for (std::ptrdiff_t b = from; b < out_nr; ++b) {
    const std::ptrdiff_t i1 = std::min(b * f + f, nr);
    double s = sum[b];
    std::int64_t m = na[b];
    for (std::ptrdiff_t i = b * f; i < i1; ++i) {
      const std::uint64_t keep = keep_mask(col[i]);
      s += double_of(bits_of(col[i]) & keep);
      m += static_cast<std::int64_t>(~keep & 1u);
    }
    sum[b] = s;
    na[b] = m;
  }
}

// Adds input column col's share of blocks 0 .. out_nr - 1 to their sums and NA
// counts.
void add_column(const double* col, std::ptrdiff_t nr, std::ptrdiff_t f, std::ptrdiff_t out_nr,
                double* sum, std::int64_t* na) {
  std::ptrdiff_t b = 0;
#if defined(VORKEL_VECTOR_BLOCKS)
  // Pairs of blocks that lie wholly inside x vertically.
  const std::ptrdiff_t pairs = (nr / f) / 2;
  switch (f) {
    case 2: whole_pairs<2>(col, f, pairs, sum, na); break;
    case 3: whole_pairs<3>(col, f, pairs, sum, na); break;
    case 4: whole_pairs<4>(col, f, pairs, sum, na); break;
    default: whole_pairs<0>(col, f, pairs, sum, na); break;
  }
  b = 2 * pairs;
#endif
  add_blocks(col, nr, f, b, out_nr, sum, na);
}

#if defined(VORKEL_WIDE_VECTORS)
// Adding a column and finishing a block column, four blocks at a time with AVX2, for processors that have
// it (chosen at run time; the library itself is built for baseline x86-64).
// Each lane still takes its own block's cells in the same order, and the
// operations are the same IEEE additions, NA tests and divisions, so the
// results are the same bits.
#define VORKEL_AVX2 __attribute__((target("avx2")))

VORKEL_AVX2 inline void add_cells4(__m256d v, __m256d& sum, __m256i& na) {
  const __m256i is_na =
      _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(v), _mm256_set1_epi64x(kNaMask)),
                         _mm256_set1_epi64x(kNaBits));
  sum = _mm256_add_pd(sum, _mm256_andnot_pd(_mm256_castsi256_pd(is_na), v));
  na = _mm256_sub_epi64(na, is_na);
}

// The share of four vertically whole blocks that follow each other (a, b, c,
// e), lane k holding block k, in one input column. Two neighbouring rows of two
// blocks are read with one wide load and spread into the four lanes.
template <int F>
VORKEL_AVX2 inline void quad_column(const double* a, std::ptrdiff_t f, __m256d& s, __m256i& m) {
  const std::ptrdiff_t n = F > 0 ? F : f;
  const double* b = a + n;
  const double* c = b + n;
  const double* e = c + n;
  std::ptrdiff_t d = 0;
#if defined(__clang__)
#pragma clang loop unroll_count(8)
#elif defined(__GNUC__)
#pragma GCC unroll 8
#endif
  for (; d + 2 <= n; d += 2) {
    const __m256d ac = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a + d)),
                                            _mm_loadu_pd(c + d), 1);
    const __m256d be = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(b + d)),
                                            _mm_loadu_pd(e + d), 1);
    add_cells4(_mm256_unpacklo_pd(ac, be), s, m);
    add_cells4(_mm256_unpackhi_pd(ac, be), s, m);
  }
  if (d < n) add_cells4(_mm256_setr_pd(a[d], b[d], c[d], e[d]), s, m);
}

// Up to kGroup input columns (col, col + stride, ...) at once, left to right, so
// that each group of four blocks keeps its sums in registers across them and
// the columns are read side by side.
constexpr std::ptrdiff_t kGroup = 4;

// The same for kInterleave groups of four blocks one after the other, their
// steps interleaved: each group's sums are one chain of dependent additions
// (its cells' order is fixed), so one group alone waits on the adder's latency;
// several independent chains side by side keep the loads streaming. Each
// lane's additions stay exactly those of quad_column, in its order.
constexpr int kInterleave = 4;

template <int F>
VORKEL_AVX2 inline void quad_columns(const double* a0, std::ptrdiff_t f, __m256d* s, __m256i* m) {
  const std::ptrdiff_t n = F > 0 ? F : f;
  std::ptrdiff_t d = 0;
  for (; d + 2 <= n; d += 2) {
    VORKEL_UNROLL_GROUPS
    for (int g = 0; g < kInterleave; ++g) {
      const double* a = a0 + 4 * g * n;
      const double* b = a + n;
      const double* c = b + n;
      const double* e = c + n;
      const __m256d ac = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a + d)),
                                              _mm_loadu_pd(c + d), 1);
      const __m256d be = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(b + d)),
                                              _mm_loadu_pd(e + d), 1);
      add_cells4(_mm256_unpacklo_pd(ac, be), s[g], m[g]);
      add_cells4(_mm256_unpackhi_pd(ac, be), s[g], m[g]);
    }
  }
  if (d < n) {
    VORKEL_UNROLL_GROUPS
    for (int g = 0; g < kInterleave; ++g) {
      const double* a = a0 + 4 * g * n;
      add_cells4(_mm256_setr_pd(a[d], a[n + d], a[2 * n + d], a[3 * n + d]), s[g], m[g]);
    }
  }
}

template <int F>
VORKEL_AVX2 void whole_quads(const double* col, std::ptrdiff_t stride, std::ptrdiff_t columns,
                             std::ptrdiff_t f, std::ptrdiff_t quads, double* sum,
                             std::int64_t* na) {
  const std::ptrdiff_t n = F > 0 ? F : f;
  std::ptrdiff_t q = 0;
  for (; q + kInterleave <= quads; q += kInterleave) {
    __m256d s[kInterleave];
    __m256i m[kInterleave];
    VORKEL_UNROLL_GROUPS
    for (int g = 0; g < kInterleave; ++g) {
      s[g] = _mm256_loadu_pd(sum + 4 * (q + g));
      m[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(na + 4 * (q + g)));
    }
    for (std::ptrdiff_t k = 0; k < columns; ++k) quad_columns<F>(col + k * stride + 4 * q * n, f, s, m);
    VORKEL_UNROLL_GROUPS
    for (int g = 0; g < kInterleave; ++g) {
      _mm256_storeu_pd(sum + 4 * (q + g), s[g]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(na + 4 * (q + g)), m[g]);
    }
  }
  for (; q < quads; ++q) {
    __m256d s = _mm256_loadu_pd(sum + 4 * q);
    __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(na + 4 * q));
    for (std::ptrdiff_t k = 0; k < columns; ++k) quad_column<F>(col + k * stride + 4 * q * n, f, s, m);
    _mm256_storeu_pd(sum + 4 * q, s);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(na + 4 * q), m);
  }
}

// Adds the share of blocks 0 .. out_nr - 1 in input columns col .. col +
// (columns - 1) * stride, columns <= kGroup, nr rows each, to their sums and
// NA counts.
VORKEL_AVX2 void add_columns_avx2(const double* col, std::ptrdiff_t stride, std::ptrdiff_t nr,
                                  std::ptrdiff_t columns, std::ptrdiff_t f, std::ptrdiff_t out_nr,
                                  double* sum, std::int64_t* na) {
  const std::ptrdiff_t quads = (nr / f) / 4;
  switch (f) {
    case 2: whole_quads<2>(col, stride, columns, f, quads, sum, na); break;
    case 3: whole_quads<3>(col, stride, columns, f, quads, sum, na); break;
    case 4: whole_quads<4>(col, stride, columns, f, quads, sum, na); break;
    default: whole_quads<0>(col, stride, columns, f, quads, sum, na); break;
  }
  for (std::ptrdiff_t k = 0; k < columns; ++k)
    add_blocks(col + k * stride, nr, f, 4 * quads, out_nr, sum, na);
}

VORKEL_AVX2 void finish_column_avx2(double* sum, const std::int64_t* na, std::ptrdiff_t out_nr,
                                    std::ptrdiff_t whole, std::int64_t cells_whole,
                                    std::int64_t cells_edge, std::int64_t need) {
  // Counts become doubles as in finish_column.
  const __m256i cells = _mm256_set1_epi64x(cells_whole);
  const __m256i exponent = _mm256_set1_epi64x(0x4330000000000000LL);
  const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
  const __m256d need_d = _mm256_set1_pd(static_cast<double>(need));
  const __m256d na_value = _mm256_castsi256_pd(_mm256_set1_epi64x(kNaBits));
  std::ptrdiff_t b = 0;
  for (; b + 4 <= whole; b += 4) {
    const __m256i count =
        _mm256_sub_epi64(cells, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(na + b)));
    const __m256d count_d =
        _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(count, exponent)), two52);
    const __m256d mean = _mm256_div_pd(_mm256_loadu_pd(sum + b), count_d);
    const __m256d too_few = _mm256_cmp_pd(count_d, need_d, _CMP_LT_OQ);
    _mm256_storeu_pd(sum + b, _mm256_blendv_pd(mean, na_value, too_few));
  }
  finish_blocks(sum, na, b, out_nr, whole, cells_whole, cells_edge, need);
}
#endif

// Cells a thread must have to pay for its start: about half a millisecond of
// one thread's work (see kernel_smooth.cpp).
constexpr double kCellsPerThread = 1 << 20;
// Bands of block rows are no lower than this many input rows.
constexpr std::ptrdiff_t kMinBandRows = 1024;

// The work of one call: the result cut into tiles of block columns times
// bands of block rows, each tile's blocks independent of every other tile's.
struct Plan {
  ConstMat in;
  std::ptrdiff_t f;
  std::ptrdiff_t out_nr, out_nc;
  std::int64_t need;
  bool wide;
  double* out;
  int threads;
  std::ptrdiff_t band, bands;  // block rows per band, bands
  std::ptrdiff_t span, spans;  // block columns per tile, tiles across
};

Plan make_plan(const ConstMat& in, std::ptrdiff_t f, std::ptrdiff_t out_nr, std::ptrdiff_t out_nc,
               std::int64_t need, bool wide, double* out) {
  Plan p{in, f, out_nr, out_nc, need, wide, out, 1, 1, 1, 1, 1};
  const double cells = static_cast<double>(in.nr) * static_cast<double>(in.nc);
  p.threads = threads_for(cells, kCellsPerThread, out_nr * out_nc);
  const std::ptrdiff_t want = tasks_wanted(p.threads);
  // Ranges of whole block columns first: each tile streams its own stretch of
  // x's storage. Bands join in when there are too few block columns.
  const std::ptrdiff_t spans = std::max<std::ptrdiff_t>(1, std::min(want, out_nc));
  p.span = std::max<std::ptrdiff_t>(1, (out_nc + spans - 1) / spans);
  p.spans = std::max<std::ptrdiff_t>(1, (out_nc + p.span - 1) / p.span);
  const std::ptrdiff_t min_band = std::max<std::ptrdiff_t>(1, kMinBandRows / f);
  const std::ptrdiff_t bands = std::max<std::ptrdiff_t>(
      1, std::min((want + p.spans - 1) / p.spans, (out_nr + min_band - 1) / min_band));
  p.band = std::max<std::ptrdiff_t>(1, (out_nr + bands - 1) / bands);
  p.bands = std::max<std::ptrdiff_t>(1, (out_nr + p.band - 1) / p.band);
  return p;
}

// Blocks of one tile, block column by block column. na holds p.band counts.
void upscale_tile(const Plan& p, std::ptrdiff_t tile, std::int64_t* na, int worker) {
  const ConstMat& in = p.in;
  const std::ptrdiff_t f = p.f;
  const std::ptrdiff_t bi0 = (tile % p.bands) * p.band;
  const std::ptrdiff_t bi1 = std::min(p.out_nr, bi0 + p.band);
  const std::ptrdiff_t bj0 = (tile / p.bands) * p.span;
  const std::ptrdiff_t bj1 = std::min(p.out_nc, bj0 + p.span);
  if (bi1 <= bi0) return;
  // The band's input rows, and how many of its blocks lie wholly inside x.
  const std::ptrdiff_t row0 = bi0 * f;
  const std::ptrdiff_t rows = std::min(in.nr, bi1 * f) - row0;
  const std::ptrdiff_t blocks = bi1 - bi0;
  const std::ptrdiff_t whole = rows / f;
  for (std::ptrdiff_t bj = bj0; bj < bj1; ++bj) {
    if (((bj - bj0) & 63) == 63) poll_interrupt(worker);
    const std::ptrdiff_t j0 = bj * f;
    const std::ptrdiff_t j1 = std::min(j0 + f, in.nc);
    double* sum = p.out + bj * p.out_nr + bi0;
    std::fill(sum, sum + blocks, 0.0);
    std::fill(na, na + blocks, std::int64_t(0));
    // Cells a block loses at the edge of x count as missing: the test uses f * f.
    const std::int64_t width = j1 - j0;
    const std::int64_t cells_whole = f * width;
    const std::int64_t cells_edge = (rows - whole * f) * width;
    const double* top = in.v + row0;
#if defined(VORKEL_WIDE_VECTORS)
    if (p.wide) {
      for (std::ptrdiff_t j = j0; j < j1; j += kGroup)
        add_columns_avx2(top + j * in.nr, in.nr, rows, std::min(kGroup, j1 - j), f, blocks, sum, na);
      finish_column_avx2(sum, na, blocks, whole, cells_whole, cells_edge, p.need);
      continue;
    }
#endif
    for (std::ptrdiff_t j = j0; j < j1; ++j) add_column(top + j * in.nr, rows, f, blocks, sum, na);
    finish_column(sum, na, blocks, whole, cells_whole, cells_edge, p.need);
  }
}

void upscale(const Plan& p) {
  const std::ptrdiff_t tiles = p.bands * p.spans;
  const int threads = static_cast<int>(std::min<std::ptrdiff_t>(p.threads, tiles));
  // Every worker's NA counts are made here, on R's thread, before any starts.
  std::vector<std::vector<std::int64_t>> na(static_cast<std::size_t>(threads),
                                           std::vector<std::int64_t>(static_cast<std::size_t>(p.band)));
  run_tasks(tiles, threads, [&](std::ptrdiff_t tile, int worker) {
    upscale_tile(p, tile, na[static_cast<std::size_t>(worker)].data(), worker);
  });
}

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
  const std::int64_t need = vorkel::present_needed(full, vorkel::allowed_missing(f, fraction));
  // Every cell is written: each result column is zeroed, takes its blocks'
  // sums and is then overwritten with the means.
  Rcpp::NumericMatrix result(Rcpp::no_init(static_cast<int>(out_nr), static_cast<int>(out_nc)));
  vorkel::upscale(vorkel::make_plan(in, f, out_nr, out_nc, need, vorkel::wide_vectors(), result.begin()));
  return result;
}
