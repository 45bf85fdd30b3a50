// The machine a benchmark ran on, in one line: cores the process may use, the
// thread setting (LORV_THREADS) and the load average at the time.
#pragma once

#include <fstream>
#include <sched.h>
#include <string>
#include <thread>

namespace lorv_bench {

inline int UsableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
}

inline std::string ThreadSetting() {
    const char* t = std::getenv("LORV_THREADS");
    return t && *t ? t : "unset (all cores)";
}

inline std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a.empty() ? "unknown" : a + " " + b + " " + c;
}

inline std::string MachineLine() {
    return "cores " + std::to_string(UsableCores()) + " (of " + std::to_string(std::thread::hardware_concurrency()) +
           "), LORV_THREADS " + ThreadSetting() + ", load average " + LoadAverage();
}

}  // namespace lorv_bench
