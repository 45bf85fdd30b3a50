// The cost spread written straight from its rule, with the standard priority
// queue on a double-ended queue: the reference that spread's own queue and
// search must match cell for cell, ties included (tests and benchmarks).
#pragma once

#include <deque>
#include <queue>
#include <vector>

namespace spread_reference {

struct Step {
    double remaining;
    int row;
    int col;
};

struct RanksBelow {
    bool operator()(const Step& a, const Step& b) const { return a.remaining < b.remaining; }
};

using Queue = std::priority_queue<Step, std::deque<Step>, RanksBelow>;

// spread(budget, start_row, start_col, rows, cols, cost, diagonal) for valid
// arguments: cost becomes the result, the count of non-zero cells is returned.
// `pops`, when given, receives every entry taken from the queue, stale or not.
// spread_on<Q> runs the same search on another queue Q (push, top, pop, empty),
// to show what a different order of equal budgets changes.
template <class Q>
int spread_on(double budget, int start_row, int start_col, int rows, int cols, std::vector<double>& cost,
              bool diagonal, std::vector<Step>* pops = nullptr);

inline int spread(double budget, int start_row, int start_col, int rows, int cols, std::vector<double>& cost,
                  bool diagonal, std::vector<Step>* pops = nullptr) {
    return spread_on<Queue>(budget, start_row, start_col, rows, cols, cost, diagonal, pops);
}

template <class Q>
int spread_on(double budget, int start_row, int start_col, int rows, int cols, std::vector<double>& cost,
              bool diagonal, std::vector<Step>* pops) {
    std::vector<double> result(cost.size(), 0.0);
    const double d = diagonal ? 1.4 : 1.0;
    // N, S, E, W, NE, NW, SE, SW
    const int dr[8] = {-1, +1, 0, 0, -1, -1, +1, +1};
    const int dc[8] = {0, 0, +1, -1, +1, -1, +1, -1};
    const double factor[8] = {1, 1, 1, 1, d, d, d, d};
    Q q;
    const int r0 = start_row - 1, c0 = start_col - 1;
    result[static_cast<std::size_t>(r0) * cols + c0] = budget;
    q.push(Step{budget, r0, c0});
    while (!q.empty()) {
        const Step s = q.top();
        q.pop();
        if (pops) pops->push_back(s);
        const double e = result[static_cast<std::size_t>(s.row) * cols + s.col];
        if (e > s.remaining) continue;
        for (int k = 0; k < 8; ++k) {
            const int tr = s.row + dr[k], tc = s.col + dc[k];
            if (tr < 0 || tr >= rows || tc < 0 || tc >= cols) continue;
            const std::size_t at = static_cast<std::size_t>(tr) * cols + tc;
            if (cost[at] < 0) continue;
            const double g = result[at];
            if (g < 0) continue;
            const double t = e - factor[k] * cost[at];
            if (t > 0 && t - g > 0.0001) {
                q.push(Step{t, tr, tc});
                result[at] = t;
            }
        }
    }
    int count = 0;
    for (std::size_t i = 0; i < cost.size(); ++i) {
        cost[i] = result[i];
        if (result[i] != 0) ++count;  // a NaN counts as non-zero
    }
    return count;
}

}  // namespace spread_reference
