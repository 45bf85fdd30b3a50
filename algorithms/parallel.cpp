/*
 * Picks a thread count from the thread setting, capped by the work available unless a shared flag
 * lifts that cap.
 */
#include "algorithms/parallel.h"

#include "platform/threads.h"

namespace lorv {
namespace {
std::atomic<bool> g_any_size{false};
}

void parallel_any_size(bool on) { g_any_size.store(on); }

int threads_for(std::int64_t work, std::int64_t min_per_thread) {
    const int setting = platform::thread_setting();
    if (setting <= 1) return 1;
    if (g_any_size.load() || min_per_thread <= 0) return setting;
    // Rounds down: work 1000 at 300 per thread allows 3, even when the setting is 8.
    const std::int64_t most = work / min_per_thread;
    if (most <= 1) return 1;
    return most < setting ? static_cast<int>(most) : setting;
}

}  // namespace lorv
