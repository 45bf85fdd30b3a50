// Worker threads (see workers.h): one pool for the process, started on first use, so
// that work handed out many times a second does not pay for new threads each time.
//
// Two events end the pool's threads behind its back, and both must leave a working
// library: a fork (R's parallel workers) gives the child none of them, so the child
// starts a pool of its own; unloading the library unmaps their code, so the unload
// stops and joins them first.
#include "gridio/workers.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace gridio {

namespace {

class Pool {
public:
    // Starts threads until there are `n`; they live until the pool is destroyed.
    void grow(std::size_t n) {
        std::lock_guard<std::mutex> lock(m_);
        while (threads_.size() < n) threads_.emplace_back([this] { run(); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    void submit(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(m_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty()) return;  // stopping, nothing left to do
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

Pool* g_pool = nullptr;

// In a forked child the parent's threads do not exist: the old pool (its mutex may
// even be held) is left alone and a fresh one starts on first use.
void forget_pool_in_child() { g_pool = nullptr; }

Pool& pool() {
    static const bool registered = (pthread_atfork(nullptr, nullptr, forget_pool_in_child), true);
    (void)registered;
    static std::mutex creating;
    std::lock_guard<std::mutex> lock(creating);
    if (!g_pool) g_pool = new Pool;
    return *g_pool;
}

// Runs when the library is unloaded (and at exit), between calls: the threads are idle.
__attribute__((destructor)) void stop_pool() {
    delete g_pool;
    g_pool = nullptr;
}

}  // namespace

int worker_threads() {
    if (const char* s = std::getenv("LORV_THREADS")) {
        const int n = std::atoi(s);
        if (n >= 1) return std::min(n, 256);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hw, 1u, 8u));
}

void parallel_for(std::size_t n, std::size_t minPerThread, const std::function<void(std::size_t)>& unit) {
    const std::size_t byWork = minPerThread ? n / minPerThread : n;
    const std::size_t threads = std::max<std::size_t>(1, std::min<std::size_t>(worker_threads(), byWork));
    if (threads == 1) {
        for (std::size_t i = 0; i < n; ++i) unit(i);
        return;
    }
    const std::size_t per = (n + threads - 1) / threads;
    pool().grow(threads - 1);
    std::mutex m;
    std::condition_variable done;
    std::size_t left = threads - 1;
    for (std::size_t t = 1; t < threads; ++t)
        pool().submit([&, t] {
            for (std::size_t i = t * per; i < std::min(n, (t + 1) * per); ++i) unit(i);
            std::lock_guard<std::mutex> lock(m);
            if (--left == 0) done.notify_one();
        });
    for (std::size_t i = 0; i < std::min(n, per); ++i) unit(i);
    std::unique_lock<std::mutex> lock(m);
    done.wait(lock, [&] { return left == 0; });
}

}  // namespace gridio
