// The memory all connections together may hold for messages: the bodies of
// requests being read and the answers of loads being built or sent. One client
// may ask for an answer as large as a message can be; many at once, each left
// unread, would otherwise hold that many times over. A connection takes its share
// before it grows a body or the service builds its answer, and gives it back when
// the body is decoded or the answer sent.
#pragma once

#include <atomic>
#include <cstdint>

namespace gridserver {

class CMessageMemory {
public:
    explicit CMessageMemory(std::uint64_t limit) : m_Limit(limit) {}

    // Takes `n` bytes when they fit under the limit; false (nothing taken) otherwise.
    bool Take(std::uint64_t n) {
        std::uint64_t used = m_Used.load();
        do {
            if (n > m_Limit || used > m_Limit - n) return false;
        } while (!m_Used.compare_exchange_weak(used, used + n));
        return true;
    }
    void Give(std::uint64_t n) { m_Used -= n; }
    std::uint64_t Used() const { return m_Used.load(); }
    std::uint64_t Limit() const { return m_Limit; }

private:
    const std::uint64_t m_Limit;
    std::atomic<std::uint64_t> m_Used{0};
};

}  // namespace gridserver
