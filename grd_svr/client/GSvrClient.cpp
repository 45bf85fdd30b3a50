#include "grd_svr/client/GSvrClientImpl.h"

#include "grd_svr/client/GSvrSocketBody.h"

#include "platform/interrupt.h"
#include "platform/platform.h"

#include <boost/bind/bind.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>

namespace grd_svr {

namespace asio = boost::asio;
using asio::ip::tcp;

// ---- connection --------------------------------------------------------------

CGSvrCommPack::CGSvrCommPack(asio::io_context& io, GSvrSleepFunction sleep)
    : m_Socket(io), m_InHeader(), m_WaitMs(0), m_AttemptTimer(io), m_TimedOut(false), m_Done(false),
      m_Sleep(std::move(sleep)) {}

// Encoding and its retry sleeps run inside the connect handler, so no other handler, the attempt
// limit's included, runs until they are over.
void CGSvrCommPack::AsyncWrite(const boost::shared_ptr<CGSvrPacket>& packet, Handler handler) {
    // Throws (out of the I/O run, out of the exchange) once the retries are spent.
    EncodePacketBodyWithRetry(packet, m_OutData, m_WaitMs, m_Sleep);
    if (!FormatLengthHeader(m_OutData.size(), m_OutHeader)) {
        // Posted rather than called directly, so that the handler runs from the I/O loop like any
        // other completion and not inside this call.
        asio::post(m_Socket.get_executor(),
                   [handler]() { handler(asio::error::invalid_argument); });
        return;
    }
    // These only point at m_OutHeader and m_OutData, which must stay unchanged until the write
    // completes; `self` in the handler keeps them alive.
    std::vector<asio::const_buffer> buffers{asio::buffer(m_OutHeader), asio::buffer(m_OutData)};
    auto self = shared_from_this();
    // Asio's own transfer_all hands the socket at most 64 kB per send call; a large
    // request goes out in stretches of up to 4 MB instead.
    const auto stretch = [](const boost::system::error_code& ec, std::size_t) -> std::size_t {
        // Zero ends the write; any other value is the most the next send may take. A body of 400
        // 000 000 bytes needs at least 96 sends of 4 194 304.
        return ec ? 0 : std::size_t(1) << 22;
    };
    asio::async_write(m_Socket, buffers, stretch,
                      [self, handler](const boost::system::error_code& ec, std::size_t) { handler(ec); });
}

void CGSvrCommPack::AsyncRead(boost::shared_ptr<CGSvrPacket>& slot, Handler handler) {
    auto self = shared_from_this();
    boost::shared_ptr<CGSvrPacket>* out = &slot;  // a member of this connection, kept alive by `self`
    asio::async_read(m_Socket, asio::buffer(m_InHeader, sizeof m_InHeader),
                     [self, out, handler](const boost::system::error_code& ec, std::size_t) {
                         if (ec) {
                             handler(ec);
                             return;
                         }
                         std::size_t size = 0;
                         if (!ParseLengthHeader(self->m_InHeader, size)) {
                             handler(asio::error::invalid_argument);
                             return;
                         }
                         // Runs to the end of the body within this handler. The timer's handler
                         // cannot run meanwhile, which is why the body reader is given m_Deadline
                         // itself.
                         self->ReadBody(size, out, handler);
                     });
}

void CGSvrCommPack::ReadBody(std::size_t size, boost::shared_ptr<CGSvrPacket>* out, const Handler& handler) {
    constexpr std::size_t kStaging = std::size_t(1) << 16;
    try {
        m_InData.resize(std::min(size, kStaging));
    } catch (const std::exception&) {
        handler(asio::error::no_memory);
        return;
    }
    CSocketBodyIn body(m_Socket, size, m_InData.data(), m_InData.size(), m_Deadline);
    const bool ok = DecodePacketBody(body, *out);
    decltype(m_InData)().swap(m_InData);
    if (ok) {
        handler(boost::system::error_code());
    } else if (body.Error() == asio::error::timed_out) {
        // Not reported here: the attempt's limit is due and reports it.
    } else if (body.Error() == asio::error::operation_aborted && platform::interrupt_requested()) {
        // The user stopped it: the exchange sees the request and ends the attempt.
    } else {
        handler(body.Error() ? body.Error() : asio::error::invalid_argument);
    }
}

// ---- client --------------------------------------------------------------------

std::string LocalComputerName() {
    try {
        std::string name = platform::computer_name();
        if (name.empty()) return "unknown";
        if (name.size() > 1023) name.resize(1023);  // the system call's buffer holds 1024 bytes
        return name;
    } catch (...) {
        return "unknown";
    }
}

CGSvrClient::CGSvrClient(const std::string& serverName, const std::string& serverPort, std::ofstream* log,
                         const GSvrClientTiming& timing)
    : m_LocalHost(),
      m_ServerName(serverName),
      m_ServerPort(serverPort),
      m_IOService(),
      m_ResolveIO(),
      m_Resolver(m_ResolveIO),
      m_Query(m_ServerName, m_ServerPort, tcp::resolver::query::address_configured),
      m_Log(log),
      m_CommErrors(),
      m_WaitMs(0),
      m_Timing(timing) {
    m_LocalHost = LocalComputerName();
}

CGSvrClient::~CGSvrClient() = default;

CGSvrClient::Endpoints CGSvrClient::ResolveEndpoints() {
    struct Lookup {
        bool done = false;
        boost::system::error_code ec;
        Endpoints endpoints;
    };
    auto lookup = std::make_shared<Lookup>();
    m_Resolver.async_resolve(m_Query, [lookup](const boost::system::error_code& ec,
                                               const tcp::resolver::results_type& results) {
        lookup->done = true;
        lookup->ec = ec;
        for (const auto& entry : results) lookup->endpoints.push_back(entry.endpoint());
    });
    m_ResolveIO.restart();
    while (!lookup->done) {
        m_ResolveIO.run_for(std::chrono::milliseconds(50));
        if (lookup->done) break;
        if (platform::interrupt_requested()) {
            m_Resolver.cancel();  // its completion comes later, to a lookup nobody waits for
            throw CGSvrInterrupted();
        }
        if (m_ResolveIO.stopped()) m_ResolveIO.restart();
    }
    if (lookup->ec) throw boost::system::system_error(lookup->ec, "resolve");
    return lookup->endpoints;
}

namespace {
// How often a wait of the client looks for the user's interrupt.
constexpr int kInterruptSliceMs = 50;
}  // namespace

void CGSvrClient::Sleep(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, milliseconds));
    for (;;) {
        if (platform::interrupt_requested()) throw CGSvrInterrupted();
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(kInterruptSliceMs)));
    }
}

void CGSvrClient::AbandonAttempt(const ConnPtr& conn) {
    boost::system::error_code ignored;
    conn->m_Done = true;
    conn->m_AttemptTimer.cancel();
    conn->m_Socket.close(ignored);
    // The closed socket and the cancelled timer complete at once; nothing of this
    // attempt is left pending for the next exchange.
    m_IOService.restart();
    m_IOService.run_for(std::chrono::milliseconds(500));
    m_IOService.restart();
}

void CGSvrClient::RunAttempt(const ConnPtr& conn, int ln, int sn) {
    bool interrupted = false;
    try {
        while (!m_IOService.stopped()) {
            m_IOService.run_for(std::chrono::milliseconds(kInterruptSliceMs));
            if (!m_IOService.stopped() && platform::interrupt_requested()) {
                interrupted = true;
                break;
            }
        }
    } catch (const CGSvrInterrupted&) {
        interrupted = true;  // a sleep inside a handler (an encoding retry) saw it
    } catch (...) {
        // An encoding that failed for good: leave nothing pending behind on the
        // I/O service for the next exchange.
        AbandonAttempt(conn);
        throw;
    }
    if (interrupted) {
        AbandonAttempt(conn);
        m_CommErrors += "Interrupted: the user stopped the exchange\n";
        WriteCommLog(ln, sn, conn);
        throw CGSvrInterrupted();
    }
    m_IOService.restart();
}

boost::shared_ptr<CGSvrPacket> CGSvrClient::Exchange(boost::shared_ptr<CGSvrPacket> request) {
    int attempts = 0, sn = 0, ln = 0;
    ConnPtr conn;
    for (;;) {
        conn = boost::make_shared<CGSvrCommPack>(m_IOService, [this](int ms) { Sleep(ms); });
        boost::shared_ptr<const Endpoints> endpoints;
        try {
            endpoints = boost::make_shared<const Endpoints>(ResolveEndpoints());
        } catch (const CGSvrInterrupted&) {
            m_CommErrors += "Interrupted: the user stopped the exchange\n";
            WriteCommLog(ln, sn, conn);
            throw;
        }
        conn->m_Request = request;
        // A null request is sent as an empty pointer (the server answers it with an
        // error report); there is no host name to set on it.
        if (request) request->SetHostName(m_LocalHost);

        if (m_Timing.attempt_limit_ms > 0) {
            conn->m_AttemptTimer.expires_after(std::chrono::milliseconds(m_Timing.attempt_limit_ms));
            conn->m_Deadline = conn->m_AttemptTimer.expiry();
            conn->m_AttemptTimer.async_wait(
                [this, conn](const boost::system::error_code& ec) { HandleAttemptLimit(ec, conn); });
        }
        StartConnect(conn, endpoints, endpoints->begin());
        RunAttempt(conn, ln, sn);

        if (conn->m_Response) {
            // The answer is here: the nap does not look for a stop, which would take
            // the user's Ctrl-C away from R for a call that is done anyway.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, m_Timing.nap_ms)));
        } else {
            try {
                Sleep(m_Timing.nap_ms);
            } catch (const CGSvrInterrupted&) {
                m_CommErrors += "Interrupted: the user stopped the exchange\n";
                WriteCommLog(ln, sn, conn);
                throw;
            }
        }
        m_WaitMs += m_Timing.nap_ms;
        sn += 1;
        if (conn->m_Response) break;
        attempts += 1;
        if (attempts >= m_Timing.attempts) break;
        try {
            Sleep(m_Timing.retry_pause_ms);
        } catch (const CGSvrInterrupted&) {
            m_CommErrors += "Interrupted: the user stopped the exchange\n";
            WriteCommLog(ln, sn, conn);
            throw;
        }
        m_WaitMs += m_Timing.retry_pause_ms;
        ln += 1;
    }
    WriteCommLog(ln, sn, conn);
    return conn->m_Response;
}

// An exchange without errors logs nothing, not even its wait times. Without an open log the
// messages are not cleared and add up in m_CommErrors.
void CGSvrClient::WriteCommLog(int ln, int sn, const ConnPtr& conn) {
    if (!m_Log || !m_Log->is_open() || m_CommErrors.empty()) return;
    try {
        *m_Log << m_CommErrors;
        *m_Log << boost::format("Communication wait times: LN[%d] SN[%d] TCL[%f.3 sec] TCO[%f.3 sec]\n") % ln % sn %
                      (m_WaitMs / 1000.0) % (conn->m_WaitMs / 1000.0)
               << std::endl;
    } catch (...) {
        // A failing log never changes the exchange's result.
    }
    m_CommErrors.clear();
}

// `endpoints` is handed along with the iterators because they point into it; the handler's copy
// keeps the list alive until the connect completes.
void CGSvrClient::StartConnect(const ConnPtr& conn, boost::shared_ptr<const Endpoints> endpoints, EndpointIt it) {
    if (it == endpoints->end()) {
        // Only reachable with a resolver that found nothing.
        m_CommErrors += "Connect error: " + boost::system::error_code(asio::error::host_not_found).message() + "\n";
        EndChain(conn);
        return;
    }
    EndpointIt next = it + 1;
    conn->m_Socket.async_connect(*it, [this, endpoints, next, conn](const boost::system::error_code& ec) {
        HandleConnect(ec, endpoints, next, conn);
    });
}

void CGSvrClient::HandleConnect(const boost::system::error_code& error, boost::shared_ptr<const Endpoints> endpoints,
                                EndpointIt next, const ConnPtr& conn) {
    // The limit has already recorded its message and closed the socket. Starting nothing more lets
    // run() finish.
    if (conn->m_TimedOut) return;
    if (!error) {
        conn->AsyncWrite(conn->m_Request,
                         [this, conn](const boost::system::error_code& ec) { HandleWrite(ec, conn); });
        return;
    }
    if (next != endpoints->end()) {
        boost::system::error_code ignored;
        // async_connect opens a closed socket for the next endpoint's protocol, so an IPv6 address
        // can be followed by an IPv4 one.
        conn->m_Socket.close(ignored);
        StartConnect(conn, endpoints, next);
        return;
    }
    // Only the last endpoint's error is recorded; those before it are dropped when the next one is
    // tried.
    m_CommErrors += "Connect error: " + error.message() + "\n";
    EndChain(conn);
}

void CGSvrClient::HandleWrite(const boost::system::error_code& error, const ConnPtr& conn) {
    if (conn->m_TimedOut) return;
    if (!error) {
        conn->AsyncRead(conn->m_Response, [this, conn](const boost::system::error_code& ec) { HandleRead(ec, conn); });
        return;
    }
    m_CommErrors += "Write error: " + error.message() + "\n";
    EndChain(conn);
}

void CGSvrClient::HandleRead(const boost::system::error_code& error, const ConnPtr& conn) {
    if (conn->m_TimedOut) return;
    if (!error) {
        // The body decoded, but to an empty pointer. Exchange treats this as a failed attempt and
        // tries again.
        if (!conn->m_Response) m_CommErrors += "Read: No response from the server\n";
    } else {
        m_CommErrors += "Read error: " + error.message() + "\n";
    }
    EndChain(conn);
}

void CGSvrClient::HandleAttemptLimit(const boost::system::error_code& error, const ConnPtr& conn) {
    // m_Done covers a timer that expired just before the chain ended, when cancelling can no
    // longer turn its result into an error.
    if (error || conn->m_Done) return;  // cancelled: the attempt ended in time
    // Must be set before the socket is closed, so that the aborted operation's handler finds it.
    conn->m_TimedOut = true;
    m_CommErrors += (boost::format("Timeout error: no answer from the server within %g sec\n") %
                     (m_Timing.attempt_limit_ms / 1000.0))
                        .str();
    // Closing the socket ends whatever operation is pending; its handler sees the
    // time-out and adds nothing.
    boost::system::error_code ignored;
    conn->m_Socket.close(ignored);
    // Decoding may have stopped part way; a response left here would make Exchange take the
    // attempt as answered.
    conn->m_Response.reset();
}

void CGSvrClient::EndChain(const ConnPtr& conn) {
    // Set first, for a timer handler that is already queued; cancelling the timer then lets run()
    // return without waiting for the limit.
    conn->m_Done = true;
    conn->m_AttemptTimer.cancel();
    boost::system::error_code ignored;
    conn->m_Socket.close(ignored);
}

// ---- creation --------------------------------------------------------------------

boost::shared_ptr<IGSvrClient> CreateGSvrClient(const std::string& serverName, int port, std::ofstream* log,
                                                const GSvrClientTiming& timing) {
    // Failures while formatting the port or building the client end as an empty pointer, so the
    // result must be tested before Exchange is called on it.
    try {
        std::string portText = (boost::format("%d") % port).str();
        return boost::make_shared<CGSvrClient>(serverName, portText, log, timing);
    } catch (...) {
        return boost::shared_ptr<IGSvrClient>();
    }
}

boost::shared_ptr<IGSvrClient> CreateGSvrClient(const std::string& serverName, int port, std::ofstream* log) {
    return CreateGSvrClient(serverName, port, log, GSvrClientTiming());
}

}  // namespace grd_svr
