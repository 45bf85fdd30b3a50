// The cell conversions of the grid reads and writes (R's buffers to and from the
// packets' cells) and the service's missing-value translation, cut into runs on
// worker threads: every thread count gives the per-cell loop's bits.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "grd_svr/service/GSvrCellsParallel.h"
#include "host/cell_convert.h"
#include "tests/cpp/algorithms/thread_setting.h"

namespace {

// Compares bytes because == would fail on equal NaNs and would accept 0.0 for -0.0. The size test
// comes first, so memcmp never reads past the shorter vector.
template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Doubles with what the conversions are sensitive to: NaN, infinities, signed
// zeros, values past the float range and just inside it, past the int range,
// halfway cases, and the markers.
std::vector<double> awkward_doubles(std::mt19937_64& rng, std::size_t n) {
    // FLT_MAX * (1 + 1e-9) lies above FLT_MAX, but its nearest float is still FLT_MAX, while 1e39
    // is too large for that. 1 + 2^-24 lies exactly halfway between 1 and the next float.
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL, 0.0, -0.0,
                               1e39, -1e39, static_cast<double>(FLT_MAX) * (1 + 1e-9), -static_cast<double>(FLT_MAX),
                               2147483648.0, -2147483649.0, 2.5, -9999.0, 1.0 + std::ldexp(1.0, -24)};
    // The range reaches past the int limits of about 2.147e9, so ordinary draws also test
    // out-of-range truncation.
    std::uniform_real_distribution<double> u(-3e9, 3e9);
    std::vector<double> v(n);
    for (double& x : v) x = rng() % 5 == 0 ? specials[rng() % (sizeof specials / sizeof *specials)] : u(rng);
    return v;
}

// Builds the expected cells with plain loops or the serial TranslateCells, then repeats the
// library calls under each thread setting and compares bits.
TEST(CellConversions, SameBitsForEveryThreadCount) {
    std::mt19937_64 rng(12);
    struct Size {
        std::size_t n;
        bool any_size;
    };
    for (const Size size : {Size{1, true}, Size{17, true}, Size{100003, true}, Size{4500001, false}}) {
        const std::vector<double> d = awkward_doubles(rng, size.n);
        std::vector<float> f(size.n);
        std::vector<int> i(size.n);
        for (std::size_t k = 0; k < size.n; ++k) {
            // The float input comes from the awkward doubles, so widening and truncation meet
            // special values too.
            f[k] = lorv::to_float(d[k]);
            i[k] = static_cast<int>(rng());
        }
        // The per-cell forms.
        std::vector<float> want_f(size.n);
        std::vector<double> want_df(size.n), want_di(size.n);
        std::vector<int> want_if(size.n);
        for (std::size_t k = 0; k < size.n; ++k) {
            want_f[k] = lorv::to_float(d[k]);
            want_df[k] = f[k];
            want_di[k] = i[k];
            want_if[k] = lorv::trunc_to_int(f[k]);
        }
        // TranslateCells works in place, so the expected result starts as a copy and f stays
        // usable as input.
        std::vector<float> want_tf = f;
        grd_svr::TranslateCells(want_tf.data(), size.n, lorv::to_float(-9999.0), -FLT_MAX);
        std::vector<int> want_ti = i;
        // Random ints hardly ever equal -9999, so the marker is planted in cells 0, 3, 6 and so
        // on.
        for (std::size_t k = 0; k < size.n; k += 3) want_ti[k] = -9999;
        // Saved before the translation below overwrites want_ti; the parallel runs start from this
        // copy.
        std::vector<int> start_ti = want_ti;
        grd_svr::TranslateCells(want_ti.data(), size.n, -9999, INT_MIN + 1);
        for (int threads : lorv_test::kThreadCounts) {
            lorv_test::ScopedThreads setting(threads, size.any_size);
            // The filler 7 makes a cell that no run wrote show up as a difference.
            std::vector<float> got_f(size.n, 7.0f);
            std::vector<double> got_df(size.n, 7.0), got_di(size.n, 7.0);
            std::vector<int> got_if(size.n, 7);
            lorv::convert_cells(got_f.data(), d.data(), size.n);
            lorv::convert_cells(got_df.data(), f.data(), size.n);
            lorv::convert_cells(got_di.data(), i.data(), size.n);
            lorv::convert_cells(got_if.data(), f.data(), size.n);
            EXPECT_TRUE(same_bits(got_f, want_f)) << size.n << " threads " << threads;
            EXPECT_TRUE(same_bits(got_df, want_df)) << size.n << " threads " << threads;
            EXPECT_TRUE(same_bits(got_di, want_di)) << size.n << " threads " << threads;
            EXPECT_TRUE(same_bits(got_if, want_if)) << size.n << " threads " << threads;
            std::vector<float> got_tf = f;
            grd_svr::TranslateCellsInParallel(got_tf.data(), size.n, lorv::to_float(-9999.0), -FLT_MAX);
            EXPECT_TRUE(same_bits(got_tf, want_tf)) << size.n << " threads " << threads;
            // A fresh copy for each thread count, since the previous one has already had its
            // markers replaced.
            std::vector<int> got_ti = start_ti;
            grd_svr::TranslateCellsInParallel(got_ti.data(), size.n, -9999, INT_MIN + 1);
            EXPECT_TRUE(same_bits(got_ti, want_ti)) << size.n << " threads " << threads;
        }
    }
}

}  // namespace
