// spread side by side with the search written straight from its rule on the
// standard priority queue (a max-heap on a double-ended queue), on the same
// inputs in one run, results checked equal cell for cell.
//   spread_queue [n ...]   (default 1000 4000); LORV_BENCH_REPS repetitions (default 3)
// Inputs per n: costs uniform in [1, 10) (few ties) and whole costs 1..4 (many
// ties), start at the centre, a budget that reaches every cell, diagonal 1.4.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/spread.h"
#include "../../tests/cpp/algorithms/spread_reference.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<double> costs(int n, bool whole, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(1.0, 10.0);
    std::vector<double> c(static_cast<std::size_t>(n) * n);
    for (double& v : c) v = whole ? static_cast<double>(1 + gen() % 4) : u(gen);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 4000};
    const char* reps_env = std::getenv("LORV_BENCH_REPS");
    const int reps = reps_env ? std::max(1, std::atoi(reps_env)) : 3;
    double load[3] = {0, 0, 0};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
        std::fclose(f);
    }
    std::printf("cores %u, threads 1 (spread is one search), load %.2f %.2f %.2f\n",
                std::thread::hardware_concurrency(), load[0], load[1], load[2]);
    std::printf("%-6s %-8s %12s %12s %8s %s\n", "n", "costs", "spread ms", "rule ms", "speedup", "equal");
    for (int n : sizes) {
        for (bool whole : {false, true}) {
            const std::vector<double> input = costs(n, whole, 17u + static_cast<unsigned>(n));
            const double budget = 1e9;
            double best_ours = 1e30, best_rule = 1e30;
            bool equal = true;
            for (int r = 0; r < reps; ++r) {
                // Interleaved, ours first then the rule's, each on a fresh copy.
                std::vector<double> ours = input;
                auto t0 = std::chrono::steady_clock::now();
                const int a = spread(budget, n / 2 + 1, n / 2 + 1, n, n, ours.data(), 1);
                best_ours = std::min(best_ours, seconds_since(t0));
                std::vector<double> rule = input;
                t0 = std::chrono::steady_clock::now();
                const int b = spread_reference::spread(budget, n / 2 + 1, n / 2 + 1, n, n, rule, true);
                best_rule = std::min(best_rule, seconds_since(t0));
                equal = equal && a == b && std::memcmp(ours.data(), rule.data(), ours.size() * sizeof(double)) == 0;
            }
            std::printf("%-6d %-8s %12.1f %12.1f %7.2fx %s\n", n, whole ? "1..4" : "[1,10)", best_ours * 1e3,
                        best_rule * 1e3, best_rule / best_ours, equal ? "yes" : "NO");
        }
    }
    return 0;
}
