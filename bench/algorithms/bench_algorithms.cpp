// Benchmarks of spread and patch_scan on the inputs the peer scripts read.
//
//   bench_algorithms --data-dir=DIR [google benchmark flags]
//
// writes into DIR the inputs (raw little-endian arrays, row-major) and this
// library's results for the peers to check against:
//   spread_cost_<n>.f64      n x n costs in [1, 10), start cell at the centre
//   spread_result_<n>.f64    what spread left in the buffer (n = 2000)
//   patch_classes_<n>.i32    n x n classes 0, 1, 2
//   patch_labels_<n>.i32     what patch_scan left in the buffer (n = 4000)
// and then runs the benchmarks on the same arrays.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algorithms/cell_transforms.h"
#include "algorithms/spread.h"

namespace {

const double kBudget = 1.0e6;  // reaches every cell of the largest grid

std::vector<double> make_costs(int n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(1.0, 10.0);
    std::vector<double> c(static_cast<std::size_t>(n) * n);
    for (double& v : c) v = u(rng);
    return c;
}

std::vector<int> make_classes(int n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<int> c(static_cast<std::size_t>(n) * n);
    for (int& v : c) v = static_cast<int>(rng() % 3);
    return c;
}

template <typename T>
void write_raw(const std::string& path, const std::vector<T>& v) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(v.data(), sizeof(T), v.size(), f) != v.size()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::fclose(f);
}

void BM_spread(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> costs = make_costs(n, 1);
    std::vector<double> buf;
    long settled = 0;
    for (auto _ : state) {
        state.PauseTiming();
        buf = costs;
        state.ResumeTiming();
        const int reached = spread(kBudget, n / 2 + 1, n / 2 + 1, n, n, buf.data(), 1);
        if (reached != n * n) state.SkipWithError("spread did not reach every cell");
        settled += reached;
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["cells_per_s"] = benchmark::Counter(static_cast<double>(settled), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_spread)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_patch_scan(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<int> classes = make_classes(n, 2);
    std::vector<int> buf;
    for (auto _ : state) {
        state.PauseTiming();
        buf = classes;
        state.ResumeTiming();
        int patches = 0;
        if (patch_scan(buf.data(), n, n, 8, -1, &patches) != 1) state.SkipWithError("patch_scan failed");
        state.counters["patches"] = patches;
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["cells_per_s"] =
        benchmark::Counter(static_cast<double>(n) * n * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_patch_scan)->Arg(400)->Arg(4000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void write_inputs(const std::string& dir) {
    for (int n : {500, 2000}) {
        const std::vector<double> c = make_costs(n, 1);
        write_raw(dir + "/spread_cost_" + std::to_string(n) + ".f64", c);
        if (n == 2000) {
            std::vector<double> r = c;
            spread(kBudget, n / 2 + 1, n / 2 + 1, n, n, r.data(), 1);
            write_raw(dir + "/spread_result_" + std::to_string(n) + ".f64", r);
        }
    }
    for (int n : {400, 4000}) {
        const std::vector<int> c = make_classes(n, 2);
        write_raw(dir + "/patch_classes_" + std::to_string(n) + ".i32", c);
        if (n == 4000) {
            std::vector<int> l = c;
            int patches = 0;
            patch_scan(l.data(), n, n, 8, -1, &patches);
            write_raw(dir + "/patch_labels_" + std::to_string(n) + ".i32", l);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--data-dir=", 11) == 0)
            write_inputs(argv[i] + 11);
        else
            rest.push_back(argv[i]);
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
