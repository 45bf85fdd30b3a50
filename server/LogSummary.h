// The server's own log lines under a flood: a line that repeats within a
// window is written once and then counted, and at the end of the window one
// line tells how often it came again; distinct lines beyond a budget per
// window are counted, not written. A client that makes the server refuse or
// close it thousands of times a second thus costs a few lines per window.
//
// Thread-safe. Flush() writes the pending counts (a timer calls it once per
// window, the owner at the end).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace gridserver {

class CLogSummary {
public:
    using Clock = std::chrono::steady_clock;
    using Writer = std::function<void(const std::string&)>;

    // `windowMs` 0 writes every line as it comes.
    CLogSummary(Writer write, int windowMs, std::size_t linesPerWindow = 32);

    void Line(const std::string& text);
    // Ends the window: writes "Repeated N more times in the last S s: TEXT" per
    // counted line and "N more log lines in the last S s not written".
    void Flush();

    int WindowMs() const { return m_WindowMs; }

private:
    void FlushLocked(Clock::time_point now);

    Writer m_Write;
    const int m_WindowMs;
    const std::size_t m_LinesPerWindow;
    std::mutex m_Mutex;
    Clock::time_point m_WindowStart;
    bool m_Open = false;
    std::map<std::string, long> m_Repeats;  // lines written in this window, and their repeats since
    long m_Dropped = 0;                     // distinct lines past the budget
};

}  // namespace gridserver
