// How many worker threads a call may use, and the team that runs them.
//
// One setting governs every kernel that splits its work: the environment
// variable LORV_THREADS, read afresh on every call so that a change made during
// an R session (Sys.setenv) takes effect at the next call. A positive whole
// number up to kMaxThreads is taken as given (1 keeps each kernel on the calling
// thread); anything else - unset, empty, zero, negative, not a number, too
// large - means the cores this process may run on.
//
// Worker threads inside one call: a team started by the call and joined before
// it returns, a barrier for work done in phases, and a parallel loop over chunks
// of a range. How work is split never decides a result: callers hand the team
// pieces whose results do not depend on which thread computes them or in what
// order, so every thread count gives the same bits. The team size comes from the
// setting, capped so that every worker gets at least a minimum amount of work:
// starting a thread costs some tens of microseconds, and small inputs stay on
// the calling thread.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

constexpr int kMaxThreads = 1024;

// The cores the process's affinity mask allows (sched_getaffinity), at least 1.
int usable_cores();

// LORV_THREADS as described above, else usable_cores(); always 1..kMaxThreads.
int thread_setting();

// The rule of thread_setting applied to a given text (null for unset).
int parse_thread_setting(const char* text, int cores);

// Workers for `work` units when one worker should get at least `min_per_thread`
// of them: between 1 and the thread setting.
int threads_for(std::int64_t work, std::int64_t min_per_thread);

// For tests: with `on`, threads_for ignores the minimum, so that small inputs
// take the many-thread paths too.
void parallel_any_size(bool on);

// A reusable barrier for a fixed number of threads. A waiter spins briefly (the
// phases of a kernel are short), then yields its core a while, then sleeps.
class CTeamBarrier {
public:
    explicit CTeamBarrier(int count) : m_Count(count) {}
    void wait() {
        if (m_Count <= 1) return;
        const unsigned gen = m_Generation.load(std::memory_order_acquire);
        if (m_Arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == m_Count) {
            m_Arrived.store(0, std::memory_order_relaxed);
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Generation.store(gen + 1, std::memory_order_release);
            }
            m_Wake.notify_all();
            return;
        }
        for (int spin = 0; spin < kSpins; ++spin) {
            if (m_Generation.load(std::memory_order_acquire) != gen) return;
            _mm_pause();
        }
        // On a busy machine the last thread may be waiting for a core: offer ours.
        for (int spin = 0; spin < kYields; ++spin) {
            if (m_Generation.load(std::memory_order_acquire) != gen) return;
            std::this_thread::yield();
        }
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Wake.wait(lock, [&] { return m_Generation.load(std::memory_order_acquire) != gen; });
    }

private:
    static constexpr int kSpins = 2000;
    static constexpr int kYields = 200;
    const int m_Count;
    std::atomic<int> m_Arrived{0};
    std::atomic<unsigned> m_Generation{0};
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
};

// Runs body(id, count, barrier) on `threads` threads, the calling thread being
// id 0, and returns when all have finished. When fewer threads can be started
// the team is smaller: bodies must split their work by the count they are given.
// An exception thrown by a body is rethrown here after the join; a body that
// uses the barrier must not throw between barriers.
template <typename Body>
void run_team(int threads, Body&& body) {
    if (threads <= 1) {
        CTeamBarrier alone(1);
        body(0, 1, alone);
        return;
    }
    std::mutex gate;
    std::condition_variable opened;
    int team = 0;  // set once every worker that could be started has been
    bool open = false;
    std::exception_ptr failure;
    std::mutex failure_lock;
    CTeamBarrier* barrier = nullptr;
    auto guarded = [&](int id) {
        try {
            body(id, team, *barrier);
        } catch (...) {
            std::lock_guard<std::mutex> lock(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(threads - 1));
    for (int id = 1; id < threads; ++id) {
        try {
            workers.emplace_back([&, id] {
                {
                    std::unique_lock<std::mutex> lock(gate);
                    opened.wait(lock, [&] { return open; });
                }
                if (id < team) guarded(id);
            });
        } catch (...) {
            break;  // no more threads to be had: a smaller team
        }
    }
    CTeamBarrier shared(static_cast<int>(workers.size()) + 1);
    {
        std::lock_guard<std::mutex> lock(gate);
        team = static_cast<int>(workers.size()) + 1;
        barrier = &shared;
        open = true;
    }
    opened.notify_all();
    guarded(0);
    for (std::thread& t : workers) t.join();
    if (failure) std::rethrow_exception(failure);
}

// Calls f(begin, end) for consecutive chunks of [0, count) of `grain` units (the
// last one shorter), each chunk exactly once, spread over `threads` threads as
// they come free.
template <typename F>
void parallel_chunks(int threads, std::int64_t count, std::int64_t grain, F&& f) {
    if (count <= 0) return;
    if (grain < 1) grain = 1;
    const std::int64_t chunks = (count + grain - 1) / grain;
    if (threads > chunks) threads = static_cast<int>(chunks);
    if (threads <= 1) {
        f(std::int64_t(0), count);
        return;
    }
    std::atomic<std::int64_t> next{0};
    run_team(threads, [&](int, int, CTeamBarrier&) {
        for (;;) {
            const std::int64_t lo = next.fetch_add(grain, std::memory_order_relaxed);
            if (lo >= count) break;
            f(lo, std::min(count, lo + grain));
        }
    });
}

// parallel_chunks on as many workers as the setting allows with at least
// `min_per_thread` units each.
template <typename F>
void parallel_runs(std::int64_t count, std::int64_t min_per_thread, std::int64_t grain, F&& f) {
    parallel_chunks(threads_for(count, min_per_thread), count, grain, f);
}

// The share [begin, end) of [0, count) that member `id` of a team of `team`
// takes when the range is cut into near-equal consecutive parts.
inline void team_share(std::int64_t count, int id, int team, std::int64_t& begin, std::int64_t& end) {
    begin = count * id / team;
    end = count * (id + 1) / team;
}

}  // namespace platform
