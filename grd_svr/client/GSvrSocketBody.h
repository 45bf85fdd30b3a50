// The body of an incoming message, read from the socket as the decoder asks for
// it: small fields come through a staging buffer, large runs (a grid's cells)
// straight from the socket into the packet's vectors. The body is thus neither
// held whole in a buffer of its own nor copied a second time.
//
// Every wait for bytes is bounded by the exchange's deadline and polls for the
// user's interrupt every kInterruptSliceMs (then Error() is operation_aborted). A transfer error or
// the deadline ends the body early; the decoder then sees fewer bytes than it
// needs and fails, and Error() tells why.
#pragma once

#include "grd_svr/packets/GSvrArchive.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>

namespace grd_svr {

class CSocketBodyIn : public wire::CBodyInBuf {
public:
    using Clock = std::chrono::steady_clock;

    // Reads `bodySize` bytes from `socket` (switched to non-blocking use), staging
    // small reads in `staging` (at least 1 byte; the caller keeps it alive).
    CSocketBodyIn(boost::asio::ip::tcp::socket& socket, std::size_t bodySize, char* staging, std::size_t stagingSize,
                  Clock::time_point deadline);

    std::size_t Left() const override { return static_cast<std::size_t>(egptr() - gptr()) + m_Unread; }
    // The transfer's error (boost::asio::error::timed_out once the deadline has
    // passed); none while every byte asked for arrived.
    const boost::system::error_code& Error() const { return m_Error; }

    // Reads of at least this many bytes bypass the staging buffer.
    static constexpr std::size_t kDirectMin = std::size_t(1) << 14;
    static constexpr int kInterruptSliceMs = 50;

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* s, std::streamsize n) override;

private:
    // Up to `max` bytes of the body from the socket into `into`; 0 once the body
    // is read or on an error (then recorded).
    std::size_t Receive(char* into, std::size_t max);
    bool WaitReadable();

    boost::asio::ip::tcp::socket& m_Socket;
    std::size_t m_Unread;  // body bytes not yet taken from the socket
    char* m_Staging;
    std::size_t m_StagingSize;
    Clock::time_point m_Deadline;
    boost::system::error_code m_Error;
};

}  // namespace grd_svr
