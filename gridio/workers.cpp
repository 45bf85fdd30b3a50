// Worker threads (see workers.h): one pool for the process, started on first use, so
// that work handed out many times a second does not pay for new threads each time.
#include "gridio/workers.h"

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
    // Starts threads until there are `n`; they live as long as the process.
    void grow(std::size_t n) {
        std::lock_guard<std::mutex> lock(m_);
        for (; size_ < n; ++size_) std::thread([this] { run(); }).detach();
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
                cv_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::size_t size_ = 0;
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: its threads outlive every caller
    return *p;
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
