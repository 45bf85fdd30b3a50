/*
 * Turns the process's affinity mask and the LORV_THREADS text into a worker count for a given
 * amount of work, keeping no state between calls but one atomic switch.
 */
#include "platform/threads.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Also fails when the kernel's mask is larger than cpu_set_t; the answer is then one core.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    if (count < 1) return 1;
    return count < kMaxThreads ? count : kMaxThreads;
}

int parse_thread_setting(const char* text, int cores) {
    if (cores < 1) cores = 1;
    if (!text || !*text) return cores;
    // strtol reports overflow through errno but never clears it, so a stale value would reject a
    // good setting.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    while (*end == ' ' || *end == '\t') ++end;
    // "8 " gives 8; "8x" stops at the x, and blanks alone leave value 0, so both give cores.
    if (errno != 0 || *end != '\0' || value < 1 || value > kMaxThreads) return cores;
    return static_cast<int>(value);
}

int thread_setting() { return parse_thread_setting(std::getenv("LORV_THREADS"), usable_cores()); }

namespace {
std::atomic<bool> g_any_size{false};
}

void parallel_any_size(bool on) { g_any_size.store(on); }

int threads_for(std::int64_t work, std::int64_t min_per_thread) {
    const int setting = thread_setting();
    if (setting <= 1) return 1;
    if (g_any_size.load() || min_per_thread <= 0) return setting;
    // Rounds down to keep the minimum: 2500 units at 1000 each allow 2 workers, not 3.
    const std::int64_t most = work / min_per_thread;
    if (most <= 1) return 1;
    return most < setting ? static_cast<int>(most) : setting;
}

}  // namespace platform
