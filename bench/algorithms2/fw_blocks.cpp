// floyd_warshall's closure against its block of pivots and the thread count,
// n = 1000 on the benchmarks' random graph of 10 000 links (mode 1), every run
// checked bit for bit against the plain k, i, j loop.
//   fw_blocks [reps] [threads,...] [blocks,...]   (default 5, 1,8,15, 32,64,96,128)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "algorithms/distances.h"
#include "bench/algorithms2/bench_inputs.h"
#include "platform/threads.h"

namespace {

// Readings come from the monotonic clock, so only the difference of two calls means anything, and
// a change of the system time cannot distort it.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Items pass through atoi and are raised to at least 1, so "8,,x" gives 8, 1, 1; a null or empty
// string gives dflt.
std::vector<int> list_of(const char* s, std::vector<int> dflt) {
    if (!s) return dflt;
    std::vector<int> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::max(1, std::atoi(item.c_str())));
    return out.empty() ? dflt : out;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::vector<int> threads = list_of(argc > 2 ? argv[2] : nullptr, {1, 8, 15});
    const std::vector<int> blocks = list_of(argc > 3 ? argv[3] : nullptr, {32, 64, 96, 128});
    const int n = 1000;
    // 10 000 links out of 999 000 possible ordered pairs, so random_graph rarely has to redraw a
    // duplicate.
    const std::vector<double> links = lorv_bench::link_matrix(n, lorv_bench::random_graph(n, 10 * n));
    std::vector<double> plain = links;
    lorv::floyd_warshall_plain(n, plain.data(), 1);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("cores usable %d, n = %d, best of %d, load average %.2f %.2f %.2f\n", platform::usable_cores(), n,
                reps, load[0], load[1], load[2]);
    for (int t : threads) {
        // The final 1 overwrites the value left by the previous pass.
        setenv("LORV_THREADS", std::to_string(t).c_str(), 1);
        for (int b : blocks) {
            double best = 1e30;
            bool same = true;
            for (int r = 0; r < reps; ++r) {
                // The closure is built in place, so each repetition needs the unclosed links
                // again; copying before t0 keeps it out of the time.
                std::vector<double> D = links;
                const double t0 = now();
                lorv::floyd_warshall_fast(n, D.data(), 1, b);
                best = std::min(best, now() - t0);
                // Compared after the clock is read; one mismatch keeps same false for the
                // remaining repetitions.
                same = same && std::memcmp(D.data(), plain.data(), sizeof(double) * D.size()) == 0;
            }
            std::printf("threads %2d  block %3d  %8.2f ms  %s\n", t, b, best * 1e3,
                        same ? "same bits as the plain loop" : "DIFFERENT");
        }
    }
    // Read again so that load which changed during the runs shows beside the timings.
    getloadavg(load, 3);
    std::printf("load average after %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
