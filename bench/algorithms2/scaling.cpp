// Time against worker threads for the kernels that split their work:
//   eudist_dbl 10 layers x 2000 x 2000 (and one read of the same stack, on as
//   many threads, as the floor), floyd_warshall mode 1 n = 1000 (10 000 links),
//   patch_scan 4000 x 4000, 3 classes, 8 neighbours.
// Beside floyd_warshall, the machine's own ceiling for compute-bound work: as
// many independent one-thread closures, each on its own copy, run at once as
// there are threads; "ceiling" is the throughput they reach over one alone (on
// a shared or virtual machine it falls short of the thread count).
// For each LORV_THREADS in the list (default 1 2 4 8 and the usable cores) the
// best of REPS runs, the speed-up over one thread, and a check that every thread
// count wrote the same bits as one thread.
//   scaling [reps] [thread counts...]
#include <immintrin.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algorithms/cell_transforms.h"
#include "algorithms/distances.h"
#include "algorithms/parallel.h"
#include "bench/algorithms2/bench_inputs.h"
#include "platform/threads.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <typename Prepare, typename Run>
double best_of(int reps, Prepare&& prepare, Run&& run) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        prepare();
        const double t0 = now();
        run();
        best = std::min(best, now() - t0);
    }
    return best;
}

__attribute__((target("avx2"))) double sum_avx2(const double* v, std::size_t lo, std::size_t hi) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    std::size_t q = lo;
    for (; q + 16 <= hi; q += 16) {
        a0 = _mm256_add_pd(a0, _mm256_loadu_pd(v + q));
        a1 = _mm256_add_pd(a1, _mm256_loadu_pd(v + q + 4));
        a2 = _mm256_add_pd(a2, _mm256_loadu_pd(v + q + 8));
        a3 = _mm256_add_pd(a3, _mm256_loadu_pd(v + q + 12));
    }
    double out[4];
    _mm256_storeu_pd(out, _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3)));
    double s = out[0] + out[1] + out[2] + out[3];
    for (; q < hi; ++q) s += v[q];
    return s;
}

// One read of the stack on the same team sizes eudist uses: the streaming floor.
double read_once(const std::vector<double>& v, int threads) {
    std::vector<double> part(static_cast<std::size_t>(std::max(threads, 1)), 0.0);
    lorv::run_team(threads, [&](int id, int team, lorv::CTeamBarrier&) {
        std::int64_t lo, hi;
        lorv::team_share(static_cast<std::int64_t>(v.size()), id, team, lo, hi);
        part[id] = sum_avx2(v.data(), static_cast<std::size_t>(lo), static_cast<std::size_t>(hi));
    });
    double s = 0;
    for (double p : part) s += p;
    return s;
}

void set_threads(int t) { setenv("LORV_THREADS", std::to_string(t).c_str(), 1); }

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int cores = platform::usable_cores();
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
    if (counts.empty()) {
        for (int t : {1, 2, 4, 8})
            if (t < cores) counts.push_back(t);
        counts.push_back(cores);
    }
    if (counts.front() != 1) counts.insert(counts.begin(), 1);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("cores usable %d, thread counts", cores);
    for (int t : counts) std::printf(" %d", t);
    std::printf(", best of %d, load average %.2f %.2f %.2f\n", reps, load[0], load[1], load[2]);

    // Inputs: the same as the peer benchmarks use.
    const int layers = 10, er = 2000, ec = 2000;
    std::vector<double> ref(layers), stack(static_cast<std::size_t>(layers) * er * ec);
    {
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> u(-100, 100);
        for (double& v : ref) v = u(rng);
        for (double& v : stack) v = u(rng);
        for (std::size_t q = 0; q < stack.size(); q += 97) stack[q] = -9999;
    }
    const int n = 1000;
    const std::vector<double> links = lorv_bench::link_matrix(n, lorv_bench::random_graph(n, 10 * n));
    const int pn = 4000;
    std::vector<int> classes(static_cast<std::size_t>(pn) * pn);
    {
        std::mt19937_64 rng(2);
        for (int& v : classes) v = static_cast<int>(rng() % 3);
    }

    struct Row {
        int threads;
        double eudist, read, floyd, patch, ceiling;
        bool same;
    };
    std::vector<Row> rows;
    std::vector<double> eu_one, fw_one, result(static_cast<std::size_t>(er) * ec), D;
    std::vector<int> ps_one, labels;
    for (int t : counts) {
        set_threads(t);
        Row row{t, 0, 0, 0, 0, 1, true};
        row.eudist = best_of(reps, [] {}, [&] {
            eudist_dbl(layers, er, ec, -9999, ref.data(), stack.data(), result.data(), 1);
        });
        // The floor on the team eudist would use for this input.
        const int team = lorv::threads_for(static_cast<std::int64_t>(layers) * er * ec, 1 << 18);
        volatile double sink = 0;
        row.read = best_of(reps, [] {}, [&] { sink = read_once(stack, team); });
        row.floyd = best_of(reps, [&] { D = links; }, [&] { floyd_warshall(n, D.data(), 1); });
        {
            std::vector<std::vector<double>> copies(static_cast<std::size_t>(t));
            set_threads(1);
            const double together = best_of(reps, [&] { for (auto& c : copies) c = links; }, [&] {
                lorv::run_team(t, [&](int id, int, lorv::CTeamBarrier&) { floyd_warshall(n, copies[id].data(), 1); });
            });
            set_threads(t);
            row.ceiling = together;  // turned into a ratio below
        }
        int patches = 0;
        row.patch = best_of(reps, [&] { labels = classes; }, [&] { patch_scan(labels.data(), pn, pn, 8, -1, &patches); });
        if (t == 1) {
            eu_one = result;
            fw_one = D;
            ps_one = labels;
        } else {
            row.same = std::memcmp(eu_one.data(), result.data(), result.size() * sizeof(double)) == 0 &&
                       std::memcmp(fw_one.data(), D.data(), D.size() * sizeof(double)) == 0 && ps_one == labels;
        }
        rows.push_back(row);
    }
    std::printf("%-8s %12s %12s %8s %16s %8s %8s %16s %8s %10s\n", "threads", "eudist ms", "1 read ms", "ratio",
                "floyd n=1000 ms", "speedup", "ceiling", "patch 4000^2 ms", "speedup", "same bits");
    for (const Row& r : rows)
        std::printf("%-8d %12.2f %12.2f %8.2f %16.2f %8.2f %8.2f %16.2f %8.2f %10s\n", r.threads, r.eudist * 1e3,
                    r.read * 1e3, r.eudist / r.read, r.floyd * 1e3, rows[0].floyd / r.floyd,
                    r.threads * rows[0].ceiling / r.ceiling, r.patch * 1e3, rows[0].patch / r.patch,
                    r.same ? "yes" : "NO");
    std::printf("eudist speed-up over one thread:");
    for (const Row& r : rows) std::printf(" %d: %.2f", r.threads, rows[0].eudist / r.eudist);
    getloadavg(load, 3);
    std::printf("\nload average after %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    for (const Row& r : rows)
        if (!r.same) return 1;
    return 0;
}
