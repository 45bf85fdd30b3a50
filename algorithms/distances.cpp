// eudist_int / eudist_dbl: per-cell Euclidean distance between a stack of layers
// and one reference vector.
//   eudist_*(layers, rows, cols, missing, reference, stack, result, skip_missing)
//   stack is layers x rows x cols, layer-major: value (k, r, c) at
//   (k * rows + r) * cols + c. For every cell, in double precision,
//   result(r, c) = sqrt(sum over k = 0.. of (reference[k] - stack(k, r, c))^2),
//   the terms added in layer order. With skip_missing non-zero a layer is left out
//   of a cell's sum when reference[k] or the cell's value equals `missing`; nothing
//   is rescaled, so a cell with every layer left out gets 0. The integer variant
//   converts each value to double before it subtracts.
//   Codes (logged name "eudist"; "ret" = the return line is written):
//     -101 layers <= 0  ret   -104 reference null  ret   -100 unexpected failure  no
//     -102 rows <= 0    ret   -105 stack null      ret      1 success             no
//     -103 cols <= 0    ret   -106 result null     ret
//
// floyd_warshall(n, D, mode): closure of the n x n link matrix D in place, 0 meaning
// "no link". For k, then i, then j (j fastest), skipping i == j and pairs whose
// product D(i,k) * D(k,j) is 0:
//   mode 1: s = D(i,k) + D(k,j); D(i,j) = s when s < D(i,j) or D(i,j) == 0
//   mode 0: p = D(i,k) * D(k,j); D(i,j) = p when p > D(i,j)
// Values improved earlier in the same pass are used at once; the diagonal is never
// written. Mode 0 first refuses a matrix with any value above 1.0 (NaN passes).
//   Codes (logged name "floyd_warshall"):
//     -841 n <= 1                      ret   -844 mode 0, a value > 1.0, D unchanged  no
//     -842 D is null                   ret   -840 unexpected failure                  no
//     -843 mode is neither 0 nor 1     ret      1 success                             no
//      -99 interrupted by the user (n >= 256 only; D restored as it was)              ret
//   From n = 256 on the calling thread polls platform::interrupt_requested() once per
//   block of pivots, with a copy of D kept to put back (n x n doubles more); without
//   room for the copy the call runs to the end.
//
// Speed. The closure visits the pivots a block at a time: the block's own rows are
// carried through its pivots first, in the plain order, keeping a copy of each
// pivot row as it stands just before and just after its own update; every other
// row then takes the block's pivots in turn against the copy it would have met in
// the plain order (the copy from before when it lies above the pivot, from after
// when below). Each row update is the plain j loop with the pivot column value
// re-read where the plain loop changes it, so every stored value is the one the
// plain k, i, j loop produces, bit for bit.
//
// Threads (LORV_THREADS, platform/threads.h). eudist cuts the cells into runs
// that workers compute side by side. The closure shares out, per block of
// pivots, the columns of the block's own rows and then the other rows, each of
// which is updated on its own; so every thread count stores the same values.
// The next block's rows are updated first, and as soon as they are through,
// the next block's own rows take its pivots while the current block's other
// rows are still being updated (two sets of pivot copies, one barrier a block).
// Small inputs stay on the calling thread.
#include "algorithms/distances.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "algorithms/parallel.h"
#include "algorithms/views.h"
#include "host/call_log.h"
#include "platform/interrupt.h"

namespace lorv {
namespace {

const char* const kEudistName = "eudist";
const char* const kFloydName = "floyd_warshall";
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- eudist ------------------------------------------------------------------
//
// The cells are taken a few vector registers at a time, each cell's terms added
// in layer order in a register, so the layers stream through memory side by side
// once and the sums never leave the registers. Every term is the one the per-cell
// loop computes (convert, subtract, square, add, in double precision); a value
// left out adds +0.0, which leaves a sum that starts at +0.0 and only grows as it
// was. The square root is the correctly rounded one in every form.

// The layers taking part in the sum: every layer, or with skip_missing those
// whose reference value is not missing.
template <typename T>
struct EudistLayers {
    std::vector<const T*> values;  // first value of each layer
    std::vector<double> reference;
};

template <typename T, bool kSkip>
inline double eudist_cell_scalar(const EudistLayers<T>& l, std::ptrdiff_t q, T missing) {
    double sum = 0.0;
    const std::size_t count = l.values.size();
    for (std::size_t t = 0; t < count; ++t) {
        const T v = l.values[t][q];
        if (kSkip && v == missing) continue;
        const double d = l.reference[t] - static_cast<double>(v);
        sum += d * d;
    }
    return sum;
}

inline __m128d eudist_load_sse2(const double* p) { return _mm_loadu_pd(p); }
inline __m128d eudist_load_sse2(const int* p) {
    return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Cells [q, cells) of the grid.
template <typename T, bool kSkip>
void eudist_cells_sse2(const EudistLayers<T>& l, T missing, double* out, std::ptrdiff_t q, std::ptrdiff_t cells) {
    const std::size_t count = l.values.size();
    const __m128d vm = _mm_set1_pd(static_cast<double>(missing));
    for (; q + 8 <= cells; q += 8) {
        __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        for (std::size_t t = 0; t < count; ++t) {
            const T* v = l.values[t] + q;
            const __m128d r = _mm_set1_pd(l.reference[t]);
            const __m128d x0 = eudist_load_sse2(v), x1 = eudist_load_sse2(v + 2);
            const __m128d x2 = eudist_load_sse2(v + 4), x3 = eudist_load_sse2(v + 6);
            __m128d d0 = _mm_sub_pd(r, x0), d1 = _mm_sub_pd(r, x1), d2 = _mm_sub_pd(r, x2), d3 = _mm_sub_pd(r, x3);
            d0 = _mm_mul_pd(d0, d0), d1 = _mm_mul_pd(d1, d1), d2 = _mm_mul_pd(d2, d2), d3 = _mm_mul_pd(d3, d3);
            if (kSkip) {
                d0 = _mm_andnot_pd(_mm_cmpeq_pd(x0, vm), d0);
                d1 = _mm_andnot_pd(_mm_cmpeq_pd(x1, vm), d1);
                d2 = _mm_andnot_pd(_mm_cmpeq_pd(x2, vm), d2);
                d3 = _mm_andnot_pd(_mm_cmpeq_pd(x3, vm), d3);
            }
            a0 = _mm_add_pd(a0, d0), a1 = _mm_add_pd(a1, d1), a2 = _mm_add_pd(a2, d2), a3 = _mm_add_pd(a3, d3);
        }
        _mm_storeu_pd(out + q, _mm_sqrt_pd(a0));
        _mm_storeu_pd(out + q + 2, _mm_sqrt_pd(a1));
        _mm_storeu_pd(out + q + 4, _mm_sqrt_pd(a2));
        _mm_storeu_pd(out + q + 6, _mm_sqrt_pd(a3));
    }
    for (; q < cells; ++q) out[q] = std::sqrt(eudist_cell_scalar<T, kSkip>(l, q, missing));
}

__attribute__((target("avx2"))) inline __m256d eudist_load_avx2(const double* p) { return _mm256_loadu_pd(p); }
__attribute__((target("avx2"))) inline __m256d eudist_load_avx2(const int* p) {
    return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

template <typename T, bool kSkip>
__attribute__((target("avx2"))) void eudist_cells_avx2(const EudistLayers<T>& l, T missing, double* out,
                                                        std::ptrdiff_t q, std::ptrdiff_t cells) {
    const std::size_t count = l.values.size();
    const __m256d vm = _mm256_set1_pd(static_cast<double>(missing));
    for (; q + 16 <= cells; q += 16) {
        __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        for (std::size_t t = 0; t < count; ++t) {
            const T* v = l.values[t] + q;
            const __m256d r = _mm256_broadcast_sd(&l.reference[t]);
            const __m256d x0 = eudist_load_avx2(v), x1 = eudist_load_avx2(v + 4);
            const __m256d x2 = eudist_load_avx2(v + 8), x3 = eudist_load_avx2(v + 12);
            __m256d d0 = _mm256_sub_pd(r, x0), d1 = _mm256_sub_pd(r, x1);
            __m256d d2 = _mm256_sub_pd(r, x2), d3 = _mm256_sub_pd(r, x3);
            d0 = _mm256_mul_pd(d0, d0), d1 = _mm256_mul_pd(d1, d1), d2 = _mm256_mul_pd(d2, d2), d3 = _mm256_mul_pd(d3, d3);
            if (kSkip) {
                d0 = _mm256_andnot_pd(_mm256_cmp_pd(x0, vm, _CMP_EQ_OQ), d0);
                d1 = _mm256_andnot_pd(_mm256_cmp_pd(x1, vm, _CMP_EQ_OQ), d1);
                d2 = _mm256_andnot_pd(_mm256_cmp_pd(x2, vm, _CMP_EQ_OQ), d2);
                d3 = _mm256_andnot_pd(_mm256_cmp_pd(x3, vm, _CMP_EQ_OQ), d3);
            }
            a0 = _mm256_add_pd(a0, d0), a1 = _mm256_add_pd(a1, d1);
            a2 = _mm256_add_pd(a2, d2), a3 = _mm256_add_pd(a3, d3);
        }
        _mm256_storeu_pd(out + q, _mm256_sqrt_pd(a0));
        _mm256_storeu_pd(out + q + 4, _mm256_sqrt_pd(a1));
        _mm256_storeu_pd(out + q + 8, _mm256_sqrt_pd(a2));
        _mm256_storeu_pd(out + q + 12, _mm256_sqrt_pd(a3));
    }
    for (; q < cells; ++q) out[q] = std::sqrt(eudist_cell_scalar<T, kSkip>(l, q, missing));
}

bool g_sse2_only = false;

// A worker reads at least this many stack values (about 0.1 ms of streaming),
// in runs of about this many.
constexpr std::int64_t kEudistValuesPerThread = 1 << 18;
constexpr std::int64_t kEudistGrainValues = 1 << 17;

bool have_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes && !g_sse2_only;
}

template <typename T>
void eudist_run(int layers, int rows, int cols, T missing, const T* reference, const T* stack, double* result,
                bool skip_missing) {
    const CVectorView<const T> ref(reference, missing, layers, 0);
    const CLayerStackView<const T> layer(stack, missing, layers, rows, cols, 0, 0, 0);
    const CMatrixView<double> out(result, static_cast<double>(missing), rows, cols, 0, 0);
    const std::ptrdiff_t cells = out.size();

    EudistLayers<T> l;
    l.values.reserve(layers);
    l.reference.reserve(layers);
    for (int k = 0; k < layers; ++k) {
        if (skip_missing && !ref.is_not_missing(k)) continue;
        l.values.push_back(&layer(k, 0, 0));
        l.reference.push_back(static_cast<double>(ref[k]));
    }
    using CellsFn = void (*)(const EudistLayers<T>&, T, double*, std::ptrdiff_t, std::ptrdiff_t);
    CellsFn run;
    if (have_avx2())
        run = skip_missing ? eudist_cells_avx2<T, true> : eudist_cells_avx2<T, false>;
    else
        run = skip_missing ? eudist_cells_sse2<T, true> : eudist_cells_sse2<T, false>;
    // Each cell is computed alone, so the cells are cut into runs (a whole number
    // of vector groups each) that the workers take as they come free.
    const std::int64_t values = cells * static_cast<std::int64_t>(std::max<std::size_t>(l.values.size(), 1));
    const int threads = threads_for(values, kEudistValuesPerThread);
    const std::int64_t grain =
        std::max<std::int64_t>(kEudistGrainValues / std::max<std::size_t>(l.values.size(), 1) / 16 * 16, 16);
    parallel_chunks(threads, cells, grain, [&](std::int64_t lo, std::int64_t hi) {
        run(l, missing, out.m_Data, static_cast<std::ptrdiff_t>(lo), static_cast<std::ptrdiff_t>(hi));
    });
}

template <typename T>
int eudist_entry(int layers, int rows, int cols, T missing, T* reference, T* stack, double* result,
                 int skip_missing) {
    try {
        log_entering(kEudistName);
        if (layers <= 0) return log_returned(kEudistName, kEudistBadLayers);
        if (rows <= 0) return log_returned(kEudistName, kEudistBadRows);
        if (cols <= 0) return log_returned(kEudistName, kEudistBadCols);
        if (!reference) return log_returned(kEudistName, kEudistNullReference);
        if (!stack) return log_returned(kEudistName, kEudistNullStack);
        if (!result) return log_returned(kEudistName, kEudistNullResult);
        eudist_run<T>(layers, rows, cols, missing, reference, stack, result, skip_missing != 0);
        return 1;
    } catch (...) {
        return kEudistFailure;
    }
}

// ---- floyd_warshall row updates ---------------------------------------------

// One step of the plain loop for a single j.
inline void fw_cell(double a, double y, double& d, int mode) {
    if (mode == 1) {
        if (a * y == 0) return;
        const double s = a + y;
        if (s < d || d == 0) d = s;
    } else {
        const double p = a * y;
        if (p == 0) return;
        if (p > d) d = p;
    }
}

// Row update over j in [b, e) with a fixed pivot column value `a`. row may equal
// pivot (the pivot's own row): each j reads its two values before it writes one.
void fw_span_scalar(double* row, const double* pivot, double a, int b, int e, int mode) {
    for (int j = b; j < e; ++j) fw_cell(a, pivot[j], row[j], mode);
}

void fw_span_sse2(double* row, const double* pivot, double a, int b, int e, int mode) {
    int j = b;
    const __m128d va = _mm_set1_pd(a);
    const __m128d zero = _mm_setzero_pd();
    if (mode == 1) {
        for (; j + 2 <= e; j += 2) {
            const __m128d y = _mm_loadu_pd(pivot + j);
            const __m128d d = _mm_loadu_pd(row + j);
            const __m128d linked = _mm_cmpneq_pd(_mm_mul_pd(va, y), zero);  // unordered counts as linked
            const __m128d s = _mm_add_pd(va, y);
            const __m128d better = _mm_or_pd(_mm_cmplt_pd(s, d), _mm_cmpeq_pd(d, zero));
            const __m128d take = _mm_and_pd(linked, better);
            _mm_storeu_pd(row + j, _mm_or_pd(_mm_and_pd(take, s), _mm_andnot_pd(take, d)));
        }
    } else {
        for (; j + 2 <= e; j += 2) {
            const __m128d y = _mm_loadu_pd(pivot + j);
            const __m128d d = _mm_loadu_pd(row + j);
            const __m128d p = _mm_mul_pd(va, y);
            const __m128d take = _mm_and_pd(_mm_cmpneq_pd(p, zero), _mm_cmpgt_pd(p, d));
            _mm_storeu_pd(row + j, _mm_or_pd(_mm_and_pd(take, p), _mm_andnot_pd(take, d)));
        }
    }
    fw_span_scalar(row, pivot, a, j, e, mode);
}

__attribute__((target("avx2"))) void fw_span_avx2(double* row, const double* pivot, double a, int b, int e,
                                                   int mode) {
    int j = b;
    const __m256d va = _mm256_set1_pd(a);
    const __m256d zero = _mm256_setzero_pd();
    if (mode == 1) {
        for (; j + 4 <= e; j += 4) {
            const __m256d y = _mm256_loadu_pd(pivot + j);
            const __m256d d = _mm256_loadu_pd(row + j);
            const __m256d linked = _mm256_cmp_pd(_mm256_mul_pd(va, y), zero, _CMP_NEQ_UQ);
            const __m256d s = _mm256_add_pd(va, y);
            const __m256d better = _mm256_or_pd(_mm256_cmp_pd(s, d, _CMP_LT_OQ), _mm256_cmp_pd(d, zero, _CMP_EQ_OQ));
            _mm256_storeu_pd(row + j, _mm256_blendv_pd(d, s, _mm256_and_pd(linked, better)));
        }
    } else {
        for (; j + 4 <= e; j += 4) {
            const __m256d y = _mm256_loadu_pd(pivot + j);
            const __m256d d = _mm256_loadu_pd(row + j);
            const __m256d p = _mm256_mul_pd(va, y);
            const __m256d take = _mm256_and_pd(_mm256_cmp_pd(p, zero, _CMP_NEQ_UQ), _mm256_cmp_pd(p, d, _CMP_GT_OQ));
            _mm256_storeu_pd(row + j, _mm256_blendv_pd(d, p, take));
        }
    }
    fw_span_scalar(row, pivot, a, j, e, mode);
}

using SpanFn = void (*)(double*, const double*, double, int, int, int);

SpanFn pick_span() { return have_avx2() ? fw_span_avx2 : fw_span_sse2; }

bool all_finite(const double* v, int n) {
    for (int j = 0; j < n; ++j)
        if (!std::isfinite(v[j])) return false;
    return true;
}

// Row i of D for pivot k, against `pivot` (the pivot row as row i must see it).
// The pivot column value D(i,k) is fixed over the row except at j == k, where the
// row's own update may change it for the j that follow. `pivot_finite` tells that
// the pivot row holds no infinity or NaN: then a zero D(i,k) makes every product
// zero and the row is left as it is.
void fw_row(SpanFn span, double* row, const double* pivot, bool pivot_finite, int n, int i, int k, int mode) {
    double a = row[k];
    if (a == 0 && pivot_finite) return;
    if (i == k) {
        span(row, pivot, a, 0, k, mode);
        span(row, pivot, a, k + 1, n, mode);
        return;
    }
    if (i < k) {
        span(row, pivot, a, 0, i, mode);
        span(row, pivot, a, i + 1, k, mode);
        fw_cell(a, pivot[k], row[k], mode);
        a = row[k];
        span(row, pivot, a, k + 1, n, mode);
    } else {
        span(row, pivot, a, 0, k, mode);
        fw_cell(a, pivot[k], row[k], mode);
        a = row[k];
        span(row, pivot, a, k + 1, i, mode);
        span(row, pivot, a, i + 1, n, mode);
    }
}

// ---- the fast path for ordinary matrices ------------------------------------
//
// What path problems hand over: mode 1 with a zero diagonal and every other value
// either +0.0 (no link) or a finite weight in [1e-150, 1e307 / n]; mode 0 with
// every value finite and not negative (at most 1 after the -844 test). On such a
// matrix the plain loop reduces exactly to
//   mode 1: with "no link" held as +infinity, D(i,j) = min(D(i,j), D(i,k) + D(k,j))
//   mode 0: D(i,j) = max(D(i,j), D(i,k) * D(k,j)), the diagonal left alone
// because the weights keep every product away from 0 and every sum finite (so
// "no link" and "linked" are never confused), the diagonal keeps a row's pivot
// value and the pivot row itself unchanged within a pass, and min/max pick the
// very value the plain loop's comparisons pick. Rows take all pivots of a block
// per cache-resident tile of their cells.

constexpr double kFastMinWeight = 1e-150;
constexpr int kFastBlock = 64;

bool fast_path_applies(int n, const double* D, int mode) {
    const double max_weight = 1e307 / n;
    for (int i = 0; i < n; ++i) {
        const double* row = D + static_cast<std::ptrdiff_t>(i) * n;
        for (int j = 0; j < n; ++j) {
            const double v = row[j];
            if (mode == 0) {
                if (!std::isfinite(v) || v < 0) return false;
            } else if (i == j) {
                if (v != 0) return false;
            } else if (v == 0) {
                if (std::signbit(v)) return false;  // -0.0 would come back as +0.0
            } else if (!(v >= kFastMinWeight && v <= max_weight)) {
                return false;
            }
        }
    }
    return true;
}

// row[j] for j in [b, e) takes the pivots t = 0..count-1 in turn:
//   mode 1: row[j] = min(row[j], a[t] + pivot[t][j])
//   mode 0: row[j] = max(row[j], a[t] * pivot[t][j])
// (min and max keep row[j] on a tie, as the plain loop's strict tests do).
inline void fast_tiles_scalar(double* row, int b, int e, const double* const* pivot, const double* a, int count,
                              int mode) {
    for (int j = b; j < e; ++j) {
        double d = row[j];
        if (mode == 1) {
            for (int t = 0; t < count; ++t) {
                const double s = a[t] + pivot[t][j];
                d = s < d ? s : d;
            }
        } else {
            for (int t = 0; t < count; ++t) {
                const double p = a[t] * pivot[t][j];
                d = p > d ? p : d;
            }
        }
        row[j] = d;
    }
}

void fast_tiles_sse2(double* row, int b, int e, const double* const* pivot, const double* a, int count, int mode) {
    int j = b;
    for (; j + 8 <= e; j += 8) {
        __m128d d0 = _mm_loadu_pd(row + j), d1 = _mm_loadu_pd(row + j + 2);
        __m128d d2 = _mm_loadu_pd(row + j + 4), d3 = _mm_loadu_pd(row + j + 6);
        for (int t = 0; t < count; ++t) {
            const __m128d va = _mm_set1_pd(a[t]);
            const double* y = pivot[t] + j;
            if (mode == 1) {
                d0 = _mm_min_pd(_mm_add_pd(va, _mm_loadu_pd(y)), d0);
                d1 = _mm_min_pd(_mm_add_pd(va, _mm_loadu_pd(y + 2)), d1);
                d2 = _mm_min_pd(_mm_add_pd(va, _mm_loadu_pd(y + 4)), d2);
                d3 = _mm_min_pd(_mm_add_pd(va, _mm_loadu_pd(y + 6)), d3);
            } else {
                d0 = _mm_max_pd(_mm_mul_pd(va, _mm_loadu_pd(y)), d0);
                d1 = _mm_max_pd(_mm_mul_pd(va, _mm_loadu_pd(y + 2)), d1);
                d2 = _mm_max_pd(_mm_mul_pd(va, _mm_loadu_pd(y + 4)), d2);
                d3 = _mm_max_pd(_mm_mul_pd(va, _mm_loadu_pd(y + 6)), d3);
            }
        }
        _mm_storeu_pd(row + j, d0);
        _mm_storeu_pd(row + j + 2, d1);
        _mm_storeu_pd(row + j + 4, d2);
        _mm_storeu_pd(row + j + 6, d3);
    }
    fast_tiles_scalar(row, j, e, pivot, a, count, mode);
}

__attribute__((target("avx2"))) void fast_tiles_avx2(double* row, int b, int e, const double* const* pivot,
                                                      const double* a, int count, int mode) {
    int j = b;
    for (; j + 16 <= e; j += 16) {
        __m256d d0 = _mm256_loadu_pd(row + j), d1 = _mm256_loadu_pd(row + j + 4);
        __m256d d2 = _mm256_loadu_pd(row + j + 8), d3 = _mm256_loadu_pd(row + j + 12);
        if (mode == 1) {
            for (int t = 0; t < count; ++t) {
                const __m256d va = _mm256_broadcast_sd(a + t);
                const double* y = pivot[t] + j;
                d0 = _mm256_min_pd(_mm256_add_pd(va, _mm256_loadu_pd(y)), d0);
                d1 = _mm256_min_pd(_mm256_add_pd(va, _mm256_loadu_pd(y + 4)), d1);
                d2 = _mm256_min_pd(_mm256_add_pd(va, _mm256_loadu_pd(y + 8)), d2);
                d3 = _mm256_min_pd(_mm256_add_pd(va, _mm256_loadu_pd(y + 12)), d3);
            }
        } else {
            for (int t = 0; t < count; ++t) {
                const __m256d va = _mm256_broadcast_sd(a + t);
                const double* y = pivot[t] + j;
                d0 = _mm256_max_pd(_mm256_mul_pd(va, _mm256_loadu_pd(y)), d0);
                d1 = _mm256_max_pd(_mm256_mul_pd(va, _mm256_loadu_pd(y + 4)), d1);
                d2 = _mm256_max_pd(_mm256_mul_pd(va, _mm256_loadu_pd(y + 8)), d2);
                d3 = _mm256_max_pd(_mm256_mul_pd(va, _mm256_loadu_pd(y + 12)), d3);
            }
        }
        _mm256_storeu_pd(row + j, d0);
        _mm256_storeu_pd(row + j + 4, d1);
        _mm256_storeu_pd(row + j + 8, d2);
        _mm256_storeu_pd(row + j + 12, d3);
    }
    fast_tiles_scalar(row, j, e, pivot, a, count, mode);
}

using TilesFn = void (*)(double*, int, int, const double* const*, const double*, int, int);

TilesFn pick_tiles() { return have_avx2() ? fast_tiles_avx2 : fast_tiles_sse2; }

// A pivot whose column value is "no link" changes nothing in the row.
inline bool fast_no_link(double a, int mode) { return mode == 1 ? a == kInf : a == 0; }

// One pivot's step on four registers of a row: the sum mode keeps the smaller of
// the cell and a + y, the product mode the larger of the cell and a * y.
template <int Mode>
__attribute__((target("avx2"), always_inline)) inline __m256d relax4(__m256d a, __m256d y, __m256d cell) {
    if constexpr (Mode == 1)
        return _mm256_min_pd(_mm256_add_pd(a, y), cell);
    else
        return _mm256_max_pd(_mm256_mul_pd(a, y), cell);
}

// 16 cells of a row through one pivot whose cells are y0..y3.
template <int Mode>
__attribute__((target("avx2"), always_inline)) inline void relax_row16(double* row, __m256d a, __m256d y0,
                                                                      __m256d y1, __m256d y2, __m256d y3) {
    _mm256_storeu_pd(row, relax4<Mode>(a, y0, _mm256_loadu_pd(row)));
    _mm256_storeu_pd(row + 4, relax4<Mode>(a, y1, _mm256_loadu_pd(row + 4)));
    _mm256_storeu_pd(row + 8, relax4<Mode>(a, y2, _mm256_loadu_pd(row + 8)));
    _mm256_storeu_pd(row + 12, relax4<Mode>(a, y3, _mm256_loadu_pd(row + 12)));
}

// 16 columns from j of two rows (p for row0, q for row1) through `count` pivots.
template <int Mode>
__attribute__((target("avx2"), always_inline)) inline void relax_two_rows(__m256d& p0, __m256d& p1, __m256d& p2,
                                                                         __m256d& p3, __m256d& q0, __m256d& q1,
                                                                         __m256d& q2, __m256d& q3,
                                                                         const double* const* pivot, const double* a0,
                                                                         const double* a1, int count, int j) {
    for (int t = 0; t < count; ++t) {
        const __m256d va = _mm256_broadcast_sd(a0 + t), vb = _mm256_broadcast_sd(a1 + t);
        const double* y = pivot[t] + j;
        const __m256d y0 = _mm256_loadu_pd(y), y1 = _mm256_loadu_pd(y + 4);
        const __m256d y2 = _mm256_loadu_pd(y + 8), y3 = _mm256_loadu_pd(y + 12);
        p0 = relax4<Mode>(va, y0, p0);
        p1 = relax4<Mode>(va, y1, p1);
        p2 = relax4<Mode>(va, y2, p2);
        p3 = relax4<Mode>(va, y3, p3);
        q0 = relax4<Mode>(vb, y0, q0);
        q1 = relax4<Mode>(vb, y1, q1);
        q2 = relax4<Mode>(vb, y2, q2);
        q3 = relax4<Mode>(vb, y3, q3);
    }
}

// Two rows at once through the same pivots, each with its own pivot column
// values (a0 for row0, a1 for row1), so every pivot value loaded serves both.
// A row that does not link to pivot t holds its "no link" value there, which
// leaves its cells as they are: the result is that of two fast_tiles calls.
__attribute__((target("avx2"))) void fast_tiles2_avx2(double* row0, double* row1, int b, int e,
                                                       const double* const* pivot, const double* a0,
                                                       const double* a1, int count, int mode) {
    int j = b;
    for (; j + 16 <= e; j += 16) {
        __m256d p0 = _mm256_loadu_pd(row0 + j), p1 = _mm256_loadu_pd(row0 + j + 4);
        __m256d p2 = _mm256_loadu_pd(row0 + j + 8), p3 = _mm256_loadu_pd(row0 + j + 12);
        __m256d q0 = _mm256_loadu_pd(row1 + j), q1 = _mm256_loadu_pd(row1 + j + 4);
        __m256d q2 = _mm256_loadu_pd(row1 + j + 8), q3 = _mm256_loadu_pd(row1 + j + 12);
        if (mode == 1)
            relax_two_rows<1>(p0, p1, p2, p3, q0, q1, q2, q3, pivot, a0, a1, count, j);
        else
            relax_two_rows<2>(p0, p1, p2, p3, q0, q1, q2, q3, pivot, a0, a1, count, j);
        _mm256_storeu_pd(row0 + j, p0);
        _mm256_storeu_pd(row0 + j + 4, p1);
        _mm256_storeu_pd(row0 + j + 8, p2);
        _mm256_storeu_pd(row0 + j + 12, p3);
        _mm256_storeu_pd(row1 + j, q0);
        _mm256_storeu_pd(row1 + j + 4, q1);
        _mm256_storeu_pd(row1 + j + 8, q2);
        _mm256_storeu_pd(row1 + j + 12, q3);
    }
    fast_tiles_scalar(row0, j, e, pivot, a0, count, mode);
    fast_tiles_scalar(row1, j, e, pivot, a1, count, mode);
}

// The block's own rows k0..k1-1 at the columns [b, e) outside the block: for
// each pivot k in turn its row's cells are kept in the copy, then every other row
// of the block takes them with its pivot column value a(i, k) from `col_a`
// (block values a row). The few columns stay in the first-level cache across
// the passes.
inline void own_columns_scalar(double* D, int n, int k0, int k1, int b, int e, double* copies, const double* col_a,
                               int block, int mode) {
    for (int k = k0; k < k1; ++k) {
        const double* pivot = D + static_cast<std::ptrdiff_t>(k) * n;
        double* copy = copies + static_cast<std::ptrdiff_t>(k - k0) * n;
        for (int j = b; j < e; ++j) copy[j] = pivot[j];
        for (int i = k0; i < k1; ++i) {
            const double a = col_a[static_cast<std::size_t>(i - k0) * block + (k - k0)];
            if (i == k || fast_no_link(a, mode)) continue;
            double* row = D + static_cast<std::ptrdiff_t>(i) * n;
            fast_tiles_scalar(row, b, e, &pivot, &a, 1, mode);
        }
    }
}

__attribute__((target("avx2"))) void own_columns_avx2(double* D, int n, int k0, int k1, int b, int e,
                                                       double* copies, const double* col_a, int block, int mode) {
    // Whole groups of 16 columns with the pivot's cells held in registers, the
    // rest through the scalar form (the same operations, so the same bits).
    int j = b;
    for (; j + 16 <= e; j += 16)
        for (int k = k0; k < k1; ++k) {
            const double* pivot = D + static_cast<std::ptrdiff_t>(k) * n + j;
            double* copy = copies + static_cast<std::ptrdiff_t>(k - k0) * n + j;
            const __m256d y0 = _mm256_loadu_pd(pivot), y1 = _mm256_loadu_pd(pivot + 4);
            const __m256d y2 = _mm256_loadu_pd(pivot + 8), y3 = _mm256_loadu_pd(pivot + 12);
            _mm256_storeu_pd(copy, y0);
            _mm256_storeu_pd(copy + 4, y1);
            _mm256_storeu_pd(copy + 8, y2);
            _mm256_storeu_pd(copy + 12, y3);
            const double* a_of = col_a + (k - k0);
            for (int i = k0; i < k1; ++i, a_of += block) {
                const double a = *a_of;
                if (i == k || fast_no_link(a, mode)) continue;
                double* row = D + static_cast<std::ptrdiff_t>(i) * n + j;
                const __m256d va = _mm256_set1_pd(a);
                if (mode == 1)
                    relax_row16<1>(row, va, y0, y1, y2, y3);
                else
                    relax_row16<2>(row, va, y0, y1, y2, y3);
            }
        }
    if (j < e) own_columns_scalar(D, n, k0, k1, j, e, copies, col_a, block, mode);
}

inline void own_columns(bool avx2, double* D, int n, int k0, int k1, int b, int e, double* copies,
                        const double* col_a, int block, int mode) {
    if (avx2)
        own_columns_avx2(D, n, k0, k1, b, e, copies, col_a, block, mode);
    else
        own_columns_scalar(D, n, k0, k1, b, e, copies, col_a, block, mode);
}

// Work sizes of the closure's team: a worker takes at least this many steps
// (i, j, k) of the closure, rows in batches of this many, and the block's own
// rows in runs of this many columns.
constexpr std::int64_t kFloydStepsPerThread = std::int64_t(1) << 22;
constexpr int kFloydRowBatch = 4;
constexpr int kFloydColumnTile = 32;  // a whole number of cache lines
constexpr int kLine = 64 / sizeof(double);
// Matrices from this size on (about 10 ms of closure and more) can be interrupted.
constexpr int kFloydPollFrom = 256;


bool any_above_one(const double* D, std::ptrdiff_t count) {
    for (std::ptrdiff_t q = 0; q < count; ++q)
        if (D[q] > 1.0) return true;
    return false;
}

}  // namespace

void distances_sse2_only(bool on) { g_sse2_only = on; }

namespace {

// The closure's loops with an optional stop flag: when `stop` is given, the
// calling thread polls for a user interrupt once per pivot (plain) or block of
// pivots (the team paths) and, once one is pending, every worker leaves at the
// same point, with *stop set. D then holds a partly closed matrix; the entry
// point puts its saved copy back.
void plain_closure(int n, double* D, int mode, std::atomic<bool>* stop) {
    const CMatrixView<double> d(D, -1.0, n, n, 0, 0);
    for (int k = 0; k < n; ++k) {
        if (stop && platform::interrupt_requested()) {
            stop->store(true, std::memory_order_relaxed);
            return;
        }
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                if (i == j) continue;
                fw_cell(d(i, k), d(k, j), d(i, j), mode);
            }
    }
}

// Called by worker `id` just before the last barrier of a block: the calling
// thread notes a pending interrupt, and after the barrier everyone reads it.
inline void note_interrupt(std::atomic<bool>* stop, int id) {
    if (stop && id == 0 && platform::interrupt_requested()) stop->store(true, std::memory_order_relaxed);
}

inline bool stopped(std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

bool fast_closure(int n, double* D, int mode, int block, std::atomic<bool>* stop) {
    if (!fast_path_applies(n, D, mode)) return false;
    if (block < 1) block = 1;
    if (block > n) block = n;
    const int blocks = (n + block - 1) / block;
    const int threads = threads_for(static_cast<std::int64_t>(n) * n * n, kFloydStepsPerThread);
    // Two sets of pivot-row copies: while the rows of one block take its pivots
    // from one set, the next block fills the other.
    const std::ptrdiff_t copy_set = (static_cast<std::ptrdiff_t>(block) * n + kLine - 1) / kLine * kLine;
    std::vector<double> copy_store, col_a, active_a;
    std::vector<const double*> active;
    std::unique_ptr<std::atomic<int>[]> next_row, next_col, next_ahead, done_ahead;
    std::unique_ptr<std::atomic<bool>[]> ready;
    try {
        copy_store.resize(static_cast<std::size_t>(2 * copy_set + kLine));
        col_a.resize(static_cast<std::size_t>(block) * block);
        active.resize(static_cast<std::size_t>(threads) * block);
        active_a.resize(static_cast<std::size_t>(threads) * 2 * block);
        next_row.reset(new std::atomic<int>[static_cast<std::size_t>(blocks)]);
        next_col.reset(new std::atomic<int>[static_cast<std::size_t>(blocks)]);
        next_ahead.reset(new std::atomic<int>[static_cast<std::size_t>(blocks)]);
        done_ahead.reset(new std::atomic<int>[static_cast<std::size_t>(blocks)]);
        ready.reset(new std::atomic<bool>[static_cast<std::size_t>(blocks)]);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int b = 0; b < blocks; ++b) {
        next_row[b].store(0, std::memory_order_relaxed);
        next_col[b].store(0, std::memory_order_relaxed);
        next_ahead[b].store(0, std::memory_order_relaxed);
        done_ahead[b].store(0, std::memory_order_relaxed);
        ready[b].store(false, std::memory_order_relaxed);
    }
    const bool avx2 = have_avx2();
    const TilesFn tiles = pick_tiles();
    const std::ptrdiff_t stride = n;
    auto row_of = [&](int r) { return D + r * stride; };
    // The copies of the pivot rows lie as D's rows do against cache lines.
    const int line_skew = static_cast<int>(reinterpret_cast<std::uintptr_t>(D) / sizeof(double) % kLine);
    double* const copies = copy_store.data() + (line_skew - static_cast<int>(reinterpret_cast<std::uintptr_t>(
                                                                copy_store.data()) / sizeof(double) % kLine) + kLine) % kLine;
    const int column_tiles = (n + line_skew + kFloydColumnTile - 1) / kFloydColumnTile;
    auto copies_of = [&](int kb) { return copies + (kb & 1) * copy_set; };
    auto first_of = [&](int kb) { return kb * block; };
    auto end_of = [&](int kb) { return std::min(n, (kb + 1) * block); };

    // The block's own rows through its pivots in the plain order, in its own
    // columns (one thread: this fixes the pivot column value of every pass and
    // the copies' own part). Each cell (i, j) of these rows only meets (i, k)
    // and (k, j) as they stand at pass k.
    auto own_block = [&](int kb) {
        const int k0 = first_of(kb), k1 = end_of(kb), width = k1 - k0;
        double* const set = copies_of(kb);
        for (int k = k0; k < k1; ++k) {
            double* copy = set + static_cast<std::ptrdiff_t>(k - k0) * n;
            std::memcpy(copy + k0, row_of(k) + k0, sizeof(double) * width);
            const double* pivot = copy;
            for (int i = k0; i < k1; ++i) {
                double& a = col_a[static_cast<std::size_t>(i - k0) * block + (k - k0)];
                a = row_of(i)[k];
                if (i == k || fast_no_link(a, mode)) continue;
                double* row = row_of(i);
                const double diagonal = row[i];
                tiles(row, k0, k1, &pivot, &a, 1, mode);
                row[i] = diagonal;
            }
        }
    };
    // Then every other column of the block's own rows, in tiles that the
    // workers take as they come free. Tile t covers the columns [c0, c1), cut
    // where D's rows start a cache line, so that no two workers write to one line.
    auto own_rows = [&](int kb) {
        const int k0 = first_of(kb), k1 = end_of(kb);
        double* const set = copies_of(kb);
        for (;;) {
            const int t = next_col[kb].fetch_add(1, std::memory_order_relaxed);
            if (t >= column_tiles) break;
            const int c0 = std::max(0, t * kFloydColumnTile - line_skew);
            const int c1 = std::min(n, (t + 1) * kFloydColumnTile - line_skew);
            if (c0 < k0) own_columns(avx2, D, n, k0, k1, c0, std::min(c1, k0), set, col_a.data(), block, mode);
            if (c1 > k1) own_columns(avx2, D, n, k0, k1, std::max(c0, k1), c1, set, col_a.data(), block, mode);
        }
    };
    // Rows x in [first, last) of a list of rows outside block kb (row_at(x) is
    // the row): first each row's cells in the block's columns, pivot by pivot,
    // which fixes the pivot column value each pass uses; then all its other
    // cells, tile by tile, through the pivots that link. Such rows are
    // independent of each other; two at a time share the loads of the pivot
    // rows where the processor allows.
    auto other_rows = [&](int kb, int first, int last, int id, auto&& row_at) {
        const int k0 = first_of(kb), k1 = end_of(kb);
        const double* const set = copies_of(kb);
        const double** my_active = active.data() + static_cast<std::ptrdiff_t>(id) * block;
        double* my_a = active_a.data() + static_cast<std::ptrdiff_t>(id) * 2 * block;
        for (int x = first; x < last;) {
            const int i0 = row_at(x);
            const bool pair = avx2 && x + 1 < last;
            const int i1 = pair ? row_at(x + 1) : i0;
            double* r0 = row_of(i0);
            double* r1 = row_of(i1);
            int count = 0;
            for (int k = k0; k < k1; ++k) {
                const double* pivot = set + static_cast<std::ptrdiff_t>(k - k0) * n;
                const double a0 = r0[k];
                const bool l0 = !fast_no_link(a0, mode);
                if (l0) tiles(r0, k0, k1, &pivot, &a0, 1, mode);
                bool l1 = false;
                double a1 = a0;
                if (pair) {
                    a1 = r1[k];
                    l1 = !fast_no_link(a1, mode);
                    if (l1) tiles(r1, k0, k1, &pivot, &a1, 1, mode);
                }
                if (!l0 && !l1) continue;
                my_active[count] = pivot;
                my_a[count] = l0 ? a0 : r0[k];
                my_a[block + count] = l1 ? a1 : r1[k];
                ++count;
            }
            if (count > 0) {
                const double d0 = r0[i0], d1 = r1[i1];
                if (pair) {
                    fast_tiles2_avx2(r0, r1, 0, k0, my_active, my_a, my_a + block, count, mode);
                    fast_tiles2_avx2(r0, r1, k1, n, my_active, my_a, my_a + block, count, mode);
                } else {
                    tiles(r0, 0, k0, my_active, my_a, count, mode);
                    tiles(r0, k1, n, my_active, my_a, count, mode);
                }
                r0[i0] = d0;
                r1[i1] = d1;
            }
            x += pair ? 2 : 1;
        }
    };

    run_team(threads, [&](int id, int team, CTeamBarrier& barrier) {
        std::int64_t lo, hi;
        team_share(n, id, team, lo, hi);
        if (mode == 1)  // "no link" held as +infinity while the closure runs
            for (std::int64_t i = lo; i < hi; ++i) {
                double* row = row_of(static_cast<int>(i));
                for (int j = 0; j < n; ++j)
                    if (row[j] == 0 && j != i) row[j] = kInf;
            }
        barrier.wait();
        if (id == 0) own_block(0);
        barrier.wait();
        own_rows(0);
        barrier.wait();
        // Block kb's other rows take its pivots with the next block's rows
        // first: once those are through, the next block's own rows go ahead
        // (its own columns on the thread that finished them, then its other
        // columns on every worker that runs out of rows), while the rest of
        // block kb's rows are still being updated. One barrier a block.
        for (int kb = 0; kb < blocks; ++kb) {
            const int k0 = first_of(kb), k1 = end_of(kb);
            const bool has_next = kb + 1 < blocks;
            const int k2 = has_next ? end_of(kb + 1) : k1;
            const int ahead = k2 - k1;
            for (;;) {
                const int first = next_ahead[kb].fetch_add(kFloydRowBatch, std::memory_order_relaxed);
                if (first >= ahead) break;
                const int last = std::min(ahead, first + kFloydRowBatch);
                other_rows(kb, first, last, id, [k1](int x) { return k1 + x; });
                if (done_ahead[kb].fetch_add(last - first, std::memory_order_acq_rel) + (last - first) == ahead) {
                    own_block(kb + 1);
                    ready[kb + 1].store(true, std::memory_order_release);
                }
            }
            const int skip = k2 - k0;  // the block's rows and the next block's
            const int rest = n - skip;
            for (;;) {
                const int first = next_row[kb].fetch_add(kFloydRowBatch, std::memory_order_relaxed);
                if (first >= rest) break;
                const int last = std::min(rest, first + kFloydRowBatch);
                other_rows(kb, first, last, id, [k0, skip](int x) { return x < k0 ? x : x + skip; });
            }
            if (has_next) {
                for (int spin = 0; !ready[kb + 1].load(std::memory_order_acquire); ++spin) {
                    if (spin < 4000)
                        _mm_pause();
                    else
                        std::this_thread::yield();  // on a busy machine the thread it waits for needs a core
                }
                own_rows(kb + 1);
            }
            note_interrupt(stop, id);
            barrier.wait();
            if (stopped(stop)) break;
        }
        if (mode == 1)
            for (std::int64_t i = lo; i < hi; ++i) {
                double* row = row_of(static_cast<int>(i));
                for (int j = 0; j < n; ++j)
                    if (row[j] == kInf) row[j] = 0.0;
            }
    });
    return true;
}

bool blocked_closure(int n, double* D, int mode, int block, std::atomic<bool>* stop) {
    if (block < 1) block = 1;
    if (block > n) block = n;
    const int blocks = (n + block - 1) / block;
    const int threads = threads_for(static_cast<std::int64_t>(n) * n * n, kFloydStepsPerThread);
    const std::ptrdiff_t stride = n;
    std::vector<double> before, after;
    std::vector<char> before_finite, after_finite;
    std::unique_ptr<std::atomic<int>[]> next_row;
    try {
        before.resize(static_cast<std::size_t>(block) * n);
        after.resize(static_cast<std::size_t>(block) * n);
        before_finite.resize(block);
        after_finite.resize(block);
        next_row.reset(new std::atomic<int>[static_cast<std::size_t>(blocks)]);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int b = 0; b < blocks; ++b) next_row[b].store(0, std::memory_order_relaxed);
    const SpanFn span = pick_span();
    auto row_of = [&](int r) { return D + r * stride; };

    run_team(threads, [&](int id, int, CTeamBarrier& barrier) {
        for (int k0 = 0, kb = 0; k0 < n; k0 += block, ++kb) {
            const int width = std::min(block, n - k0);
            const int k1 = k0 + width;
            // The block's own rows through the block's pivots, in the plain order
            // (one thread: on these matrices a row's pivot column value may change
            // within its own pass).
            if (id == 0)
                for (int k = k0; k < k1; ++k) {
                    double* pivot = row_of(k);
                    double* b = before.data() + static_cast<std::ptrdiff_t>(k - k0) * n;
                    double* a = after.data() + static_cast<std::ptrdiff_t>(k - k0) * n;
                    for (int i = k0; i < k1; ++i) {
                        if (i == k) {
                            std::memcpy(b, pivot, sizeof(double) * n);
                            before_finite[k - k0] = all_finite(b, n);
                            fw_row(span, pivot, pivot, before_finite[k - k0] != 0, n, k, k, mode);
                            std::memcpy(a, pivot, sizeof(double) * n);
                            after_finite[k - k0] = all_finite(a, n);
                        } else {
                            fw_row(span, row_of(i), pivot, false, n, i, k, mode);
                        }
                    }
                }
            barrier.wait();
            // Every other row takes the block's pivots in turn, each row on its
            // own, the rows handed out in small batches.
            const int others = n - width;
            for (;;) {
                const int first = next_row[kb].fetch_add(kFloydRowBatch, std::memory_order_relaxed);
                if (first >= others) break;
                const int last = std::min(others, first + kFloydRowBatch);
                for (int x = first; x < last; ++x) {
                    const int i = x < k0 ? x : x + width;
                    const bool above = i < k0;
                    const std::vector<double>& copies = above ? before : after;
                    const std::vector<char>& finite = above ? before_finite : after_finite;
                    double* row = row_of(i);
                    for (int k = k0; k < k1; ++k)
                        fw_row(span, row, copies.data() + static_cast<std::ptrdiff_t>(k - k0) * n,
                               finite[k - k0] != 0, n, i, k, mode);
                }
            }
            note_interrupt(stop, id);
            barrier.wait();
            if (stopped(stop)) break;
        }
    });
    return true;
}

}  // namespace

void floyd_warshall_plain(int n, double* D, int mode) { plain_closure(n, D, mode, nullptr); }

bool floyd_warshall_blocked(int n, double* D, int mode, int block) {
    return blocked_closure(n, D, mode, block, nullptr);
}

bool floyd_warshall_fast(int n, double* D, int mode, int block) { return fast_closure(n, D, mode, block, nullptr); }

}  // namespace lorv

extern "C" LORV_EXPORT int eudist_int(int layers, int rows, int cols, int missing, int* reference, int* stack,
                                      double* result, int skip_missing) {
    return lorv::eudist_entry<int>(layers, rows, cols, missing, reference, stack, result, skip_missing);
}

extern "C" LORV_EXPORT int eudist_dbl(int layers, int rows, int cols, double missing, double* reference,
                                      double* stack, double* result, int skip_missing) {
    return lorv::eudist_entry<double>(layers, rows, cols, missing, reference, stack, result, skip_missing);
}

extern "C" LORV_EXPORT int floyd_warshall(int n, double* D, int mode) {
    using namespace lorv;
    try {
        log_entering(kFloydName);
        if (n <= 1) return log_returned(kFloydName, kFloydBadN);
        if (!D) return log_returned(kFloydName, kFloydNullD);
        if (mode != 0 && mode != 1) return log_returned(kFloydName, kFloydBadMode);
        if (mode == 0 && any_above_one(D, static_cast<std::ptrdiff_t>(n) * n)) return kFloydAboveOne;
        platform::clear_interrupt();
        // A closure long enough to be worth stopping keeps a copy of D, so that
        // an interrupted call leaves D as it was; without room for the copy it
        // runs to the end.
        std::unique_ptr<double[]> saved;
        const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
        if (n >= kFloydPollFrom) {
            saved.reset(new (std::nothrow) double[cells]);
            if (saved) std::memcpy(saved.get(), D, cells * sizeof(double));
        }
        std::atomic<bool> stop_flag{false};
        std::atomic<bool>* const stop = saved ? &stop_flag : nullptr;
        // Ordinary matrices take the fast path; anything else (negative values,
        // a non-zero diagonal in mode 1, infinities, NaN, extreme weights) the
        // general blocked loop; the plain loop only when no scratch rows are to be had.
        if (!fast_closure(n, D, mode, kFastBlock, stop) && !blocked_closure(n, D, mode, 32, stop))
            plain_closure(n, D, mode, stop);
        if (stopped(stop)) {
            std::memcpy(D, saved.get(), cells * sizeof(double));
            return log_returned(kFloydName, platform::kInterruptedCode);
        }
        return 1;
    } catch (...) {
        return kFloydFailure;
    }
}

LORV_R_TWIN(eudist_int, int, int, int, int, int*, int*, double*, int)
LORV_R_TWIN(eudist_dbl, int, int, int, double, double*, double*, double*, int)
LORV_R_TWIN(floyd_warshall, int, double*, int)
