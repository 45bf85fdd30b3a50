// Why spread keeps a binary heap: the search run with other queues that pop the
// same budgets in the same (non-increasing) order and differ only in the order of
// equal budgets, against the standard priority queue on a double-ended queue that
// fixes spread's results. For each queue and input it prints how many popped
// entries and how many result cells differ from the standard queue's.
//   spread_tie_orders [n]   (default 300)
// Queues: the standard max-heap (the reference); a monotone radix heap keyed on
// the budget's bits (equal budgets leave a bucket last in, first out); the same
// budgets with ties broken first in, first out and last in, first out; a 4-ary
// heap with the standard heap's sift rules (larger child, the later one on a tie).
// Inputs: all costs 1, whole costs 1..4, costs uniform in [1, 10), costs of 0, 1 or
// 2 sixteen-thousandths (steps that differ by less than the 0.0001 margin, so the
// first of two equal budgets to leave the queue decides a cell); diagonal 1.4
// and 1.0; start at the centre; a budget that reaches every cell.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <queue>
#include <random>
#include <vector>

#include "spread_reference.h"

namespace {

using spread_reference::Step;

// Every queue here offers what spread's reference search asks of one: push,
// top, pop and empty.
// Budgets are > 0, so their IEEE bits order like unsigned integers; the
// complement turns the max-queue into the min-queue a radix heap keeps.
std::uint64_t radix_key(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return ~b;
}

struct RadixQueue {
    std::vector<std::pair<std::uint64_t, Step>> bucket[65];
    std::uint64_t last = 0;
    std::size_t size = 0;
    static int index(std::uint64_t k, std::uint64_t last) { return k == last ? 0 : 64 - __builtin_clzll(k ^ last); }
    void push(const Step& s) {
        const std::uint64_t k = radix_key(s.remaining);
        bucket[index(k, last)].push_back({k, s});
        ++size;
    }
    bool empty() const { return size == 0; }
    // Brings the entries of the next smallest key into bucket 0 once it is empty.
    void settle() {
        if (bucket[0].empty()) {
            int b = 1;
            while (bucket[b].empty()) ++b;
            std::uint64_t m = UINT64_MAX;
            for (const auto& e : bucket[b]) m = std::min(m, e.first);
            last = m;
            std::vector<std::pair<std::uint64_t, Step>> moving;
            moving.swap(bucket[b]);
            for (const auto& e : moving) bucket[index(e.first, last)].push_back(e);
        }
    }
    const Step& top() {
        settle();
        return bucket[0].back().second;
    }
    void pop() {
        settle();
        bucket[0].pop_back();
        --size;
    }
};

// Equal budgets by arrival: first in, first out (fifo) or last in, first out.
template <bool Fifo>
struct ArrivalQueue {
    struct Entry {
        Step s;
        std::uint64_t seq;
    };
    struct Below {
        bool operator()(const Entry& a, const Entry& b) const {
            if (a.s.remaining != b.s.remaining) return a.s.remaining < b.s.remaining;
            return Fifo ? a.seq > b.seq : a.seq < b.seq;
        }
    };
    std::priority_queue<Entry, std::vector<Entry>, Below> q;
    std::uint64_t seq = 0;
    void push(const Step& s) { q.push(Entry{s, seq++}); }
    bool empty() const { return q.empty(); }
    const Step& top() const { return q.top().s; }
    void pop() { q.pop(); }
};

// A d-ary max-heap with the standard heap's rules carried over: a pop moves the
// hole down along the largest child (the last of equal ones) to a leaf and the
// last entry rises from there; a push rises while its parent is smaller.
template <int D>
struct DaryQueue {
    std::vector<Step> h;
    void push(const Step& s) {
        h.push_back(s);
        rise(h.size() - 1, s);
    }
    bool empty() const { return h.empty(); }
    const Step& top() const { return h[0]; }
    void pop() {
        const Step last = h.back();
        h.pop_back();
        if (h.empty()) return;
        std::size_t hole = 0;
        for (;;) {
            const std::size_t first = D * hole + 1;
            if (first >= h.size()) break;
            std::size_t best = first;
            for (std::size_t c = first + 1; c < std::min(first + D, h.size()); ++c)
                if (!(h[c].remaining < h[best].remaining)) best = c;
            h[hole] = h[best];
            hole = best;
        }
        rise(hole, last);
    }
    void rise(std::size_t hole, const Step& s) {
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / D;
            if (!(h[parent].remaining < s.remaining)) break;
            h[hole] = h[parent];
            hole = parent;
        }
        h[hole] = s;
    }
};

// The search of spread on queue Q from the centre cell; `pops` gets every
// popped entry.
template <class Q>
std::vector<double> search(int n, const std::vector<double>& cost, double budget, bool diagonal,
                           std::vector<Step>& pops) {
    std::vector<double> result = cost;
    spread_reference::spread_on<Q>(budget, n / 2 + 1, n / 2 + 1, n, n, result, diagonal, &pops);
    return result;
}

template <class Q>
void compare(const char* name, int n, const std::vector<double>& cost, double budget, bool diagonal,
             const std::vector<double>& ref, const std::vector<Step>& ref_pops) {
    std::vector<Step> pops;
    const std::vector<double> out = search<Q>(n, cost, budget, diagonal, pops);
    std::size_t cells = 0;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (std::memcmp(&out[i], &ref[i], sizeof(double)) != 0) ++cells;
    std::size_t order = 0, same_budgets = 1;
    const std::size_t m = std::min(pops.size(), ref_pops.size());
    for (std::size_t i = 0; i < m; ++i) {
        if (pops[i].row != ref_pops[i].row || pops[i].col != ref_pops[i].col) ++order;
        if (pops[i].remaining != ref_pops[i].remaining) same_budgets = 0;
    }
    std::printf("  %-28s pops %9zu  pops in another order %9zu  budgets in the same order %s  cells differing %8zu\n",
                name, pops.size(), order, same_budgets && pops.size() == ref_pops.size() ? "yes" : "no ", cells);
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(3, std::atoi(argv[1])) : 300;
    for (int kind = 0; kind < 4; ++kind)
        for (int diag = 1; diag >= 0; --diag) {
            std::mt19937_64 gen(11 + kind);
            std::uniform_real_distribution<double> u(1.0, 10.0);
            std::vector<double> cost(static_cast<std::size_t>(n) * n);
            for (double& v : cost)
                v = kind == 0   ? 1.0
                    : kind == 1 ? static_cast<double>(1 + gen() % 4)
                    : kind == 2 ? u(gen)
                                : static_cast<double>(gen() % 3) / 16384.0;
            const double budget = kind == 3 ? 0.005 * n : 20.0 * n;
            std::printf("%d x %d, %s, diagonal %s\n", n, n,
                        kind == 0   ? "all costs 1"
                        : kind == 1 ? "whole costs 1..4"
                        : kind == 2 ? "costs uniform in [1, 10)"
                                    : "costs 0, 1 or 2 / 16384",
                        diag ? "1.4" : "1.0");
            std::vector<Step> ref_pops;
            const std::vector<double> ref = search<spread_reference::Queue>(n, cost, budget, diag != 0, ref_pops);
            std::size_t ties = 0;
            for (std::size_t i = 1; i < ref_pops.size(); ++i) ties += ref_pops[i].remaining == ref_pops[i - 1].remaining;
            std::printf("  standard heap: %zu pops, %zu of them equal to the one before\n", ref_pops.size(), ties);
            compare<RadixQueue>("radix heap", n, cost, budget, diag != 0, ref, ref_pops);
            compare<ArrivalQueue<true>>("ties first in, first out", n, cost, budget, diag != 0, ref, ref_pops);
            compare<ArrivalQueue<false>>("ties last in, first out", n, cost, budget, diag != 0, ref, ref_pops);
            compare<DaryQueue<4>>("4-ary heap", n, cost, budget, diag != 0, ref, ref_pops);
            compare<DaryQueue<2>>("2-ary, same rules (check)", n, cost, budget, diag != 0, ref, ref_pops);
        }
    return 0;
}
