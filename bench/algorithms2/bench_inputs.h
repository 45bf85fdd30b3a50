// Inputs shared by the benchmarks and the peer runs, generated the same way each time.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace lorv_bench {

struct Link {
    int from, to;
    double weight;
};

// `links` distinct directed links between distinct nodes of an n-node graph, with
// whole-number weights 1..100 (so every path sum is exact and the peers' distances
// can be compared bit for bit).
inline std::vector<Link> random_graph(int n, int links, std::uint64_t seed = 42) {
    std::mt19937_64 rng(seed);
    std::set<std::pair<int, int>> seen;
    std::vector<Link> out;
    while (static_cast<int>(out.size()) < links) {
        const int i = static_cast<int>(rng() % n), j = static_cast<int>(rng() % n);
        if (i == j || !seen.insert({i, j}).second) continue;
        out.push_back({i, j, static_cast<double>(1 + rng() % 100)});
    }
    return out;
}

inline std::vector<double> link_matrix(int n, const std::vector<Link>& links) {
    std::vector<double> D(static_cast<std::size_t>(n) * n, 0.0);
    for (const Link& l : links) D[static_cast<std::size_t>(l.from) * n + l.to] = l.weight;
    return D;
}

// A rows x cols grid of D8 codes in which every cell flows one step toward the
// outlet in the middle of the bottom row (diagonally while both row and column
// differ), and the outlet flows south off the grid: every cell drains to it.
inline std::vector<int> d8_to_one_outlet(int rows, int cols) {
    std::vector<int> dir(static_cast<std::size_t>(rows) * cols);
    const int orow = rows - 1, ocol = cols / 2;
    // code[dr + 1][dc + 1]
    const int code[3][3] = {{32, 64, 128}, {16, 0, 1}, {8, 4, 2}};
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int dr = (orow > r) - (orow < r), dc = (ocol > c) - (ocol < c);
            dir[static_cast<std::size_t>(r) * cols + c] = (dr == 0 && dc == 0) ? 4 : code[dr + 1][dc + 1];
        }
    return dir;
}

}  // namespace lorv_bench
