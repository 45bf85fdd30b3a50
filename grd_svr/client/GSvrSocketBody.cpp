/*
 * Serves the decoder's reads from the staging buffer or directly from the socket, both through
 * Receive, which tries the socket first and waits in WaitReadable only when no bytes are there
 * yet. m_Unread falls with each successful read and so marks the end of the body. The first error
 * stays in m_Error and stops later socket reads, so after it only bytes already staged are handed
 * out.
 */
#include "grd_svr/client/GSvrSocketBody.h"

#include "platform/interrupt.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <poll.h>

namespace grd_svr {

namespace asio = boost::asio;

CSocketBodyIn::CSocketBodyIn(asio::ip::tcp::socket& socket, std::size_t bodySize, char* staging,
                             std::size_t stagingSize, Clock::time_point deadline)
    : m_Socket(socket), m_Unread(bodySize), m_Staging(staging), m_StagingSize(stagingSize), m_Deadline(deadline) {
    setg(m_Staging, m_Staging, m_Staging);
    // A failure here lands in m_Error, so the first Receive returns 0 without touching the socket.
    m_Socket.non_blocking(true, m_Error);
}

bool CSocketBodyIn::WaitReadable() {
    // The user may stop a long read: look for that between slices of the wait.
    if (platform::interrupt_requested()) {
        m_Error = asio::error::operation_aborted;
        return false;
    }
    int timeout = kInterruptSliceMs;
    if (m_Deadline != Clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_Deadline - Clock::now()).count();
        if (left <= 0) {
            m_Error = asio::error::timed_out;
            return false;
        }
        // The cast drops the fraction, so one is added: 12.7 ms left counts as 12 and waits up to
        // 13, past the deadline instead of just short of it.
        if (left < kInterruptSliceMs) timeout = static_cast<int>(left) + 1;
    }
    pollfd p{m_Socket.native_handle(), POLLIN, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) {
        m_Error = boost::system::error_code(errno, boost::system::system_category());
        return false;
    }
    return true;  // readable, interrupted or timed out: the next read or check tells
}

std::size_t CSocketBodyIn::Receive(char* into, std::size_t max) {
    // Bytes beyond the body stay in the socket.
    max = std::min(max, m_Unread);
    while (max > 0 && !m_Error) {
        boost::system::error_code ec;
        const std::size_t n = m_Socket.read_some(asio::buffer(into, max), ec);
        if (!ec) {
            m_Unread -= n;
            return n;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::interrupted) {
            m_Error = ec;
            break;
        }
        if (!WaitReadable()) break;
    }
    return 0;
}

CSocketBodyIn::int_type CSocketBodyIn::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::size_t n = Receive(m_Staging, m_StagingSize);
    setg(m_Staging, m_Staging, m_Staging + n);
    return n ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

std::streamsize CSocketBodyIn::xsgetn(char* s, std::streamsize count) {
    if (count <= 0) return 0;
    std::size_t want = static_cast<std::size_t>(count), got = 0;
    while (got < want) {
        const std::size_t buffered = static_cast<std::size_t>(egptr() - gptr());
        if (buffered > 0) {
            const std::size_t take = std::min(buffered, want - got);
            std::memcpy(s + got, gptr(), take);
            setg(eback(), gptr() + take, egptr());
            got += take;
            continue;
        }
        std::size_t n;
        // Reached only with the staging buffer empty, which keeps the bytes in order. With 100
        // bytes staged, a read of 20000 copies those, then asks the socket for 19900, above the
        // 16384 limit.
        if (want - got >= kDirectMin) {
            n = Receive(s + got, want - got);  // straight into the caller's memory
            got += n;
        } else {
            // underflow only refills the buffer; the next pass copies from it.
            n = traits_type::eq_int_type(underflow(), traits_type::eof()) ? 0 : 1;
        }
        if (n == 0) break;
    }
    return static_cast<std::streamsize>(got);
}

}  // namespace grd_svr
