/*
 * Checks a normal density, the masked rescaling built on it, and the argument checks of
 * interpolate. The rescaling overwrites the values with the density of offset - v / scale, then
 * divides by the sum of the weights inside the mask: cell by cell in the matrix form, as one total
 * in the scalar form. Success is 1, except that interpolate answers a valid call with -180.
 * Captured log lines show which steps ran and which calls were turned down.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "algorithms/density.h"
#include "tests/cpp/algorithms2/call_log_capture.h"

namespace {

using V = std::vector<double>;
using Lines = std::vector<std::string>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The arguments are mean, sd, count, values and missing marker, and the densities replace the
// values in place. At x = 0 the result is 1 / sqrt(2 * 3.1415) = 0.3989481.
TEST(Zdensity, UsesTheFourDecimalPi) {
    V v = {0, -9999, 1, 2.5};
    lorv_test::CallLogCapture log;
    EXPECT_EQ(zdensity(0, 1, 4, v.data(), -9999), 1);
    EXPECT_NEAR(v[0], 0.3989481, 1e-7);
    // The two constants differ by about 5.8e-6, so the 1e-7 tolerance above can tell them apart.
    EXPECT_GT(std::fabs(v[0] - 0.3989422804), 5e-6);  // not the density with the full pi
    EXPECT_EQ(v[1], -9999);                            // missing stays
    EXPECT_NEAR(v[2], 0.2419743, 1e-7);
    EXPECT_NEAR(v[3], 0.0175286, 1e-7);
    // A successful call logs only its entry; the line with the code appears for failures.
    EXPECT_EQ(log.messages(), Lines({"Entering zdensity"}));

    // Mean and sd enter as given; sd < 0 flips the sign, sd = 0 gives NaN.
    V w = {3, 3, 3};
    // The value equals the mean, so the exponential is 1 and only 1 / (sd * sqrt(2 * 3.1415))
    // remains. The NaN marker matches no cell, so nothing is skipped.
    EXPECT_EQ(zdensity(3, 2, 1, w.data(), kNaN), 1);
    EXPECT_NEAR(w[0], 0.3989481 / 2, 1e-7);
    EXPECT_EQ(zdensity(3, -2, 1, w.data() + 1, kNaN), 1);
    EXPECT_NEAR(w[1], -0.3989481 / 2, 1e-7);
    // (3 - 3) / 0 is NaN, and it carries through to the result.
    EXPECT_EQ(zdensity(3, 0, 1, w.data() + 2, kNaN), 1);
    EXPECT_TRUE(std::isnan(w[2]));
}

TEST(Zdensity, Codes) {
    V v = {1};
    {
        lorv_test::CallLogCapture log;
        EXPECT_EQ(zdensity(0, 1, 0, v.data(), -1), -401);
        EXPECT_EQ(zdensity(0, 1, 1, nullptr, -1), -402);
        EXPECT_EQ(log.messages(), Lines({"Entering zdensity", "zdensity returned with code: -401",
                                         "Entering zdensity", "zdensity returned with code: -402"}));
    }
    EXPECT_EQ(v[0], 1);
    int code = 0, n = 1;
    double mean = 1, sd = 1, missing = -1;
    // The R form takes pointers throughout and puts the code in its first argument. Value and mean
    // are both 1, which gives the peak density.
    EXPECT_EQ(R_zdensity(&code, &mean, &sd, &n, v.data(), &missing), 1);
    EXPECT_EQ(code, 1);
    EXPECT_NEAR(v[0], 0.3989481, 1e-7);
}

// Buffers for one rescale call. The mask comes last in the initialiser although the functions take
// it before the result.
struct Rescale {
    V values, weights, result;
    std::vector<int> mask;
};

// 0 - 0.5 / 1 = -0.5 has density 0.3520705; divided by the weight 2 that gives 0.1760352.
TEST(ConnectRescale, OneCell) {
    for (bool matrix : {true, false}) {
        Rescale t{{0.5}, {2}, {-1}, {1}};
        lorv_test::CallLogCapture log;
        const int code = matrix ? connect_rescale_matrix(1, 0, 1, 1, -9999, t.values.data(), t.weights.data(),
                                                         t.mask.data(), t.result.data())
                                : connect_rescale_scalar(1, 0, 1, 1, -9999, t.values.data(), t.weights.data(),
                                                         t.mask.data(), t.result.data());
        EXPECT_EQ(code, 1);
        EXPECT_NEAR(t.values[0], 0.3520705, 1e-7);
        EXPECT_NEAR(t.result[0], 0.1760352, 1e-7);
        EXPECT_EQ(log.messages(), Lines({matrix ? "Entering connect_rescale_matrix" : "Entering connect_rescale_scalar",
                                         "Entering zdensity"}));
    }
}

TEST(ConnectRescale, ZerosMaskAndWeights) {
    // Row-major 2 x 3: a 0 inside the mask becomes missing but adds its weight;
    // cells outside the mask (mask == -9999) add nothing; scale and offset enter as
    // offset - v / scale.
    const double miss = -9999;
    const V values = {0, 2, 4, 6, 8, 1};
    // The two weights of 5 sit outside the mask; if they were counted, the sum would be 15 instead
    // of 5.
    const V weights = {1, 1, 2, 5, 5, 1};
    const std::vector<int> mask = {1, 0, 3, -9999, -9999, 7};
    const double wsum = 1 + 1 + 2 + 1;
    // Uses the same short pi as zdensity; the full pi would fail the EXPECT_DOUBLE_EQ checks
    // below.
    auto density = [](double x) { return std::exp(-(x * x) / 2.0) / std::sqrt(2 * 3.1415); };
    // With scale 2 and offset 1, the values 2, 4 and 1 become 0, -1 and 0.5 before the density is
    // taken.
    const V dens = {miss, density(1 - 2 / 2.0), density(1 - 4 / 2.0), miss, miss, density(1 - 1 / 2.0)};

    Rescale m{values, weights, V(6, -1), mask};
    ASSERT_EQ(connect_rescale_matrix(2, 1, 2, 3, miss, m.values.data(), m.weights.data(), m.mask.data(),
                                     m.result.data()),
              1);
    for (int q = 0; q < 6; ++q) {
        EXPECT_DOUBLE_EQ(m.values[q], dens[q]) << q;
        // A missing cell gives 0 in the result, while the values buffer keeps the marker.
        EXPECT_DOUBLE_EQ(m.result[q], dens[q] == miss ? 0.0 : dens[q] / wsum) << q;
    }
    Rescale s{values, weights, V(1, -1), mask};
    ASSERT_EQ(connect_rescale_scalar(2, 1, 2, 3, miss, s.values.data(), s.weights.data(), s.mask.data(),
                                     s.result.data()),
              1);
    // The densities are added unweighted; the weights enter only through the divisor.
    EXPECT_DOUBLE_EQ(s.result[0], (dens[1] + dens[2] + dens[5]) / wsum);
    EXPECT_EQ(s.values, m.values);

    // Missing everywhere in the mask: matrix results 0, the scalar 0 / 0.
    Rescale all_out{values, weights, V(6, -1), std::vector<int>(6, -9999)};
    ASSERT_EQ(connect_rescale_matrix(2, 1, 2, 3, miss, all_out.values.data(), all_out.weights.data(),
                                     all_out.mask.data(), all_out.result.data()),
              1);
    EXPECT_EQ(all_out.values, V(6, miss));
    EXPECT_EQ(all_out.result, V(6, 0.0));
    Rescale all_out_s{values, weights, V(1, -1), std::vector<int>(6, -9999)};
    ASSERT_EQ(connect_rescale_scalar(2, 1, 2, 3, miss, all_out_s.values.data(), all_out_s.weights.data(),
                                     all_out_s.mask.data(), all_out_s.result.data()),
              1);
    // No density and no weight is added, so the scalar divides 0 by 0, where the matrix form
    // writes 0.
    EXPECT_TRUE(std::isnan(all_out_s.result[0]));

    // Weights that cancel to 0 inside the mask: matrix 0 everywhere.
    Rescale cancel{{0.5, 0.5}, {1, -1}, {-1, -1}, {1, 1}};
    ASSERT_EQ(connect_rescale_matrix(1, 0, 1, 2, miss, cancel.values.data(), cancel.weights.data(),
                                     cancel.mask.data(), cancel.result.data()),
              1);
    EXPECT_EQ(cancel.result, V({0.0, 0.0}));
}

// The mask holds ints but the missing value is a double, so it is truncated toward zero before the
// comparison. NaN and values beyond the int range give INT_MIN.
TEST(ConnectRescale, MaskMarkerIsTheTruncatedMissingValue) {
    struct M {
        double missing;
        int marker;
    };
    for (const M& m : std::vector<M>{{-9999.0, -9999}, {-1.5, -1}, {1.9, 1}, {-0.5, 0}, {2147483647.5, INT_MAX},
                                     {-2147483648.7, INT_MIN}, {kNaN, INT_MIN}, {1e300, INT_MIN},
                                     {-1e300, INT_MIN}})
        EXPECT_EQ(lorv::mask_marker(m.missing), m.marker) << m.missing;

    // -1.5 masks out the cells holding -1.
    Rescale t{{0.5, 0.5}, {1, 1}, {-7, -7}, {-1, -2}};
    ASSERT_EQ(connect_rescale_matrix(1, 0, 1, 2, -1.5, t.values.data(), t.weights.data(), t.mask.data(),
                                     t.result.data()),
              1);
    // The excluded cell receives the missing value itself, -1.5, not the truncated marker -1.
    EXPECT_EQ(t.values[0], -1.5);
    EXPECT_NEAR(t.values[1], 0.3520705, 1e-7);
    EXPECT_EQ(t.result[0], 0.0);
    // Only the second cell's weight of 1 counts, so its result equals its density.
    EXPECT_NEAR(t.result[1], 0.3520705, 1e-7);
}

// Arguments are checked in a fixed order and the first bad one decides the code, as the last row
// with several bad arguments shows. A scale of -0.0 counts as zero.
TEST(ConnectRescale, ArgumentCodesTouchNoBuffer) {
    struct Bad {
        int rows, cols;
        double scale;
        int null_index;  // 0 none, 1 values, 2 weights, 3 mask, 4 result
        int offset;      // code = base - offset
    };
    const std::vector<Bad> bad = {{0, 1, 1, 0, 1}, {1, 0, 1, 0, 2}, {1, 1, 0, 0, 3}, {1, 1, -0.0, 0, 3},
                                  {1, 1, 1, 1, 4}, {1, 1, 1, 2, 5}, {1, 1, 1, 3, 6},  {1, 1, 1, 4, 7},
                                  {-1, -1, 0, 1, 1}};
    for (bool matrix : {true, false}) {
        const char* name = matrix ? "connect_rescale_matrix" : "connect_rescale_scalar";
        // A bad row count gives -321 or -301, and a null result gives -327 or -307.
        const int base = matrix ? -320 : -300;
        for (const Bad& b : bad) {
            Rescale t{{0.5}, {2}, {-7}, {1}};
            lorv_test::CallLogCapture log;
            // Swaps in a null pointer for the one buffer under test; the generic parameter serves
            // both the double and the int buffers.
            auto pick = [&](int which, auto* p) { return b.null_index == which ? nullptr : p; };
            const int code = (matrix ? connect_rescale_matrix : connect_rescale_scalar)(
                b.scale, 0, b.rows, b.cols, -9999, pick(1, t.values.data()), pick(2, t.weights.data()),
                pick(3, t.mask.data()), pick(4, t.result.data()));
            EXPECT_EQ(code, base - b.offset);
            EXPECT_EQ(t.values, V({0.5}));
            EXPECT_EQ(t.result, V({-7}));
            EXPECT_EQ(log.messages(), Lines({std::string("Entering ") + name,
                                             std::string(name) + " returned with code: " + std::to_string(code)}));
        }
    }
    // A NaN scale passes the test: every value in the mask turns NaN.
    Rescale t{{0.5}, {2}, {-7}, {1}};
    // NaN == 0 is false, so the zero-scale check lets it through and offset - v / NaN is NaN.
    EXPECT_EQ(connect_rescale_matrix(kNaN, 0, 1, 1, -9999, t.values.data(), t.weights.data(), t.mask.data(),
                                     t.result.data()),
              1);
    EXPECT_TRUE(std::isnan(t.values[0]));
}

// The last argument limits how many cells go to one zdensity call. The missing value is 0 here, so
// cell 3 is masked out by its 0 and cell 2 is missing by its value.
TEST(ConnectRescale, DensityStepInRunsGivesTheSameValues) {
    const V values = {0.1, 0.2, 0, 0.4, 0.5};
    const V weights = {1, 2, 3, 4, 5};
    const std::vector<int> mask = {1, 1, 1, 0, 1};
    Rescale whole{values, weights, V(5), mask}, runs{values, weights, V(5), mask};
    ASSERT_EQ(lorv::connect_rescale(true, 3, 1, 1, 5, 0, whole.values.data(), whole.weights.data(),
                                    whole.mask.data(), whole.result.data(), INT_MAX),
              1);
    // Opened after the first call, so only the run-wise one is recorded: 5 cells in runs of 2, 2
    // and 1 make three zdensity entries.
    lorv_test::CallLogCapture log;
    ASSERT_EQ(lorv::connect_rescale(true, 3, 1, 1, 5, 0, runs.values.data(), runs.weights.data(), runs.mask.data(),
                                    runs.result.data(), 2),
              1);
    EXPECT_EQ(runs.values, whole.values);
    EXPECT_EQ(runs.result, whole.result);
    EXPECT_EQ(log.messages(), Lines({"Entering connect_rescale_matrix", "Entering zdensity", "Entering zdensity",
                                     "Entering zdensity"}));
}

// Null pointers 1 to 4 give -181 to -184, and counts below 1 give -185 to -190 by position.
TEST(Interpolate, ValidatesAndReturnsItsBase) {
    double b[5] = {1, 2, 3, 4, 5};
    struct Call {
        int null_arg;            // 1..4, or 0
        int counts[6];
        int code;
    };
    // The row with a null fourth pointer and six zero counts gives -184, so pointers are checked
    // before counts. In the last row two counts are bad and the earlier one decides: -186.
    const std::vector<Call> calls = {
        {0, {1, 1, 1, 1, 1, 1}, -180}, {1, {1, 1, 1, 1, 1, 1}, -181}, {2, {1, 1, 1, 1, 1, 1}, -182},
        {3, {1, 1, 1, 1, 1, 1}, -183}, {4, {0, 0, 0, 0, 0, 0}, -184}, {0, {0, 1, 1, 1, 1, 1}, -185},
        {0, {1, -1, 1, 1, 1, 1}, -186}, {0, {1, 1, 0, 1, 1, 1}, -187}, {0, {1, 1, 1, 0, 1, 1}, -188},
        {0, {1, 1, 1, 1, 0, 1}, -189}, {0, {1, 1, 1, 1, 1, 0}, -190}, {0, {1, 0, 1, 1, 1, 0}, -186},
    };
    for (const Call& c : calls) {
        lorv_test::CallLogCapture log;
        double* p[4] = {&b[0], &b[1], &b[2], &b[3]};
        if (c.null_arg) p[c.null_arg - 1] = nullptr;
        EXPECT_EQ(interpolate(p[0], p[1], p[2], p[3], c.counts[0], c.counts[1], c.counts[2], c.counts[3],
                              c.counts[4], c.counts[5], nullptr),
                  c.code);
        Lines expected = {"Entering interpolate"};
        // -180 is the answer to valid arguments, so it leaves no return line in the log.
        if (c.code != -180) expected.push_back("interpolate returned with code: " + std::to_string(c.code));
        EXPECT_EQ(log.messages(), expected);
        // The buffer stays unchanged even after the valid call.
        EXPECT_EQ(V(b, b + 5), V({1, 2, 3, 4, 5}));
    }
}

}  // namespace
