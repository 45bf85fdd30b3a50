// spread and its step queue against the search written from the rule on the
// standard priority queue (spread_reference.h): every cell bit for bit, and
// the order in which equal budgets leave the queue, on many random grids whose
// costs make ties everywhere (whole costs, zero costs, barriers).
#include <gtest/gtest.h>

#include <cstring>
#include <queue>
#include <random>
#include <vector>

#include "algorithms/conn_roamer.h"
#include "algorithms/spread.h"
#include "spread_reference.h"

namespace {

std::vector<double> tied_costs(int rows, int cols, std::mt19937& rng, int kind) {
    std::vector<double> c(static_cast<std::size_t>(rows) * cols);
    for (double& v : c) {
        const unsigned u = rng() % 100;
        switch (kind) {
            case 0: v = static_cast<double>(1 + rng() % 3); break;                  // whole costs
            case 1: v = u < 30 ? 0.0 : static_cast<double>(rng() % 2); break;        // many zeros
            case 2: v = u < 15 ? -1.0 : 0.5 * static_cast<double>(1 + rng() % 4); break;  // barriers
            default: v = u < 5 ? -0.0 : 0.25 * static_cast<double>(rng() % 8); break;  // -0.0, quarters
        }
    }
    return c;
}

TEST(SpreadOrder, EveryCellMatchesTheRuleOnTiedGrids) {
    std::mt19937 rng(77);
    for (int trial = 0; trial < 160; ++trial) {
        const int rows = 1 + static_cast<int>(rng() % 60), cols = 1 + static_cast<int>(rng() % 60);
        const std::vector<double> cost = tied_costs(rows, cols, rng, trial % 4);
        const double budget = trial % 3 == 0 ? 1e6 : static_cast<double>(2 + rng() % 30) + (trial % 2 ? 0.5 : 0.0);
        const int r = 1 + static_cast<int>(rng() % rows), c = 1 + static_cast<int>(rng() % cols);
        const bool diagonal = (trial / 4) % 2 == 0;
        std::vector<double> want = cost;
        const int want_count = spread_reference::spread(budget, r, c, rows, cols, want, diagonal);
        std::vector<double> got = cost;
        ASSERT_EQ(spread(budget, r, c, rows, cols, got.data(), diagonal ? 1 : 0), want_count) << "trial " << trial;
        ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0) << "trial " << trial;
    }
    lorv::release_spread_work_grid();
}

// The queue fed exactly as a search feeds it: the pushes and pops of the rule's
// search replayed on CStepQueue pop the same entries in the same order.
TEST(SpreadOrder, TheQueuePopsEqualBudgetsInTheRulesOrder) {
    std::mt19937 rng(78);
    for (int trial = 0; trial < 40; ++trial) {
        const int rows = 40 + static_cast<int>(rng() % 80), cols = 40 + static_cast<int>(rng() % 80);
        // The rule's search, its every push and pop made on both queues at once.
        const std::vector<double> cost2 = tied_costs(rows, cols, rng, trial % 4);
        const double d = trial % 2 == 0 ? 1.4 : 1.0;
        const int dr[8] = {-1, +1, 0, 0, -1, -1, +1, +1};
        const int dc[8] = {0, 0, +1, -1, +1, -1, +1, -1};
        const double f[8] = {1, 1, 1, 1, d, d, d, d};
        std::vector<double> result(cost2.size(), 0.0);
        spread_reference::Queue rule;
        lorv::CStepQueue ours;
        const int r0 = rows / 2, c0 = cols / 2;
        result[static_cast<std::size_t>(r0) * cols + c0] = 1e6;
        rule.push({1e6, r0, c0});
        ours.push(lorv::CStep{1e6, r0, c0});
        std::size_t popped = 0, ties = 0;
        double last = -1;
        while (!rule.empty()) {
            ASSERT_FALSE(ours.empty());
            const spread_reference::Step a = rule.top();
            const lorv::CStep b = ours.top();
            ASSERT_EQ(std::memcmp(&a.remaining, &b.m_Remaining, sizeof(double)), 0) << "pop " << popped;
            ASSERT_EQ(a.row, b.m_Row) << "trial " << trial << " pop " << popped;
            ASSERT_EQ(a.col, b.m_Col) << "trial " << trial << " pop " << popped;
            if (a.remaining == last) ++ties;
            last = a.remaining;
            rule.pop();
            ours.pop();
            ++popped;
            const double e = result[static_cast<std::size_t>(a.row) * cols + a.col];
            if (e > a.remaining) continue;
            for (int k = 0; k < 8; ++k) {
                const int tr = a.row + dr[k], tc = a.col + dc[k];
                if (tr < 0 || tr >= rows || tc < 0 || tc >= cols) continue;
                const std::size_t at = static_cast<std::size_t>(tr) * cols + tc;
                if (cost2[at] < 0) continue;
                const double t = e - f[k] * cost2[at];
                if (t > 0 && t - result[at] > 0.0001) {
                    rule.push({t, tr, tc});
                    ours.push(lorv::CStep{t, tr, tc});
                    result[at] = t;
                }
            }
        }
        EXPECT_TRUE(ours.empty());
        EXPECT_GT(ties, popped / 10) << "trial " << trial << ": the grid should make many equal budgets";
    }
}

// Equal budgets first in, first out: a queue that pops the same budgets in the
// same order as the rule's and differs only among equal ones.
class ArrivalOrderQueue {
public:
    void push(const spread_reference::Step& s) { m_Heap.push(Entry{s, m_Next++}); }
    const spread_reference::Step& top() const { return m_Heap.top().step; }
    void pop() { m_Heap.pop(); }
    bool empty() const { return m_Heap.empty(); }

private:
    struct Entry {
        spread_reference::Step step;
        unsigned long seq;
    };
    struct Below {
        bool operator()(const Entry& a, const Entry& b) const {
            if (a.step.remaining != b.step.remaining) return a.step.remaining < b.step.remaining;
            return a.seq > b.seq;
        }
    };
    std::priority_queue<Entry, std::vector<Entry>, Below> m_Heap;
    unsigned long m_Next = 0;
};

// Costs of 0, 1 or 2 sixteen-thousandths: two steps into one cell from cells of
// equal budget differ by less than the 0.0001 margin, so whichever of the two
// leaves the queue first decides the cell. Here the order of equal budgets
// shows in the cells themselves, which must still be the rule's, bit for bit.
TEST(SpreadOrder, EveryCellMatchesTheRuleWhereEqualBudgetsDecideCells) {
    std::mt19937 rng(79);
    int decided_by_order = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const int rows = 8 + static_cast<int>(rng() % 60), cols = 8 + static_cast<int>(rng() % 60);
        std::vector<double> cost(static_cast<std::size_t>(rows) * cols);
        for (double& v : cost) v = static_cast<double>(rng() % 3) / 16384.0;
        const double budget = 0.002 + 0.00005 * static_cast<double>(rng() % 40);
        const int r = 1 + static_cast<int>(rng() % rows), c = 1 + static_cast<int>(rng() % cols);
        const bool diagonal = trial % 4 != 3;
        std::vector<double> want = cost;
        const int want_count = spread_reference::spread(budget, r, c, rows, cols, want, diagonal);
        std::vector<double> got = cost;
        ASSERT_EQ(spread(budget, r, c, rows, cols, got.data(), diagonal ? 1 : 0), want_count) << "trial " << trial;
        ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0) << "trial " << trial;
        std::vector<double> other = cost;
        spread_reference::spread_on<ArrivalOrderQueue>(budget, r, c, rows, cols, other, diagonal);
        if (std::memcmp(other.data(), want.data(), other.size() * sizeof(double)) != 0) ++decided_by_order;
    }
    lorv::release_spread_work_grid();
    // The fixture is one where the order matters: another order of equal
    // budgets gives other cells on most of these grids.
    EXPECT_GT(decided_by_order, 20);
}

}  // namespace
