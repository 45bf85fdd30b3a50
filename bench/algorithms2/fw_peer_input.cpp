// Writes the benchmark graph for the peers and the closure floyd_warshall makes of it.
//   fw_peer_input <links.txt> <closure.bin> [n] [links] [repeats]
// links.txt: "from to weight" per line, nodes from 0; closure.bin: n x n doubles,
// row-major, 0 meaning unreachable (and on the diagonal).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "algorithms/distances.h"
#include "bench/algorithms2/bench_inputs.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: fw_peer_input <links.txt> <closure.bin> [n] [links] [repeats]\n";
        return 2;
    }
    const int n = argc > 3 ? std::atoi(argv[3]) : 1000;
    const int m = argc > 4 ? std::atoi(argv[4]) : 10000;
    const int repeats = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
    const auto links = lorv_bench::random_graph(n, m);
    {
        std::ofstream out(argv[1]);
        for (const auto& l : links) out << l.from << ' ' << l.to << ' ' << l.weight << '\n';
    }
    double best = 1e300;
    std::vector<double> D;
    for (int run = 0; run < repeats; ++run) {
        D = lorv_bench::link_matrix(n, links);
        const auto t0 = std::chrono::steady_clock::now();
        if (floyd_warshall(n, D.data(), 1) != 1) return 1;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    std::ofstream bin(argv[2], std::ios::binary);
    bin.write(reinterpret_cast<const char*>(D.data()), static_cast<std::streamsize>(D.size() * sizeof(double)));
    std::printf("lorv floyd_warshall mode 1, n = %d, %d links: %.4f s (best of %d)\n", n, m, best, repeats);
    std::printf("RESULT lorv %.6f\n", best);
    return 0;
}
