// The memory all connections together may hold for messages: the bodies of
// requests being read, the packets decoded from them while the service works,
// and the answers of loads being built or sent. One client may ask for an
// answer as large as a message can be; many at once, each left unread, would
// otherwise hold that many times over. A connection takes its share before it
// grows a body, decodes it or has the service build its answer, and gives it
// back as the body is decoded, the request is done and the answer is sent.
//
// A part of the memory is kept for small messages (kSmallMessage bytes or
// less): large ones may take only what lies beyond it, so that clients holding
// large answers (read slowly, say) never starve the small requests of others.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace gridserver {

class CMessageMemory {
public:
    // A share of at most this many bytes is small.
    static constexpr std::uint64_t kSmallMessage = std::uint64_t(1) << 20;
    // What is kept for small shares: a quarter of the limit, at most 64 MB.
    static std::uint64_t ReserveFor(std::uint64_t limit) {
        return std::min<std::uint64_t>(limit / 4, std::uint64_t(64) << 20);
    }

    explicit CMessageMemory(std::uint64_t limit) : m_Limit(limit), m_Reserve(ReserveFor(limit)) {}

    // Takes `n` bytes when they fit under the limit (less the reserve for small
    // messages when `large`); false (nothing taken) otherwise.
    bool Take(std::uint64_t n, bool large) {
        const std::uint64_t limit = large ? m_Limit - m_Reserve : m_Limit;
        std::uint64_t used = m_Used.load();
        do {
            if (n > limit || used > limit - n) return false;
        } while (!m_Used.compare_exchange_weak(used, used + n));
        return true;
    }
    // Judged by the share's own size.
    bool Take(std::uint64_t n) { return Take(n, n > kSmallMessage); }
    void Give(std::uint64_t n) { m_Used -= n; }
    std::uint64_t Used() const { return m_Used.load(); }
    std::uint64_t Limit() const { return m_Limit; }
    std::uint64_t Reserve() const { return m_Reserve; }

private:
    const std::uint64_t m_Limit;
    const std::uint64_t m_Reserve;
    std::atomic<std::uint64_t> m_Used{0};
};

}  // namespace gridserver
