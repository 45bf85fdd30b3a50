#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "algorithms/wetspread.h"
#include "tests/cpp/algorithms2/call_log_capture.h"

namespace {

using Grid = std::vector<double>;
using Dirs = std::vector<int>;

// The walk written as its recursive definition, recording every write. It is cut
// (throws) when another write is due after `cap` writes, or when a cell is about
// to be entered the same way (downstream or upstream) as a frame of the same cell
// on the current path that arrived with no more: that lap would repeat for ever.
// Small grids only.
struct RecursiveWalk {
    int rows, cols;
    const Grid& cost;
    const Dirs& dir;
    Grid& result;
    long long cap;
    std::vector<long long> writes;  // linear offsets in write order
    struct Entry {
        int at;
        bool up;
        double x;
    };
    std::vector<Entry> path;  // the frames of the current recursion
    struct Cut {};

    static constexpr int dr[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
    static constexpr int dc[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    static constexpr int into[8] = {64, 128, 1, 2, 4, 8, 16, 32};
    static constexpr int from[8] = {4, 8, 16, 32, 64, 128, 1, 2};

    int at(int r, int c) const { return (r - 1) * cols + (c - 1); }
    bool inside(int r, int c) const { return r >= 1 && r <= rows && c >= 1 && c <= cols; }
    void enter(int r, int c, double x, bool up) {
        if (static_cast<long long>(writes.size()) == cap) throw Cut{};
        for (auto e = path.rbegin(); e != path.rend(); ++e) {
            if (e->at == at(r, c) && e->up == up) {
                if (!(x < e->x)) throw Cut{};
                break;
            }
        }
        result[at(r, c)] = x;
        writes.push_back(at(r, c));
        path.push_back(Entry{at(r, c), up, x});
    }
    void down(int r, int c, double x) {
        if (!(x > 0) || dir[at(r, c)] <= 0) return;
        enter(r, c, x, false);
        for (int k = 0; k < 8; ++k) {
            const int nr = r + dr[k], nc = c + dc[k];
            if (!inside(nr, nc)) continue;
            if (dir[at(r, c)] == into[k])
                down(nr, nc, x - cost[at(nr, nc)]);
            else if (result[at(nr, nc)] == 0 && dir[at(nr, nc)] == from[k])
                up(nr, nc, x - cost[at(nr, nc)]);
        }
        path.pop_back();
    }
    void up(int r, int c, double x) {
        if (!(x > 0) || dir[at(r, c)] <= 0) return;
        enter(r, c, x, true);
        for (int k = 0; k < 8; ++k) {
            const int nr = r + dr[k], nc = c + dc[k];
            if (inside(nr, nc) && dir[at(nr, nc)] == from[k]) up(nr, nc, x - cost[at(nr, nc)]);
        }
        path.pop_back();
    }
    // Returns false when the walk was cut.
    bool run(double amount, int sr, int sc) {
        try {
            if (dir[at(sr, sc)] != 0) down(sr, sc, amount);
            return true;
        } catch (const Cut&) {
            return false;
        }
    }
};

struct Case {
    const char* what;
    int rows, cols;
    Dirs dir;
    Grid cost;
    Grid result_before;
    double amount;
    int sr, sc;
    Grid expected;
};

TEST(Wetspread, DefinedCases) {
    const std::vector<Case> cases = {
        {"a row ending in a sink", 1, 3, {1, 1, 0}, {0, 1, 1}, {0, 0, 0}, 2.5, 1, 1, {2.5, 1.5, 0}},
        {"a tributary filled from the path", 2, 2, {4, 8, 1, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}, 5, 1, 1,
         {5, 3, 4, 0}},
        {"start without flow", 1, 3, {0, 1, 1}, {0, 0, 0}, {0, 0, 0}, 3, 1, 1, {0, 0, 0}},
        {"start with a negative code", 1, 3, {-9, 16, 16}, {0, 0, 0}, {0, 0, 0}, 3, 1, 1, {0, 0, 0}},
        {"amount exhausted by the first step", 1, 3, {1, 1, 0}, {0, 2, 0}, {0, 0, 0}, 2, 1, 1, {2, 0, 0}},
        {"an earlier result blocks a tributary", 2, 2, {4, 8, 1, 0}, {1, 1, 1, 1}, {0, 7, 0, 0}, 5, 1, 1,
         {5, 7, 4, 0}},
        {"negative costs add", 1, 3, {1, 1, 0}, {0, -1, 0}, {0, 0, 0}, 1, 1, 1, {1, 2, 0}},
        // Upstream of the start and both sides of the path, further tributaries
        // downstream getting less: column 2 drains south to the sink at (3,2).
        {"tributaries on both sides", 3, 3, {1, 4, 16, 1, 4, 16, 1, 0, 16}, {1, 1, 1, 1, 1, 1, 1, 1, 1},
         {0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, 1, 2, {9, 10, 9, 8, 9, 8, 0, 0, 0}},
    };
    for (const Case& t : cases) {
        Grid result = t.result_before;
        Grid cost = t.cost;
        Dirs dir = t.dir;
        EXPECT_EQ(wetspread(t.amount, t.sr, t.sc, t.rows, t.cols, cost.data(), dir.data(), result.data()), 1)
            << t.what;
        EXPECT_EQ(result, t.expected) << t.what;
    }
}

TEST(Wetspread, ArgumentCodesLeaveTheResultAlone) {
    Grid cost = {0, 1, 1};
    Dirs dir = {1, 1, 0};
    struct Bad {
        double amount;
        int sr, sc, rows, cols;
        bool null_cost, null_dir, null_result;
        int code;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Bad> bad = {
        {0, 1, 1, 1, 3, false, false, false, -241},    {-1, 1, 1, 1, 3, false, false, false, -241},
        {nan, 1, 1, 1, 3, false, false, false, -241},  {1, 0, 1, 1, 3, false, false, false, -242},
        {1, 2, 1, 1, 3, false, false, false, -242},    {1, 1, 1, 0, 3, false, false, false, -242},
        {1, 1, 0, 1, 3, false, false, false, -243},    {1, 1, 4, 1, 3, false, false, false, -243},
        {1, 1, 1, 1, -3, false, false, false, -243},   {1, 1, 1, 1, 3, true, false, false, -246},
        {1, 1, 1, 1, 3, false, true, false, -247},     {1, 1, 1, 1, 3, false, false, true, -248},
        {0, 1, 1, 1, 3, true, true, true, -241},       {1, 9, 9, 1, 3, true, true, true, -242},
    };
    for (const Bad& b : bad) {
        Grid result = {-7, -7, -7};
        lorv_test::CallLogCapture log;
        const int code = wetspread(b.amount, b.sr, b.sc, b.rows, b.cols, b.null_cost ? nullptr : cost.data(),
                                   b.null_dir ? nullptr : dir.data(), b.null_result ? nullptr : result.data());
        EXPECT_EQ(code, b.code);
        EXPECT_EQ(result, Grid({-7, -7, -7}));
        EXPECT_EQ(log.messages(), std::vector<std::string>({"Entering wetspread",
                                                            "wetspread returned with code: " + std::to_string(code)}));
    }
}

TEST(Wetspread, SuccessWritesOnlyTheEntryLine) {
    Grid cost = {0, 1, 1}, result = {0, 0, 0};
    Dirs dir = {1, 1, 0};
    lorv_test::CallLogCapture log;
    EXPECT_EQ(wetspread(2.5, 1, 1, 1, 3, cost.data(), dir.data(), result.data()), 1);
    int code = 0;
    double amount = 1;
    int sr = 1, sc = 1, rows = 1, cols = 3;
    EXPECT_EQ(R_wetspread(&code, &amount, &sr, &sc, &rows, &cols, cost.data(), dir.data(), result.data()), 1);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(log.messages(), std::vector<std::string>({"Entering wetspread", "Entering wetspread"}));
}

// A 1 x n path east into a sink: cell c gets amount - (c - 1), exactly.
TEST(Wetspread, MillionCellPath) {
    const int n = 1000000;
    Dirs dir(n, 1);
    dir[n - 1] = 0;
    Grid cost(n, 1.0), result(n, 0.0);
    ASSERT_EQ(wetspread(2.0 * n, 1, 1, 1, n, cost.data(), dir.data(), result.data()), 1);
    for (int c = 0; c < n - 1; ++c) ASSERT_EQ(result[c], 2.0 * n - c) << c;
    EXPECT_EQ(result[n - 1], 0.0);
}

// A 1000 x 1000 clockwise spiral from the north-west corner into the centre: one
// path through every cell, so the walk is a million cells deep.
TEST(Wetspread, SpiralThroughEveryCell) {
    const int n = 1000;
    Dirs dir(static_cast<size_t>(n) * n, 0);
    Grid cost(dir.size(), 1.0), result(dir.size(), 0.0);
    std::vector<long long> order;
    int top = 0, bottom = n - 1, left = 0, right = n - 1;
    // Visit order of the spiral, then point every cell at the next one.
    while (top <= bottom && left <= right) {
        for (int c = left; c <= right; ++c) order.push_back(static_cast<long long>(top) * n + c);
        for (int r = top + 1; r <= bottom; ++r) order.push_back(static_cast<long long>(r) * n + right);
        if (top < bottom)
            for (int c = right - 1; c >= left; --c) order.push_back(static_cast<long long>(bottom) * n + c);
        if (left < right)
            for (int r = bottom - 1; r > top; --r) order.push_back(static_cast<long long>(r) * n + left);
        ++top, --bottom, ++left, --right;
    }
    ASSERT_EQ(order.size(), dir.size());
    for (size_t t = 0; t + 1 < order.size(); ++t) {
        const long long a = order[t], b = order[t + 1];
        const long long dr = b / n - a / n, dc = b % n - a % n;
        dir[a] = dr == 0 ? (dc == 1 ? 1 : 16) : (dr == 1 ? 4 : 64);
    }
    dir[order.back()] = 1000;  // a code no neighbour matches: wetted, flows nowhere
    const double amount = 2e6;
    ASSERT_EQ(wetspread(amount, 1, 1, n, n, cost.data(), dir.data(), result.data()), 1);
    for (size_t t = 0; t < order.size(); ++t) ASSERT_EQ(result[order[t]], amount - static_cast<double>(t)) << t;
}

// Random grids, with and without cycles and with costs of both signs, against the
// recursive definition: the same values, and on a cut the same first writes.
TEST(Wetspread, MatchesTheRecursiveDefinition) {
    std::mt19937 rng(20261220);
    const int codes[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    int cut = 0, whole = 0, beyond_cells = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const int rows = 1 + rng() % 7, cols = 1 + rng() % 7;
        const int cells = rows * cols;
        Dirs dir(cells);
        Grid cost(cells), before(cells, 0.0);
        const bool acyclic = trial % 2 == 0;
        // Acyclic grids flow to a strictly lower neighbour of a random height
        // field, or nowhere; the others take any code.
        std::vector<double> height(cells);
        for (double& h : height) h = rng() % 1000;
        for (int q = 0; q < cells; ++q) {
            if (rng() % 10 == 0) {
                dir[q] = -(static_cast<int>(rng() % 2));
                continue;
            }
            const int k = rng() % 8;
            dir[q] = codes[k];
            if (acyclic) {
                const int r = q / cols, c = q % cols;
                const int dr[8] = {0, 1, 1, 1, 0, -1, -1, -1}, dc[8] = {1, 1, 0, -1, -1, -1, 0, 1};
                const int nr = r + dr[k], nc = c + dc[k];
                if (nr < 0 || nr >= rows || nc < 0 || nc >= cols || !(height[nr * cols + nc] < height[q])) dir[q] = 0;
            }
        }
        for (int q = 0; q < cells; ++q) {
            // Cyclic grids get mostly zero costs, so that many walks are cut, and
            // some positive ones, so that others run lap after lap to their end.
            if (acyclic)
                cost[q] = static_cast<int>(rng() % 7) - 1 + (rng() % 4) * 0.25;
            else
                cost[q] = rng() % 4 == 0 ? 0.5 : rng() % 3 == 0 ? -0.25 : 0.0;
            if (rng() % 8 == 0) before[q] = 1 + rng() % 3;
        }
        const double amount = 1 + rng() % 12;
        const int sr = 1 + rng() % rows, sc = 1 + rng() % cols;

        Grid expected = before;
        RecursiveWalk ref{rows, cols, cost, dir, expected, cells + lorv::kWetspreadExtraEntries, {}, {}};
        const bool completed = ref.run(amount, sr, sc);
        Grid result = before;
        const int code = wetspread(amount, sr, sc, rows, cols, cost.data(), dir.data(), result.data());
        ASSERT_EQ(code, completed ? 1 : -244) << "trial " << trial;
        ASSERT_EQ(result, expected) << "trial " << trial;
        if (acyclic) {
            ASSERT_TRUE(completed) << "an acyclic grid never reaches the bound";
        }
        (completed ? whole : cut)++;
        // Cycles walked lap after lap to the end of their amount.
        if (completed && static_cast<long long>(ref.writes.size()) > cells) ++beyond_cells;
        // The order of the writes: with the bound at each write count the walk
        // leaves exactly the definition's first writes.
        if (!acyclic && trial % 10 == 1) {
            for (long long bound = 0; bound <= static_cast<long long>(ref.writes.size()); ++bound) {
                Grid part_expected = before;
                RecursiveWalk part{rows, cols, cost, dir, part_expected, bound, {}, {}};
                const bool ok = part.run(amount, sr, sc);
                Grid part_result = before;
                const int c = lorv::wetspread_walk(amount, sr, sc, rows, cols, cost.data(), dir.data(),
                                                   part_result.data(), bound);
                ASSERT_EQ(c, ok ? 1 : -244);
                ASSERT_EQ(part_result, part_expected) << "trial " << trial << " bound " << bound;
            }
        }
    }
    EXPECT_GT(cut, 100);
    EXPECT_GT(whole, 1500);
    EXPECT_GT(beyond_cells, 40);
}

TEST(Wetspread, CycleIsCutAndReported) {
    // Two cells flowing into each other with no cost: endless by definition.
    Dirs dir = {1, 16};
    Grid cost = {0, 0}, result = {0, 0};
    lorv_test::CallLogCapture log;
    EXPECT_EQ(wetspread(4, 1, 1, 1, 2, cost.data(), dir.data(), result.data()), -244);
    EXPECT_EQ(result, Grid({4, 4}));
    EXPECT_EQ(log.messages(),
              std::vector<std::string>({"Entering wetspread", "wetspread returned with code: -244"}));
}

// Around the two-cell cycle A <-> B: laps that lower the amount are walked to the
// end, however many entries that takes; a lap that does not is cut before its
// first write.
TEST(Wetspread, CyclesRunUntilTheirCostsEndThemAndNoFurther) {
    const Dirs dir = {1, 16};
    const double huge = 1e300;  // less 1 is itself
    const struct {
        const char* what;
        double amount;
        Grid cost;
        int code;
        Grid expected;
    } cases[] = {
        {"A=3, B=2, A=1, then nothing left", 3, {1, 1}, 1, {1, 2}},
        {"ten laps' worth", 10, {1, 1}, 1, {2, 1}},
        {"uneven costs: A=7, B=6.5, ..., A=2, B=1.5", 7, {2, 0.5}, 1, {2, 1.5}},
        {"no cost", 4, {0, 0}, -244, {4, 4}},
        {"the lap adds: A=1, B=1, A would get 2", 1, {-1, 0}, -244, {1, 1}},
        {"costs too small to lower the amount", huge, {1, 1}, -244, {huge, huge}},
    };
    for (const auto& c : cases) {
        Grid result = {0, 0};
        Grid cost = c.cost;
        EXPECT_EQ(wetspread(c.amount, 1, 1, 1, 2, cost.data(), const_cast<int*>(dir.data()), result.data()), c.code)
            << c.what;
        EXPECT_EQ(result, c.expected) << c.what;
    }

    // A cycle the costs exhaust within as many entries as the grid has cells is
    // walked as defined: A=1.5, B=0.5, then nothing is left.
    Dirs dir3 = {1, 16, 0, 0};
    Grid cost3 = {1, 1, 0, 0}, result3 = {0, 0, 0, 0};
    EXPECT_EQ(wetspread(1.5, 1, 1, 1, 4, cost3.data(), dir3.data(), result3.data()), 1);
    EXPECT_EQ(result3, Grid({1.5, 0.5, 0, 0}));
}

TEST(Wetspread, AWalkNeedingMoreThanTheBoundIsCutAtIt) {
    // A million millions of laps would end the walk; it stops after rows x cols
    // + kWetspreadExtraEntries writes, alternately A and B, each one less.
    Dirs dir = {1, 16};
    Grid cost = {1, 1}, result = {0, 0};
    const double amount = 1e12;
    lorv_test::CallLogCapture log;
    EXPECT_EQ(wetspread(amount, 1, 1, 1, 2, cost.data(), dir.data(), result.data()), -244);
    const double writes = 2 + static_cast<double>(lorv::kWetspreadExtraEntries);
    EXPECT_EQ(result, Grid({amount - (writes - 2), amount - (writes - 1)}));
    EXPECT_EQ(log.messages(),
              std::vector<std::string>({"Entering wetspread", "wetspread returned with code: -244"}));
}

TEST(Wetspread, LargeCycleEndsPromptly) {
    // A 1000 x 1000 ring around the border with zero costs, and an infinite amount
    // on a self-draining 2 x 2 block: both stop at the bound.
    const int n = 1000;
    Dirs dir(static_cast<size_t>(n) * n, 0);
    for (int c = 0; c < n - 1; ++c) dir[c] = 1;
    for (int r = 0; r < n - 1; ++r) dir[static_cast<size_t>(r) * n + n - 1] = 4;
    for (int c = 1; c < n; ++c) dir[static_cast<size_t>(n - 1) * n + c] = 16;
    for (int r = 1; r < n; ++r) dir[static_cast<size_t>(r) * n] = 64;
    Grid cost(dir.size(), 0.0), result(dir.size(), 0.0);
    EXPECT_EQ(wetspread(1, 1, 1, n, n, cost.data(), dir.data(), result.data()), -244);
    EXPECT_EQ(result[0], 1.0);
    EXPECT_EQ(result[static_cast<size_t>(n) * n / 2 + n / 2], 0.0);

    Dirs square = {1, 4, 64, 16};
    Grid c4 = {1, 1, 1, 1}, r4 = {0, 0, 0, 0};
    EXPECT_EQ(wetspread(std::numeric_limits<double>::infinity(), 1, 1, 2, 2, c4.data(), square.data(), r4.data()),
              -244);
}

}  // namespace
