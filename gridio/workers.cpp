// Worker threads (see workers.h).
#include "gridio/workers.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

namespace gridio {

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
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    const std::size_t per = (n + threads - 1) / threads;
    for (std::size_t t = 1; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (std::size_t i = t * per; i < std::min(n, (t + 1) * per); ++i) unit(i);
        });
    for (std::size_t i = 0; i < std::min(n, per); ++i) unit(i);
    for (auto& th : pool) th.join();
}

}  // namespace gridio
