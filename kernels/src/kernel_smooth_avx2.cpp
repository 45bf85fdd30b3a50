// AVX2 runs of the whole-matrix smoothing (see smooth.h), chosen at run time:
// the library itself is built for baseline x86-64. Sixteen result rows go
// through the taps together, their sums held in eight registers; a remainder
// of four to fifteen rows goes four at a time. No fused multiply-add: the
// target enables AVX2 only, and even where the compiler is told to use FMA
// (a -march of the user's) each product is kept apart from its sum.
#include "smooth.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>

namespace vorkel {

namespace {

#define VORKEL_AVX2 __attribute__((target("avx2")))

// The product as a value of its own: the empty asm hides where it came from,
// so no compiler can fuse the multiplication with the addition that follows
// into one rounding. (The masked products are kept apart by their AND.)
VORKEL_AVX2 inline __m256d rounded(__m256d p) {
  __asm__("" : "+x"(p));
  return p;
}

// NV vectors of four rows. Finite: products from the zeroed cells, unmasked.
template <int NV, bool Finite>
VORKEL_AVX2 inline void run_block(const RunSource& src, const Tap* taps, std::size_t n_taps,
                                  double* out) {
  __m256d wsum[NV], psum[NV];
  VORKEL_UNROLL
  for (int v = 0; v < NV; ++v) wsum[v] = psum[v] = _mm256_setzero_pd();
  for (std::size_t t = 0; t < n_taps; ++t) {
    const __m256d wv = _mm256_set1_pd(taps[t].weight);
    const std::uint64_t* keep = src.keep + taps[t].ring_offset;
    const double* cells = Finite ? src.zeroed + taps[t].ring_offset : src.x + taps[t].x_offset;
    VORKEL_UNROLL
    for (int v = 0; v < NV; ++v) {
      const __m256d k = _mm256_loadu_pd(reinterpret_cast<const double*>(keep + 4 * v));
      __m256d p = _mm256_mul_pd(wv, _mm256_loadu_pd(cells + 4 * v));
      p = Finite ? rounded(p) : _mm256_and_pd(p, k);
      psum[v] = _mm256_add_pd(psum[v], p);
      wsum[v] = _mm256_add_pd(wsum[v], _mm256_and_pd(wv, k));
    }
  }
  VORKEL_UNROLL
  for (int v = 0; v < NV; ++v) _mm256_storeu_pd(out + 4 * v, _mm256_div_pd(psum[v], wsum[v]));
}

template <bool Finite>
VORKEL_AVX2 std::ptrdiff_t run_means(const RunSource& src, const Tap* taps, std::size_t n_taps,
                                     std::ptrdiff_t n, double* out) {
  std::ptrdiff_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const RunSource at{src.x + i, src.keep + i, src.zeroed + i};
    run_block<4, Finite>(at, taps, n_taps, out + i);
  }
  for (; i + 4 <= n; i += 4) {
    const RunSource at{src.x + i, src.keep + i, src.zeroed + i};
    run_block<1, Finite>(at, taps, n_taps, out + i);
  }
  return i;
}

}  // namespace

std::ptrdiff_t run_means_avx2(const RunSource& src, const Tap* taps, std::size_t n_taps,
                              bool finite, std::ptrdiff_t n, double* out) {
  return finite ? run_means<true>(src, taps, n_taps, n, out)
                : run_means<false>(src, taps, n_taps, n, out);
}

}  // namespace vorkel

#else

namespace vorkel {
// Never called where the processor check cannot pass.
std::ptrdiff_t run_means_avx2(const RunSource&, const Tap*, std::size_t, bool, std::ptrdiff_t,
                              double*) {
  return 0;
}
}  // namespace vorkel

#endif
