#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "algorithms/distances.h"
#include "tests/cpp/algorithms/thread_setting.h"
#include "tests/cpp/algorithms2/call_log_capture.h"

namespace {

using V = std::vector<double>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

bool same_bits(const V& a, const V& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

// The bit-for-bit comparisons run twice: with the best vector instructions the
// processor has, and restricted to SSE2 as on a processor without AVX2.
class VectorForms : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { lorv::distances_sse2_only(GetParam()); }
    void TearDown() override { lorv::distances_sse2_only(false); }
};
INSTANTIATE_TEST_SUITE_P(Distances, VectorForms, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Sse2Only" : "Best"; });

// ---- eudist ------------------------------------------------------------------

TEST(Eudist, DefinedCases) {
    V ref = {0, 0}, stack = {3, 4}, out = {-1};
    EXPECT_EQ(eudist_dbl(2, 1, 1, -9, ref.data(), stack.data(), out.data(), 0), 1);
    EXPECT_EQ(out[0], 5.0);

    V stack_missing = {3, -9};
    EXPECT_EQ(eudist_dbl(2, 1, 1, -9, ref.data(), stack_missing.data(), out.data(), 1), 1);
    EXPECT_EQ(out[0], 3.0);
    EXPECT_EQ(eudist_dbl(2, 1, 1, -9, ref.data(), stack_missing.data(), out.data(), 0), 1);
    EXPECT_EQ(out[0], std::sqrt(9.0 + 81.0));

    // A missing reference value drops the layer for every cell; all layers
    // dropped gives 0.
    V ref_missing = {-9, 0}, all_missing = {5, -9};
    EXPECT_EQ(eudist_dbl(2, 1, 1, -9, ref_missing.data(), all_missing.data(), out.data(), 1), 1);
    EXPECT_EQ(out[0], 0.0);

    // A NaN is never missing.
    V stack_nan = {3, kNaN};
    EXPECT_EQ(eudist_dbl(2, 1, 1, kNaN, ref.data(), stack_nan.data(), out.data(), 1), 1);
    EXPECT_TRUE(std::isnan(out[0]));

    std::vector<int> iref = {1}, istack = {4};
    EXPECT_EQ(eudist_int(1, 1, 1, -1, iref.data(), istack.data(), out.data(), 0), 1);
    EXPECT_EQ(out[0], 3.0);
    // Converted to double before subtracting: no int overflow.
    std::vector<int> big_ref = {2147483647}, big_stack = {-2147483647};
    EXPECT_EQ(eudist_int(1, 1, 1, 0, big_ref.data(), big_stack.data(), out.data(), 0), 1);
    EXPECT_EQ(out[0], 4294967294.0);
}

template <typename T>
V eudist_reference(int layers, int rows, int cols, T missing, const std::vector<T>& ref, const std::vector<T>& st,
                   bool skip) {
    V out(static_cast<size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            double sum = 0.0;
            for (int k = 0; k < layers; ++k) {
                const T v = st[(static_cast<size_t>(k) * rows + r) * cols + c];
                if (skip && (ref[k] == missing || v == missing)) continue;
                const double d = static_cast<double>(ref[k]) - static_cast<double>(v);
                sum += d * d;
            }
            out[static_cast<size_t>(r) * cols + c] = std::sqrt(sum);
        }
    return out;
}

TEST_P(VectorForms, EudistMatchesThePerCellLoopBitForBit) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-50, 50);
    for (int trial = 0; trial < 40; ++trial) {
        const int layers = 1 + rng() % 6, rows = 1 + rng() % 40, cols = 1 + rng() % 37;
        const size_t n = static_cast<size_t>(layers) * rows * cols;
        const bool skip = trial % 2;
        V ref(layers), st(n);
        std::vector<int> iref(layers), ist(n);
        for (int k = 0; k < layers; ++k) {
            ref[k] = rng() % 5 == 0 ? -9.5 : u(rng);
            iref[k] = rng() % 5 == 0 ? -9 : static_cast<int>(rng() % 200) - 100;
        }
        for (size_t q = 0; q < n; ++q) {
            const unsigned pick = rng() % 20;
            st[q] = pick == 0 ? -9.5 : pick == 1 ? kNaN : pick == 2 ? kInf : pick == 3 ? -0.0 : u(rng);
            ist[q] = pick == 0 ? -9 : static_cast<int>(rng());
        }
        V out(static_cast<size_t>(rows) * cols, -1), iout(out);
        ASSERT_EQ(eudist_dbl(layers, rows, cols, -9.5, ref.data(), st.data(), out.data(), skip), 1);
        ASSERT_TRUE(same_bits(out, eudist_reference<double>(layers, rows, cols, -9.5, ref, st, skip)));
        ASSERT_EQ(eudist_int(layers, rows, cols, -9, iref.data(), ist.data(), iout.data(), skip), 1);
        ASSERT_TRUE(same_bits(iout, eudist_reference<int>(layers, rows, cols, -9, iref, ist, skip)));
    }
}

TEST(Eudist, ArgumentCodesLeaveTheResultAlone) {
    V ref = {0}, st = {1};
    std::vector<int> iref = {0}, ist = {1};
    struct Bad {
        int layers, rows, cols;
        bool null_ref, null_stack, null_result;
        int code;
    };
    const std::vector<Bad> bad = {
        {0, 1, 1, false, false, false, -101}, {1, 0, 1, false, false, false, -102},
        {1, 1, -1, false, false, false, -103}, {1, 1, 1, true, false, false, -104},
        {1, 1, 1, false, true, false, -105},  {1, 1, 1, false, false, true, -106},
        {0, 0, 0, true, true, true, -101},
    };
    for (const Bad& b : bad) {
        V out = {-7};
        lorv_test::CallLogCapture log;
        EXPECT_EQ(eudist_dbl(b.layers, b.rows, b.cols, -9, b.null_ref ? nullptr : ref.data(),
                             b.null_stack ? nullptr : st.data(), b.null_result ? nullptr : out.data(), 0),
                  b.code);
        EXPECT_EQ(eudist_int(b.layers, b.rows, b.cols, -9, b.null_ref ? nullptr : iref.data(),
                             b.null_stack ? nullptr : ist.data(), b.null_result ? nullptr : out.data(), 0),
                  b.code);
        EXPECT_EQ(out[0], -7);
        const std::string ret = "eudist returned with code: " + std::to_string(b.code);
        EXPECT_EQ(log.messages(), std::vector<std::string>({"Entering eudist", ret, "Entering eudist", ret}));
    }
    lorv_test::CallLogCapture log;
    V out = {0};
    EXPECT_EQ(eudist_dbl(1, 1, 1, -9, ref.data(), st.data(), out.data(), 0), 1);
    EXPECT_EQ(log.messages(), std::vector<std::string>({"Entering eudist"}));
}

// ---- floyd_warshall -------------------------------------------------------------

// The closure exactly as its contract reads, independent of the library's loops:
// k outermost, j innermost, every value read from D at the moment it is used.
void fw_by_definition(int n, V& D, int mode) {
    auto at = [&](int i, int j) -> double& { return D[static_cast<size_t>(i) * n + j]; };
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                if (i == j || at(i, k) * at(k, j) == 0) continue;
                if (mode == 1) {
                    const double s = at(i, k) + at(k, j);
                    if (s < at(i, j) || at(i, j) == 0) at(i, j) = s;
                } else {
                    const double p = at(i, k) * at(k, j);
                    if (p > at(i, j)) at(i, j) = p;
                }
            }
}

// A random matrix with what the loop is sensitive to, by flavour: 0 plain
// weights, 1 a non-zero diagonal, 2 negative values, 3 infinities and NaN,
// 4 weights whose products vanish, 5 signed zeros. Mode 0 values stay at most 1.
V flavoured_matrix(std::mt19937& rng, int n, int mode, int flavour) {
    std::uniform_real_distribution<double> u(0.01, 1);
    V D(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double v = rng() % 4 == 0 ? (mode ? 1 + 99 * u(rng) : u(rng)) : 0.0;
            if (i == j) v = flavour == 1 && rng() % 2 ? (mode ? 4 * u(rng) - 2 : u(rng) - 0.5) : 0.0;
            if (flavour == 2 && rng() % 12 == 0) v = -v;
            // (mode 0 takes -infinity: +infinity would only meet the -844 test)
            if (flavour == 3 && rng() % 30 == 0) v = (rng() % 2) ? (mode ? kInf : -kInf) : kNaN;
            if (flavour == 4 && rng() % 15 == 0) v = 1e-170;
            if (flavour == 5 && v == 0 && rng() % 5 == 0) v = -0.0;
            D[static_cast<size_t>(i) * n + j] = v;
        }
    return D;
}

// Every path through floyd_warshall (the fast one, the blocked one, the plain
// one) against the definition, on sizes that span several blocks.
TEST_P(VectorForms, FloydEveryPathIsTheDefinitionBitForBit) {
    std::mt19937 rng(2026);
    for (int trial = 0; trial < 36; ++trial) {
        const int mode = trial % 2, flavour = (trial / 2) % 6;
        const int n = trial < 24 ? 2 + static_cast<int>(rng() % 40) : 130 + static_cast<int>(rng() % 40);
        const V D = flavoured_matrix(rng, n, mode, flavour);
        V want = D;
        fw_by_definition(n, want, mode);
        V plain = D, blocked = D, exported = D;
        lorv::floyd_warshall_plain(n, plain.data(), mode);
        ASSERT_TRUE(same_bits(plain, want)) << "plain, trial " << trial;
        ASSERT_TRUE(lorv::floyd_warshall_blocked(n, blocked.data(), mode, 32));
        ASSERT_TRUE(same_bits(blocked, want)) << "blocked, trial " << trial;
        ASSERT_EQ(floyd_warshall(n, exported.data(), mode), 1) << trial;
        ASSERT_TRUE(same_bits(exported, want)) << "exported, trial " << trial << " n " << n;
        if (flavour == 0) {
            V fast = D;
            ASSERT_TRUE(lorv::floyd_warshall_fast(n, fast.data(), mode, 64)) << trial;
            ASSERT_TRUE(same_bits(fast, want)) << "fast, trial " << trial;
        }
    }
}

struct FwCase {
    const char* what;
    int mode;
    V D, expected;
};

TEST(FloydWarshall, DefinedCases) {
    const std::vector<FwCase> cases = {
        {"a two-step path", 1, {0, 2, 0, 0, 0, 3, 0, 0, 0}, {0, 2, 5, 0, 0, 3, 0, 0, 0}},
        {"a shorter detour replaces a direct link", 1, {0, 10, 1, 0, 0, 0, 0, 1, 0}, {0, 2, 1, 0, 0, 0, 0, 1, 0}},
        {"strongest product", 0, {0, 0.5, 0, 0, 0, 0.5, 0, 0, 0}, {0, 0.5, 0.25, 0, 0, 0.5, 0, 0, 0}},
        // A negative diagonal makes the in-place order visible: row 0 improves
        // D(0,2) to 2 at pivot 0; row 1 then improves its own pivot column D(1,0)
        // to 1 at j = 0 and uses both new values at j = 2: 1 + 2 = 3 (a copy of
        // the matrix taken before the pass would give 2 + 3 = 5).
        {"in-place order", 1, {-1, 0, 3, 2, 0, 0, 0, 0, 0}, {-1, 0, 2, 1, 0, 3, 0, 0, 0}},
        // In mode 0 negative values play the same game: (-0.5)(-0.5) > 0.
        {"in-place order, products", 0, {-0.5, 0, 0.5, -0.5, 0, 0, 0, 0, 0}, {-0.5, 0, 0.5, 0.25, 0, 0.125, 0, 0, 0}},
    };
    for (const FwCase& t : cases) {
        V D = t.D;
        EXPECT_EQ(floyd_warshall(3, D.data(), t.mode), 1) << t.what;
        EXPECT_EQ(D, t.expected) << t.what;
        V P = t.D;
        lorv::floyd_warshall_plain(3, P.data(), t.mode);
        EXPECT_EQ(P, t.expected) << t.what;
    }
}

TEST(FloydWarshall, CodesAndLogLines) {
    struct Bad {
        int n;
        bool null_d;
        int mode;
        int code;
        bool return_line;
    };
    const std::vector<Bad> bad = {{1, false, 1, -841, true}, {0, false, 1, -841, true}, {3, true, 1, -842, true},
                                  {3, false, 2, -843, true}, {3, false, -1, -843, true}, {3, false, 0, -844, false},
                                  {3, false, 1, 1, false}};
    const V start = {0, 1.5, 0, 0, 0, 0.5, 0.25, 0, 0};
    for (const Bad& b : bad) {
        V D = start;
        lorv_test::CallLogCapture log;
        EXPECT_EQ(floyd_warshall(b.n, b.null_d ? nullptr : D.data(), b.mode), b.code);
        if (b.code != 1) {
            EXPECT_TRUE(same_bits(D, start));
        }
        std::vector<std::string> lines = {"Entering floyd_warshall"};
        if (b.return_line) lines.push_back("floyd_warshall returned with code: " + std::to_string(b.code));
        EXPECT_EQ(log.messages(), lines);
    }
    // The -844 test reads every value, the diagonal included; NaN passes it.
    V diag = {1.0000001, 0, 0, 0};
    EXPECT_EQ(floyd_warshall(2, diag.data(), 0), -844);
    V with_nan = {0, kNaN, 0.5, 0};
    EXPECT_EQ(floyd_warshall(2, with_nan.data(), 0), 1);
    int code = 0, n = 3, mode = 1;
    V D = {0, 2, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(R_floyd_warshall(&code, &n, D.data(), &mode), 1);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(D[2], 5);
}

// Random matrices with everything the plain loop is sensitive to: zeros, a
// non-zero diagonal, negative values, infinities, NaN, values that underflow in the
// product. Every block size must reproduce the plain loop bit for bit.
TEST_P(VectorForms, FloydBlockedMatchesThePlainLoopBitForBit) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> u(0.01, 10);
    for (int trial = 0; trial < 60; ++trial) {
        const int n = 2 + rng() % 45;
        const int mode = trial % 2;
        const int flavour = trial % 6;
        V D(static_cast<size_t>(n) * n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double v = rng() % 3 == 0 ? (mode ? u(rng) : u(rng) / 10.01) : 0.0;
                if (flavour >= 2 && rng() % 15 == 0) v = -v;
                if (flavour >= 3 && i == j && rng() % 2) v = mode ? u(rng) - 5 : u(rng) / 10.01 - 0.5;
                if (flavour == 4 && rng() % 40 == 0) v = (rng() % 2) ? kInf : kNaN;
                if (flavour == 5 && rng() % 20 == 0) v = 1e-200;
                D[static_cast<size_t>(i) * n + j] = v;
            }
        V plain = D;
        lorv::floyd_warshall_plain(n, plain.data(), mode);
        for (int block : {1, 2, 3, 7, 16, 32, 64}) {
            V blocked = D;
            ASSERT_TRUE(lorv::floyd_warshall_blocked(n, blocked.data(), mode, block));
            ASSERT_TRUE(same_bits(blocked, plain)) << "trial " << trial << " n " << n << " block " << block;
        }
        bool above_one = false;
        for (double v : D) above_one = above_one || v > 1.0;
        V exported = D;
        if (mode == 0 && above_one) {
            ASSERT_EQ(floyd_warshall(n, exported.data(), mode), -844);
            ASSERT_TRUE(same_bits(exported, D));
        } else {
            ASSERT_EQ(floyd_warshall(n, exported.data(), mode), 1);
            ASSERT_TRUE(same_bits(exported, plain));
        }
    }
}

// Matrices of the ordinary kind (non-negative weights, zero diagonal in mode 1)
// go the fast way; it must agree with the plain loop bit for bit, for any block.
TEST_P(VectorForms, FloydFastPathMatchesThePlainLoopBitForBit) {
    std::mt19937 rng(123);
    std::uniform_real_distribution<double> u(0.001, 1);
    int taken = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const int n = 2 + rng() % 70;
        const int mode = trial % 2;
        const int density = 1 + rng() % 6;
        V D(static_cast<size_t>(n) * n, 0.0);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                if (i == j && mode == 1) continue;
                if (rng() % density == 0) D[static_cast<size_t>(i) * n + j] = mode ? u(rng) * 1000 : u(rng);
                if (mode == 0 && rng() % 50 == 0) D[static_cast<size_t>(i) * n + j] = (rng() % 2) ? -0.0 : 1.0;
            }
        V plain = D;
        lorv::floyd_warshall_plain(n, plain.data(), mode);
        for (int block : {1, 5, 16, 64, 300}) {
            V fast = D;
            ASSERT_TRUE(lorv::floyd_warshall_fast(n, fast.data(), mode, block)) << trial;
            ASSERT_TRUE(same_bits(fast, plain)) << "trial " << trial << " n " << n << " block " << block;
        }
        V exported = D;
        ASSERT_EQ(floyd_warshall(n, exported.data(), mode), 1);
        ASSERT_TRUE(same_bits(exported, plain));
        ++taken;
    }
    EXPECT_EQ(taken, 60);
}

// What the fast path refuses, leaving D as it was; the general path takes these.
TEST(FloydWarshall, FastPathRefusesWhatItCannotReproduce) {
    const std::vector<std::pair<int, V>> refused = {
        {1, {0, -1, 2, 0}},          // a negative weight
        {1, {1, 1, 2, 0}},           // a non-zero diagonal
        {1, {0, -0.0, 2, 0}},        // a -0.0 link would come back as +0.0
        {1, {0, 1e-200, 2, 0}},      // products of such weights vanish
        {1, {0, 1e307, 2, 0}},       // sums could overflow
        {1, {0, kInf, 2, 0}},
        {1, {0, kNaN, 2, 0}},
        {0, {0, -0.5, 0.5, 0}},
        {0, {0, kNaN, 0.5, 0}},
    };
    for (const auto& [mode, D] : refused) {
        V copy = D;
        EXPECT_FALSE(lorv::floyd_warshall_fast(2, copy.data(), mode, 64));
        EXPECT_TRUE(same_bits(copy, D));
        V plain = D, exported = D;
        lorv::floyd_warshall_plain(2, plain.data(), mode);
        EXPECT_EQ(floyd_warshall(2, exported.data(), mode), 1);
        EXPECT_TRUE(same_bits(exported, plain));
    }
}

// Shortest paths on a random graph against a plain Dijkstra: the closure really is
// the all-pairs shortest distance, 0 meaning unreachable.
TEST(FloydWarshall, ShortestPathsOfARandomGraph) {
    const int n = 120;
    std::mt19937 rng(5);
    V D(static_cast<size_t>(n) * n, 0.0);
    for (int e = 0; e < 4 * n; ++e) {
        const int i = rng() % n, j = rng() % n;
        if (i != j) D[static_cast<size_t>(i) * n + j] = 1 + rng() % 100;
    }
    V closure = D;
    ASSERT_EQ(floyd_warshall(n, closure.data(), 1), 1);
    for (int s = 0; s < n; ++s) {
        V dist(n, kInf);
        std::vector<bool> done(n, false);
        dist[s] = 0;
        for (int it = 0; it < n; ++it) {
            int u = -1;
            for (int v = 0; v < n; ++v)
                if (!done[v] && (u < 0 || dist[v] < dist[u])) u = v;
            if (dist[u] == kInf) break;
            done[u] = true;
            for (int v = 0; v < n; ++v) {
                const double w = D[static_cast<size_t>(u) * n + v];
                if (w != 0 && dist[u] + w < dist[v]) dist[v] = dist[u] + w;
            }
        }
        for (int t = 0; t < n; ++t) {
            if (t == s) continue;
            const double expected = dist[t] == kInf ? 0.0 : dist[t];
            ASSERT_EQ(closure[static_cast<size_t>(s) * n + t], expected) << s << " -> " << t;
        }
    }
}

// ---- worker threads -------------------------------------------------------------

// eudist cut into cell runs on every thread count gives the per-cell loop's bits:
// small stacks with the workers forced on, and one large enough to start them
// by itself; extents that divide by none of the counts.
TEST_P(VectorForms, EudistSameBitsForEveryThreadCount) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> u(-50, 50);
    struct Shape {
        int layers, rows, cols;
        bool any_size;
    };
    const Shape shapes[] = {{1, 1, 1, true}, {3, 5, 7, true}, {6, 37, 41, true}, {2, 1, 1001, true},
                            {8, 601, 599, false}};
    for (const Shape& sh : shapes)
        for (int skip : {0, 1}) {
            const size_t n = static_cast<size_t>(sh.layers) * sh.rows * sh.cols;
            V ref(sh.layers), st(n);
            std::vector<int> iref(sh.layers), ist(n);
            for (int k = 0; k < sh.layers; ++k) {
                ref[k] = k == 1 ? -9.5 : u(rng);
                iref[k] = k == 1 ? -9 : static_cast<int>(rng() % 200) - 100;
            }
            for (size_t q = 0; q < n; ++q) {
                const unsigned pick = rng() % 20;
                st[q] = pick == 0 ? -9.5 : pick == 1 ? kNaN : pick == 2 ? kInf : pick == 3 ? -0.0 : u(rng);
                ist[q] = pick == 0 ? -9 : static_cast<int>(rng());
            }
            const V want = eudist_reference<double>(sh.layers, sh.rows, sh.cols, -9.5, ref, st, skip);
            const V iwant = eudist_reference<int>(sh.layers, sh.rows, sh.cols, -9, iref, ist, skip);
            for (int threads : lorv_test::kThreadCounts) {
                lorv_test::ScopedThreads setting(threads, sh.any_size);
                V out(static_cast<size_t>(sh.rows) * sh.cols, -1), iout(out);
                ASSERT_EQ(eudist_dbl(sh.layers, sh.rows, sh.cols, -9.5, ref.data(), st.data(), out.data(), skip), 1);
                ASSERT_TRUE(same_bits(out, want)) << sh.rows << "x" << sh.cols << " threads " << threads;
                ASSERT_EQ(eudist_int(sh.layers, sh.rows, sh.cols, -9, iref.data(), ist.data(), iout.data(), skip), 1);
                ASSERT_TRUE(same_bits(iout, iwant)) << sh.rows << "x" << sh.cols << " threads " << threads;
            }
        }
}

// The closure on every thread count, every path, against the definition: every
// flavour of matrix (NaN, infinities, signed zeros, a non-zero diagonal go the
// general way), block sizes that leave a short last block, matrices that start
// the workers by themselves.
TEST_P(VectorForms, FloydSameBitsForEveryThreadCount) {
    std::mt19937 rng(77);
    for (int trial = 0; trial < 24; ++trial) {
        const int mode = trial % 2, flavour = (trial / 2) % 6;
        const int n = trial < 12 ? 2 + static_cast<int>(rng() % 40) : 60 + static_cast<int>(rng() % 40);
        const V D = flavoured_matrix(rng, n, mode, flavour);
        V want = D;
        fw_by_definition(n, want, mode);
        for (int threads : lorv_test::kThreadCounts) {
            lorv_test::ScopedThreads setting(threads, true);
            V exported = D;
            ASSERT_EQ(floyd_warshall(n, exported.data(), mode), 1);
            ASSERT_TRUE(same_bits(exported, want)) << "trial " << trial << " n " << n << " threads " << threads;
            for (int block : {1, 5, 16}) {
                V blocked = D;
                ASSERT_TRUE(lorv::floyd_warshall_blocked(n, blocked.data(), mode, block));
                ASSERT_TRUE(same_bits(blocked, want)) << "blocked " << block << " trial " << trial << " threads "
                                                      << threads;
                if (flavour != 0) continue;
                V fast = D;
                ASSERT_TRUE(lorv::floyd_warshall_fast(n, fast.data(), mode, block));
                ASSERT_TRUE(same_bits(fast, want)) << "fast " << block << " trial " << trial << " threads " << threads;
            }
        }
    }
    // Large enough for eight workers without help: the ordinary kind and one
    // with infinities and NaN.
    for (int flavour : {0, 3})
        for (int mode : {0, 1}) {
            const int n = 331;
            const V D = flavoured_matrix(rng, n, mode, flavour);
            V want = D;
            lorv::floyd_warshall_plain(n, want.data(), mode);
            for (int threads : lorv_test::kThreadCounts) {
                lorv_test::ScopedThreads setting(threads);
                V exported = D;
                ASSERT_EQ(floyd_warshall(n, exported.data(), mode), 1);
                ASSERT_TRUE(same_bits(exported, want)) << "flavour " << flavour << " mode " << mode << " threads "
                                                       << threads;
            }
        }
}

// The closure's team runs the next block of pivots ahead while the rows of the
// current one are still being updated: on many workers, with blocks that do and
// do not divide n, run after run, every value stays the plain loop's.
TEST(FloydWarshall, BlocksRunAheadWithTheSameBitsRunAfterRun) {
    std::mt19937 rng(404);
    for (int mode : {0, 1}) {
        const int n = 197;
        const V D = flavoured_matrix(rng, n, mode, 0);
        V want = D;
        lorv::floyd_warshall_plain(n, want.data(), mode);
        for (int threads : {4, 15}) {
            lorv_test::ScopedThreads setting(threads, true);
            for (int block : {3, 16, 64, 100}) {
                for (int run = 0; run < 6; ++run) {
                    V fast = D;
                    ASSERT_TRUE(lorv::floyd_warshall_fast(n, fast.data(), mode, block));
                    ASSERT_TRUE(same_bits(fast, want))
                        << "mode " << mode << " threads " << threads << " block " << block << " run " << run;
                }
            }
        }
    }
}

}  // namespace
