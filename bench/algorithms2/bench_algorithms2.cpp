// Wet spread, eudist and floyd_warshall on benchmark-sized inputs.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstring>
#include <random>
#include <vector>

#include "algorithms/distances.h"
#include "algorithms/parallel.h"
#include "algorithms/wetspread.h"
#include "bench/algorithms2/bench_inputs.h"

namespace {

// The closure overwrites its input matrix, so D is copied back from `start` before every run, with
// the timer paused to keep the copy out of the figure. The link count scales with n: 10 000 links
// for n = 1000.
void BM_FloydWarshall(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto links = lorv_bench::random_graph(n, 10 * n);
    const auto start = lorv_bench::link_matrix(n, links);
    std::vector<double> D;
    for (auto _ : state) {
        state.PauseTiming();
        D = start;
        state.ResumeTiming();
        if (floyd_warshall(n, D.data(), 1) != 1) state.SkipWithError("floyd_warshall failed");
        benchmark::DoNotOptimize(D.data());
    }
}
// Wall-clock time is the one to report here, as the main thread's CPU time would leave out work
// done on other threads.
BENCHMARK(BM_FloydWarshall)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain k, i, j loop the fast path reproduces: the figure it is measured against.
void BM_FloydWarshallPlainLoop(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // The same n, link count and default seed as BM_FloydWarshall give the same matrix, which
    // keeps the two figures comparable.
    const auto start = lorv_bench::link_matrix(n, lorv_bench::random_graph(n, 10 * n));
    std::vector<double> D;
    for (auto _ : state) {
        state.PauseTiming();
        D = start;
        state.ResumeTiming();
        lorv::floyd_warshall_plain(n, D.data(), 1);
        benchmark::DoNotOptimize(D.data());
    }
}
BENCHMARK(BM_FloydWarshallPlainLoop)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Holds 10 x 2000 x 2000 = 40 million doubles, 320 MB. One generator with a fixed seed fills
// `reference` first and `values` after it, so changing the order or number of draws changes the
// data.
struct Stack {
    int layers = 10, rows = 2000, cols = 2000;
    std::vector<double> reference, values, result;
    Stack() {
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> u(-100, 100);
        reference.resize(layers);
        for (double& v : reference) v = u(rng);
        values.resize(static_cast<std::size_t>(layers) * rows * cols);
        for (double& v : values) v = u(rng);
        // -9999 is also the value handed to eudist_dbl as its fourth argument. It lies outside the
        // -100..100 range of the draws, so only the positions 0, 97, 194 and so on hold it.
        for (std::size_t q = 0; q < values.size(); q += 97) values[q] = -9999;
        result.resize(static_cast<std::size_t>(rows) * cols);
    }
};
// Built on the first call and shared by the benchmarks that use it. They call it before their
// timing loops, so the fill is not timed.
Stack& stack() {
    static Stack s;
    return s;
}

void BM_EudistDbl(benchmark::State& state) {
    Stack& s = stack();
    const int skip = static_cast<int>(state.range(0));
    for (auto _ : state) {
        eudist_dbl(s.layers, s.rows, s.cols, -9999, s.reference.data(), s.values.data(), s.result.data(), skip);
        benchmark::DoNotOptimize(s.result.data());
    }
    // Counts the input values only, not `result`; BM_ReadStackOnce uses the same formula, so the
    // two rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.values.size() * sizeof(double));
}
BENCHMARK(BM_EudistDbl)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One read of the same stack: a sum over every value in four independent vector
// sums (AVX2 where the processor has it), the floor that any pass over the stack pays.
__attribute__((target("avx2"))) double read_stack_avx2(const double* v, std::size_t n) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    std::size_t q = 0;
    // The bound keeps each 16-value step inside the array: with n = 18 one step runs and the
    // scalar loop below adds the last 2. Loads are unaligned because a worker's share can begin at
    // any element.
    for (; q + 16 <= n; q += 16) {
        a0 = _mm256_add_pd(a0, _mm256_loadu_pd(v + q));
        a1 = _mm256_add_pd(a1, _mm256_loadu_pd(v + q + 4));
        a2 = _mm256_add_pd(a2, _mm256_loadu_pd(v + q + 8));
        a3 = _mm256_add_pd(a3, _mm256_loadu_pd(v + q + 12));
    }
    // _mm256_store_pd needs a 32-byte aligned target.
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3)));
    double sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; q < n; ++q) sum += v[q];
    return sum;
}

// Same scheme with two doubles per register, so 8 values a step; needs no target attribute on
// x86-64, where SSE2 is baseline.
double read_stack_sse2(const double* v, std::size_t n) {
    __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    std::size_t q = 0;
    for (; q + 8 <= n; q += 8) {
        a0 = _mm_add_pd(a0, _mm_loadu_pd(v + q));
        a1 = _mm_add_pd(a1, _mm_loadu_pd(v + q + 2));
        a2 = _mm_add_pd(a2, _mm_loadu_pd(v + q + 4));
        a3 = _mm_add_pd(a3, _mm_loadu_pd(v + q + 6));
    }
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, _mm_add_pd(_mm_add_pd(a0, a1), _mm_add_pd(a2, a3)));
    double sum = lanes[0] + lanes[1];
    for (; q < n; ++q) sum += v[q];
    return sum;
}

// On as many threads as eudist_dbl takes for this stack (LORV_THREADS, capped
// by the same minimum of values per worker), each reading its share.
void BM_ReadStackOnce(benchmark::State& state) {
    Stack& s = stack();
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    const int threads = lorv::threads_for(static_cast<std::int64_t>(s.values.size()), 1 << 18);
    // One slot per worker, so the sums need no lock. They are never added up, only kept observable
    // so that the reads are not optimised away.
    std::vector<double> part(static_cast<std::size_t>(threads));
    for (auto _ : state) {
        lorv::run_team(threads, [&](int id, int team, lorv::CTeamBarrier&) {
            std::int64_t lo, hi;
            lorv::team_share(static_cast<std::int64_t>(s.values.size()), id, team, lo, hi);
            const double* v = s.values.data() + lo;
            // The AVX2 version may run only where the processor supports it, hence the test made
            // once before the loop.
            part[id] = avx2 ? read_stack_avx2(v, hi - lo) : read_stack_sse2(v, hi - lo);
        });
        benchmark::DoNotOptimize(part.data());
    }
    state.counters["threads"] = threads;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.values.size() * sizeof(double));
}
BENCHMARK(BM_ReadStackOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

// 4000 x 4000 D8 cells draining to one outlet, unit costs; started at the outlet
// (everything is a tributary) and at the far corner (a 4000-cell path first).
void BM_Wetspread(benchmark::State& state) {
    const int n = 4000;
    // Static, so the grid is built once and reused when the library calls this function again.
    static const std::vector<int> dir = lorv_bench::d8_to_one_outlet(n, n);
    static std::vector<double> cost(static_cast<std::size_t>(n) * n, 1.0);
    std::vector<double> result(cost.size());
    // Start cells count from 1: the outlet at zero-based (3999, 2000) is passed as (4000, 2001).
    // From corner (1, 1) the path takes 2000 diagonal steps and then 1999 south, 4000 cells with
    // the start.
    const int start_row = state.range(0) == 0 ? n : 1, start_col = state.range(0) == 0 ? n / 2 + 1 : 1;
    std::size_t wetted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Cleared so that the nonzero cells counted below come from this run alone.
        std::memset(result.data(), 0, result.size() * sizeof(double));
        state.ResumeTiming();
        // The amount, 1e9, is far above the 16 million that all unit costs add up to.
        const int code = wetspread(1e9, start_row, start_col, n, n, cost.data(), const_cast<int*>(dir.data()),
                                   result.data());
        if (code != 1) state.SkipWithError("wetspread failed");
        state.PauseTiming();
        wetted = 0;
        for (double v : result) wetted += v != 0;
        state.ResumeTiming();
    }
    state.counters["cells_wetted"] = static_cast<double>(wetted);
    // Multiplies the last run's count by the iterations, which holds because every run has the
    // same input.
    state.counters["cells_per_s"] =
        benchmark::Counter(static_cast<double>(wetted) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Wetspread)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
