/*
 * Sorts each text under one mutex: written now, counted as a repeat, or counted as dropped. The
 * first text after a flush opens a window; Flush or a late Line closes it through FlushLocked,
 * which reports the counts and resets them.
 */
#include "server/LogSummary.h"

#include <boost/format.hpp>

#include <vector>

namespace gridserver {

CLogSummary::CLogSummary(Writer write, int windowMs, std::size_t linesPerWindow)
    : m_Write(std::move(write)), m_WindowMs(windowMs < 0 ? 0 : windowMs), m_LinesPerWindow(linesPerWindow) {}

void CLogSummary::Line(const std::string& text) {
    if (m_WindowMs == 0) {
        m_Write(text);
        return;
    }
    std::vector<std::string> out;
    {
        std::lock_guard<std::mutex> g(m_Mutex);
        const Clock::time_point now = Clock::now();
        // Ends an expired window even when no timer has fired, so this text is judged against an
        // empty map.
        if (m_Open && now - m_WindowStart >= std::chrono::milliseconds(m_WindowMs)) FlushLocked(now);
        if (!m_Open) {
            m_Open = true;
            m_WindowStart = now;
        }
        auto it = m_Repeats.find(text);
        if (it != m_Repeats.end()) {
            ++it->second;
            return;
        }
        // With a budget of 32, the 33rd distinct text is dropped and not stored, so its
        // recurrences add to m_Dropped too.
        if (m_Repeats.size() >= m_LinesPerWindow) {
            ++m_Dropped;
            return;
        }
        m_Repeats.emplace(text, 0);
    }
    // Written outside the lock: the writer takes the log's own.
    m_Write(text);
}

void CLogSummary::Flush() {
    std::lock_guard<std::mutex> g(m_Mutex);
    FlushLocked(Clock::now());
}

void CLogSummary::FlushLocked(Clock::time_point now) {
    if (!m_Open) return;
    const double seconds = std::chrono::duration<double>(now - m_WindowStart).count();
    // Three arrivals of a text leave a count of 2; a single one leaves 0 and gets no summary.
    for (const auto& r : m_Repeats)
        if (r.second > 0)
            m_Write((boost::format("Repeated %d more times in the last %.1f s: %s") % r.second % seconds % r.first).str());
    if (m_Dropped > 0)
        m_Write((boost::format("%d more log lines in the last %.1f s not written") % m_Dropped % seconds).str());
    m_Repeats.clear();
    m_Dropped = 0;
    m_Open = false;
}

}  // namespace gridserver
