// spread, CConnRoamer and CNeighborhood: documented small cases, agreement with an
// exact search within the improvement margin, codes, log lines and the work grid.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <queue>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithms/conn_roamer.h"
#include "algorithms/spread.h"
#include "log_capture.h"

namespace {

// Runs spread on small grids and checks the cost buffer, which a successful call overwrites with
// the budget left in each cell, against hand-worked values and two reference searches.
// exact_spread relaxes without a margin and so gives an upper bound, while plain_spread applies
// the margin and must match bit for bit. The work grid outlives a call, so the fixture releases it
// around each test; otherwise checks on the held extents would depend on test order. The
// neighbourhood and step queue tests drive those classes directly, without the fixture.
class Spread : public LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        lorv::release_spread_work_grid();
    }
    void TearDown() override {
        lorv::release_spread_work_grid();
        LogCapture::TearDown();
    }
};

TEST_F(Spread, DocumentedSmallCases) {
    std::vector<double> one = {7.0};
    EXPECT_EQ(spread(2.0, 1, 1, 1, 1, one.data(), 1), 1);
    // The start cell receives the whole budget: its own cost of 7 is not charged.
    EXPECT_EQ(one, std::vector<double>{2.0});
    EXPECT_EQ(take_lines(), entry_only("spread"));  // success: no return line

    std::vector<double> row = {0, 1, 1};
    EXPECT_EQ(spread(2.5, 1, 1, 1, 3, row.data(), 0), 3);
    EXPECT_EQ(row, (std::vector<double>{2.5, 1.5, 0.5}));
    row = {0, 1, 1};
    // The third cell would be left with 0.5 - 1 = -0.5, so it is not reached, reads 0 and is
    // missing from the count of 2.
    EXPECT_EQ(spread(1.5, 1, 1, 1, 3, row.data(), 0), 2);
    EXPECT_EQ(row, (std::vector<double>{1.5, 0.5, 0.0}));

    std::vector<double> sq(4, 1.0);
    EXPECT_EQ(spread(3.0, 1, 1, 2, 2, sq.data(), 1), 4);
    EXPECT_EQ(sq[0], 3.0);
    EXPECT_EQ(sq[1], 2.0);
    EXPECT_EQ(sq[2], 2.0);
    // Written as the same arithmetic the search does, because the comparison is exact and a
    // rounded literal could differ in the last bit.
    EXPECT_EQ(sq[3], 3.0 - 1.4 * 1.0);  // the diagonal factor is 1.4, not sqrt(2)
    sq.assign(4, 1.0);
    // With the diagonal argument 0 the corner is still reached in one step, but at factor 1, which
    // leaves 3 - 1 = 2.
    EXPECT_EQ(spread(3.0, 1, 1, 2, 2, sq.data(), 0), 4);
    EXPECT_EQ(sq, (std::vector<double>{3, 2, 2, 2}));
}

TEST_F(Spread, BarriersStopTheSpreadButNotAtTheStart) {
    std::vector<double> row = {0, -1, 0};
    // The last cell costs nothing, yet stays at 0 because the only way to it leads through the
    // barrier. The barrier's own -1 is also overwritten with 0.
    EXPECT_EQ(spread(5.0, 1, 1, 1, 3, row.data(), 0), 1);
    EXPECT_EQ(row, (std::vector<double>{5, 0, 0}));

    std::vector<double> start_barrier = {1, -3, 2};
    // The negative cost under the start is ignored. The budget of 5 leaves 5 - 1 = 4 on the left
    // and 5 - 2 = 3 on the right.
    EXPECT_EQ(spread(5.0, 1, 2, 1, 3, start_barrier.data(), 0), 3);
    EXPECT_EQ(start_barrier, (std::vector<double>{4, 5, 3}));

    // A NaN cost is no barrier to the neighbourhood but is never entered.
    std::vector<double> nan_row = {0, NAN, 0};
    // Subtracting a NaN cost gives NaN, which fails every greater-than test, so the cell is
    // neither stored nor passed through.
    EXPECT_EQ(spread(5.0, 1, 1, 1, 3, nan_row.data(), 1), 1);
    EXPECT_EQ(nan_row, (std::vector<double>{5, 0, 0}));
}

TEST_F(Spread, StartOnTheGridEdgesAndLayoutIsRowMajor) {
    // 2 x 3, start at row 2, column 3 (the last cell); costs 1 everywhere.
    std::vector<double> g(6, 1.0);
    EXPECT_EQ(spread(2.5, 2, 3, 2, 3, g.data(), 0), 6);
    // Cell 0 is one diagonal and one straight step from the start, 2.5 - 2 = 0.5. The 2.5 in the
    // last element and the equal pairs in each column hold only if rows lie one after another.
    EXPECT_EQ(g, (std::vector<double>{0.5, 1.5, 1.5, 0.5, 1.5, 2.5}));
    g.assign(6, 1.0);
    EXPECT_EQ(spread(2.5, 2, 3, 2, 3, g.data(), 1), 6);
    EXPECT_NEAR(g[0], 0.1, 1e-12);  // a diagonal step costs 1.4
    EXPECT_EQ(g[1], 2.5 - 1.4);
    EXPECT_EQ(g[3], 0.5);
}

// Exact best remaining budget by repeated relaxation, for comparison.
std::vector<double> exact_spread(double budget, int r0, int c0, int rows, int cols, const std::vector<double>& cost,
                                 double diag) {
    std::vector<double> best(cost.size(), 0.0);
    // Takes a zero-based start, unlike spread, whose row and column count from 1.
    best[r0 * cols + c0] = budget;
    const int dr[8] = {-1, 1, 0, 0, -1, -1, 1, 1}, dc[8] = {0, 0, 1, -1, 1, -1, 1, -1};
    // Whole sweeps repeat until one changes nothing, since a sweep in row order may use a cell
    // before its final value is known. This ends because costs are not negative: going round a
    // loop can never raise a cell.
    for (bool changed = true; changed;) {
        changed = false;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const double e = best[r * cols + c];
                if (!(e > 0)) continue;
                for (int i = 0; i < 8; ++i) {
                    const int rr = r + dr[i], cc = c + dc[i];
                    if (rr < 0 || rr >= rows || cc < 0 || cc >= cols) continue;
                    const double cst = cost[rr * cols + cc];
                    if (cst < 0) continue;
                    const double t = e - (i < 4 ? 1.0 : diag) * cst;
                    // Cells start at 0, so this single comparison also refuses a step that would
                    // use up the budget. Any gain counts here, however small.
                    if (t > best[rr * cols + cc]) best[rr * cols + cc] = t, changed = true;
                }
            }
    }
    return best;
}

TEST_F(Spread, StaysWithinTheImprovementMarginOfTheExactBest) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int trial = 0; trial < 60; ++trial) {
        const int rows = 1 + static_cast<int>(rng() % 12), cols = 1 + static_cast<int>(rng() % 12);
        std::vector<double> cost(static_cast<std::size_t>(rows) * cols);
        // About 15 percent of the cells become barriers, and the start may fall on one of them,
        // which both searches must accept.
        for (double& c : cost) c = u(rng) < 0.15 ? -1.0 : u(rng) * 2.0;
        const int r0 = static_cast<int>(rng() % rows), c0 = static_cast<int>(rng() % cols);
        const int diagonal = trial % 2;
        const double budget = 1.0 + u(rng) * 10.0;
        const std::vector<double> exact = exact_spread(budget, r0, c0, rows, cols, cost, diagonal ? 1.4 : 1.0);
        std::vector<double> got = cost;
        const int n = spread(budget, r0 + 1, c0 + 1, rows, cols, got.data(), diagonal);
        int nonzero = 0;
        // Each refused improvement can lose up to 0.0001 and the losses can add up along a path,
        // so the allowance grows with the extents: a 12 x 12 grid gets 26 * 0.0001 = 0.0026.
        const double tol = 1e-4 * (rows + cols + 2);
        for (std::size_t k = 0; k < got.size(); ++k) {
            nonzero += got[k] != 0.0;
            // The upper bound allows only for rounding, as the margin can lower a result but not
            // raise it.
            EXPECT_LE(got[k], exact[k] + 1e-12);  // never more than the best
            EXPECT_GE(got[k], exact[k] - tol);
        }
        EXPECT_EQ(n, nonzero);
        EXPECT_GE(n, 1);
    }
}

TEST_F(Spread, ArgumentCodesInOrderLeaveTheCostBuffer) {
    const std::vector<double> orig = {1, 2, 3, 4, 5, 6};
    // Several rows break more than one rule to fix the order of the checks: the first has every
    // argument wrong and must give -501, and the fifth has a bad row and no buffer and must give
    // -502. The NaN budget must be refused too, although it compares false with 0 both ways.
    struct Case {
        double budget;
        int r, c, rows, cols;
        bool cost;
        int code;
    } cases[] = {{0.0, 0, 0, 0, 0, false, -501},
                 {-1.0, 1, 1, 2, 3, true, -501},
                 {std::nan(""), 1, 1, 2, 3, true, -501},
                 {1.0, 0, 1, 2, 3, true, -502},
                 {1.0, 3, 1, 2, 3, false, -502},
                 {1.0, 1, 1, 0, 3, true, -502},  // no start row fits a non-positive extent
                 {1.0, 1, 0, 2, 3, true, -503},
                 {1.0, 1, 4, 2, 3, true, -503},
                 {1.0, 1, 1, 2, -3, true, -503},
                 {1.0, 2, 3, 2, 3, false, -506}};
    for (const Case& c : cases) {
        std::vector<double> cost = orig;
        EXPECT_EQ(spread(c.budget, c.r, c.c, c.rows, c.cols, c.cost ? cost.data() : nullptr, 1), c.code);
        EXPECT_EQ(cost, orig);
        // A refused argument logs its code on a return line, unlike success, which logs the entry
        // alone.
        EXPECT_EQ(take_lines(), entry_and_return("spread", c.code));
    }
    // The arguments are checked before any grid is allocated, so ten refusals leave none behind.
    EXPECT_FALSE(lorv::spread_work_grid_held());
}

TEST_F(Spread, OutOfMemoryReturnsWithoutReturnLineAndEmptiesTheWorkGrid) {
    std::vector<double> small = {1, 1};
    // Makes a grid exist first, so that the failing call below is seen to drop an old grid and not
    // merely fail to make a new one.
    ASSERT_EQ(spread(3.0, 1, 1, 1, 2, small.data(), 0), 2);
    ASSERT_TRUE(lorv::spread_work_grid_held());
    (void)take_lines();
    // 10^18 cells cannot be had; the buffer is never read before the allocation.
    double cost = 4.0;
    EXPECT_EQ(spread(1.0, 1, 1, 1000000000, 1000000000, &cost, 0), -507);
    EXPECT_EQ(cost, 4.0);
    EXPECT_EQ(take_lines(), entry_only("spread"));
    EXPECT_FALSE(lorv::spread_work_grid_held());
    // Extents of -1 stand for no grid held.
    EXPECT_EQ(lorv::spread_work_grid_rows(), -1);
    EXPECT_EQ(lorv::spread_work_grid_cols(), -1);
    // The next call allocates again.
    small = {1, 1};
    EXPECT_EQ(spread(3.0, 1, 2, 1, 2, small.data(), 0), 2);
    EXPECT_EQ(small, (std::vector<double>{2, 3}));
}

TEST_F(Spread, WorkGridIsKeptReplacedOnNewExtentsAndReleased) {
    EXPECT_EQ(lorv::spread_work_grid_rows(), -1);
    std::vector<double> a(6, 1.0);
    ASSERT_EQ(spread(2.5, 1, 1, 2, 3, a.data(), 0), 6);
    const std::vector<double> first = a;
    EXPECT_EQ(lorv::spread_work_grid_rows(), 2);
    EXPECT_EQ(lorv::spread_work_grid_cols(), 3);

    std::vector<double> b(12, 0.5);
    // The budget of 100 reaches all twelve cells, so the grid is full of nonzero values before the
    // extents change back.
    ASSERT_EQ(spread(100.0, 2, 2, 3, 4, b.data(), 1), 12);
    EXPECT_EQ(lorv::spread_work_grid_rows(), 3);
    EXPECT_EQ(lorv::spread_work_grid_cols(), 4);

    // Same extents as the first call again, from another start: nothing of the
    // earlier calls shows through.
    std::vector<double> c(6, 1.0);
    ASSERT_EQ(spread(1.5, 2, 3, 2, 3, c.data(), 0), 4);
    // The first column is two steps away and 1.5 - 2 is below 0, so those cells must read 0.
    // Values left from an earlier call would show there.
    EXPECT_EQ(c, (std::vector<double>{0, 0.5, 0.5, 0, 0.5, 1.5}));
    std::vector<double> again(6, 1.0);
    ASSERT_EQ(spread(2.5, 1, 1, 2, 3, again.data(), 0), 6);
    EXPECT_EQ(again, first);

    lorv::release_spread_work_grid();
    EXPECT_FALSE(lorv::spread_work_grid_held());
    EXPECT_EQ(lorv::spread_work_grid_rows(), -1);
    EXPECT_EQ(lorv::spread_work_grid_cols(), -1);
    lorv::release_spread_work_grid();  // a second release finds nothing
    c.assign(6, 1.0);
    EXPECT_EQ(spread(2.5, 1, 1, 2, 3, c.data(), 0), 6);
}

TEST(Neighborhood, RecordsOrderFactorsAndValidity) {
    // 3 x 3 grid, barrier at (0, 1) (north of the centre).
    std::vector<double> g = {0, -2, 0, 0, 0, 0, 0, 0, NAN};
    const lorv::CMatrixView<double> view(g.data(), -1.0, 3, 3, 0, 0);
    // The records keep the order N, S, E, W and then the diagonals. The offset tables of the
    // reference searches follow it, and the search results depend on it where budgets tie.
    lorv::CNeighborhood n8(view, 8, true);
    ASSERT_EQ(n8.active_count(), 8);
    const char* names[8] = {"N", "S", "E", "W", "NE", "NW", "SE", "SW"};
    for (int k = 0; k < 8; ++k) {
        EXPECT_STREQ(n8.active(k).m_Name, names[k]);
        // Targets are -1 until compute is given a centre cell.
        EXPECT_EQ(n8.active(k).m_TargetRow, -1);
        EXPECT_EQ(n8.active(k).m_Factor, k < 4 ? 1.0 : 1.4);
    }
    n8.compute(1, 1);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(n8.active(k).m_Valid, k != 0) << names[k];  // SE holds NaN: valid
    EXPECT_EQ(n8.active(6).m_TargetRow, 2);
    EXPECT_EQ(n8.active(6).m_TargetCol, 2);
    n8.compute(0, 0);  // corner: S, E and SE lie inside, E is the barrier
    // In record order, only S and SE remain: the others lie outside the grid, apart from E, which
    // is the barrier.
    const bool corner[8] = {false, true, false, false, false, false, true, false};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(n8.active(k).m_Valid, corner[k]) << names[k];

    lorv::CNeighborhood n4(view, 4, true);
    // A neighbourhood of four takes the first four records, the straight steps.
    ASSERT_EQ(n4.active_count(), 4);
    for (int k = 0; k < 4; ++k) EXPECT_STREQ(n4.active(k).m_Name, names[k]);
    // The last argument set to false keeps the diagonal records but gives them factor 1.0.
    lorv::CNeighborhood flat(view, 8, false);
    EXPECT_EQ(flat.active(4).m_Factor, 1.0);
}

// The search written out plainly: a standard priority queue on a double-ended
// queue, the neighbourhood tested record by record. spread must leave exactly
// this buffer: equal budgets leave the queue in the same order, so even the
// results the improvement margin lets depend on that order agree.
std::vector<double> plain_spread(double budget, int r0, int c0, int rows, int cols, std::vector<double> cost,
                                 bool diagonal, int* reached) {
    using Step = lorv::CConnRoamer::Step;
    std::priority_queue<Step, std::deque<Step>, lorv::CConnRoamer::StepRanksBelow> q;
    std::vector<double> res(cost.size(), 0.0);
    const int dr[8] = {-1, 1, 0, 0, -1, -1, 1, 1}, dc[8] = {0, 0, 1, -1, 1, -1, 1, -1};
    // The flag changes only the price of a diagonal step; all eight neighbours are tried either
    // way.
    const double d = diagonal ? 1.4 : 1.0;
    const double f[8] = {1, 1, 1, 1, d, d, d, d};
    res[static_cast<std::size_t>(r0) * cols + c0] = budget;
    q.push(Step{budget, r0, c0});
    while (!q.empty()) {
        const Step s = q.top();
        q.pop();
        const double e = res[static_cast<std::size_t>(s.m_Row) * cols + s.m_Col];
        // A cell is queued again whenever it improves and its old entry stays behind. If it was
        // queued with 2.0 and later raised to 2.5, the 2.0 entry is skipped here because 2.5 is
        // greater.
        if (e > s.m_Remaining) continue;
        for (int k = 0; k < 8; ++k) {
            const int r = s.m_Row + dr[k], c = s.m_Col + dc[k];
            if (r < 0 || r >= rows || c < 0 || c >= cols) continue;
            const std::size_t at = static_cast<std::size_t>(r) * cols + c;
            if (cost[at] < 0) continue;
            const double g = res[at];
            if (g < 0) continue;
            const double t = e - f[k] * cost[at];
            // Both tests matter: the budget must not be used up, and the gain must exceed the
            // margin. A cell at 1.0 refuses 1.00005 and takes 1.0002. Unreached cells hold 0, so a
            // first arrival with 0.00005 left is refused too. A NaN cost fails both tests.
            if (t > 0 && t - g > 0.0001) {
                q.push(Step{t, r, c});
                res[at] = t;
            }
        }
    }
    *reached = 0;
    for (double v : res) *reached += v != 0;
    return res;
}

TEST_F(Spread, SameBufferAsThePlainSearchAlsoWhereBudgetsTie) {
    std::mt19937 rng(21);
    for (int trial = 0; trial < 160; ++trial) {
        const int rows = 1 + static_cast<int>(rng() % 40), cols = 1 + static_cast<int>(rng() % 40);
        std::vector<double> cost(static_cast<std::size_t>(rows) * cols);
        for (double& v : cost) {
            const int u = static_cast<int>(rng() % 100);
            // Diagonal pricing is on for even trials, so cases 0 and 2 run with factor 1.4 and
            // cases 1 and 3 with factor 1.
            switch (trial % 4) {
                case 0: v = static_cast<double>(rng() % 3); break;                      // ties everywhere
                case 1: v = u < 10 ? -1.0 : 0.25 * static_cast<double>(rng() % 9); break;  // barriers
                // These costs run from 0 to 0.00039, on both sides of the 0.0001 margin, so which
                // path arrives first decides the result.
                case 2: v = u < 5 ? std::nan("") : 1e-5 * static_cast<double>(rng() % 40); break;  // within the margin
                default: v = std::uniform_real_distribution<double>(0.0, 5.0)(rng);
            }
        }
        // The budget of 1e6 cannot run out on a grid of at most 1600 cells with these costs, so
        // only barriers and NaN cells limit the reach.
        const double budget = trial % 5 == 0 ? 1e6 : 1.0 + static_cast<double>(rng() % 40);
        const int r0 = static_cast<int>(rng() % rows), c0 = static_cast<int>(rng() % cols);
        const bool diagonal = trial % 2 == 0;
        int expect_reached = 0;
        const std::vector<double> expect = plain_spread(budget, r0, c0, rows, cols, cost, diagonal, &expect_reached);
        std::vector<double> got = cost;
        ASSERT_EQ(spread(budget, r0 + 1, c0 + 1, rows, cols, got.data(), diagonal ? 1 : 0), expect_reached);
        ASSERT_EQ(got.size(), expect.size());
        // Bytes are compared, so even a zero of the other sign would count as a difference.
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(std::memcmp(&got[i], &expect[i], sizeof(double)), 0)
                << "trial " << trial << " cell " << i << ": " << got[i] << " vs " << expect[i];
    }
}

TEST(StepQueue, PopsInTheOrderOfAStandardPriorityQueueOnADeque) {
    // Budgets from a handful of values, so nearly every pop chooses among equal
    // entries; rows and columns tell the entries apart.
    using Step = lorv::CConnRoamer::Step;
    std::mt19937 rng(5);
    for (int trial = 0; trial < 20; ++trial) {
        std::priority_queue<Step, std::deque<Step>, lorv::CConnRoamer::StepRanksBelow> plain;
        lorv::CStepQueue q;
        // Between one and six distinct budgets; with one, every entry ties and the order rests on
        // the heap's moves alone.
        const int values = 1 + trial % 6;
        int id = 0;
        for (int op = 0; op < 20000; ++op) {
            // An empty queue forces a push, so top and pop always have an entry. Pushes outnumber
            // pops 60 to 40 in the first half, growing the queues to about 2000 entries, and the
            // second half shrinks them again.
            const bool push = plain.empty() || rng() % 100 < (op < 10000 ? 60u : 40u);
            if (push) {
                // The running id is split over row and column, so 12345 becomes row 12, column
                // 345, and no two entries of a trial are alike.
                const Step s{static_cast<double>(rng() % values), id / 1000, id % 1000};
                ++id;
                plain.push(s);
                q.push(s);
            } else {
                const Step a = plain.top(), b = q.top();
                ASSERT_EQ(a.m_Remaining, b.m_Remaining);
                ASSERT_EQ(a.m_Row, b.m_Row) << "trial " << trial << " op " << op;
                ASSERT_EQ(a.m_Col, b.m_Col) << "trial " << trial << " op " << op;
                plain.pop();
                q.pop();
            }
            ASSERT_EQ(plain.size(), q.size());
        }
    }
}

}  // namespace
