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
#include <string>
#include <vector>

#include "algorithms/distances.h"
#include "bench/algorithms2/bench_inputs.h"
#include "platform/threads.h"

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
    // At the thread setting in effect (LORV_THREADS, default the usable cores)
    // and on one thread; the closure written is the one of the setting in effect.
    auto best_at = [&](const char* threads, std::vector<double>& D) {
        if (threads) setenv("LORV_THREADS", threads, 1);
        double best = 1e300;
        for (int run = 0; run < repeats; ++run) {
            D = lorv_bench::link_matrix(n, links);
            const auto t0 = std::chrono::steady_clock::now();
            if (floyd_warshall(n, D.data(), 1) != 1) std::exit(1);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        return best;
    };
    const int threads = platform::thread_setting();
    std::vector<double> D, D1;
    const double best = best_at(nullptr, D);
    const std::string setting = std::to_string(threads);
    const double one = best_at("1", D1);
    setenv("LORV_THREADS", setting.c_str(), 1);
    const bool same = D == D1;
    std::ofstream bin(argv[2], std::ios::binary);
    bin.write(reinterpret_cast<const char*>(D.data()), static_cast<std::streamsize>(D.size() * sizeof(double)));
    std::printf("lorv floyd_warshall mode 1, n = %d, %d links: %.4f s on %d threads, %.4f s on 1 (best of %d), "
                "same closure: %s; usable cores %d\n",
                n, m, best, threads, one, repeats, same ? "yes" : "NO", platform::usable_cores());
    std::printf("RESULT lorv %.6f %.6f %d %d\n", best, one, threads, same ? 1 : 0);
    return same ? 0 : 1;
}
