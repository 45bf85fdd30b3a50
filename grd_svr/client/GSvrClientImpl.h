// The client's classes: the client itself and the per-attempt connection object.
// Included by the client's source and by its tests; the host uses GSvrClient.h.
#pragma once

#include "grd_svr/client/GSvrClient.h"
#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/packets/GSvrWire.h"

#include <boost/asio.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

namespace grd_svr {

// An allocator that leaves new elements uninitialised: the incoming body buffer
// is overwritten by the socket at once, and zero-filling a whole-grid body first
// would cost a pass over hundreds of megabytes.
template <class T>
struct CUninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = CUninitAllocator<U>;
    };
    CUninitAllocator() = default;
    template <class U>
    CUninitAllocator(const CUninitAllocator<U>&) {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// One connection, one request, one response. Held in shared ownership by the
// exchange and by every pending completion handler, so it lives until the last
// handler of its attempt has run.
class CGSvrCommPack : public boost::enable_shared_from_this<CGSvrCommPack> {
public:
    using Handler = std::function<void(const boost::system::error_code&)>;

    CGSvrCommPack(boost::asio::io_context& io, GSvrSleepFunction sleep);

    // Encodes `packet` (with the encoding retry rule, sleeping through the client's
    // sleep function) and starts one gathered write of header and body. A body whose
    // header cannot be formed is not sent: `handler` gets invalid_argument.
    // An encoding that still fails after its retries throws out of the I/O run.
    void AsyncWrite(const boost::shared_ptr<CGSvrPacket>& packet, Handler handler);
    // Reads the 8-byte header, then the body, and decodes it into `slot`.
    // An unparsable header or undecodable body gives invalid_argument. The body is
    // decoded as it arrives (large runs straight into the packet's vectors), each
    // wait bounded by m_Deadline; when the deadline passes, `handler` is not called
    // and the attempt's limit, due at the same moment, ends the attempt.
    void AsyncRead(boost::shared_ptr<CGSvrPacket>& slot, Handler handler);

    boost::asio::ip::tcp::socket m_Socket;
    std::string m_OutHeader;
    std::string m_OutData;
    char m_InHeader[kGSvrHeaderSize];
    // The incoming body's staging buffer: its small fields pass through it, its
    // cells go straight from the socket into the response's vectors.
    std::vector<char, CUninitAllocator<char>> m_InData;
    int m_WaitMs;
    boost::shared_ptr<CGSvrPacket> m_Request;
    boost::shared_ptr<CGSvrPacket> m_Response;

    // The limit on the whole attempt, and when it strikes (never when unset).
    boost::asio::steady_timer m_AttemptTimer;
    std::chrono::steady_clock::time_point m_Deadline = std::chrono::steady_clock::time_point::max();
    bool m_TimedOut;  // the limit struck; the operations' own errors are not reported
    bool m_Done;      // the chain has ended (success or a collected message)

private:
    void ReadBody(std::size_t size, boost::shared_ptr<CGSvrPacket>* out, const Handler& handler);

    GSvrSleepFunction m_Sleep;
};

class CGSvrClient : public IGSvrClient {
public:
    using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

    CGSvrClient(const std::string& serverName, const std::string& serverPort, std::ofstream* log,
                const GSvrClientTiming& timing = GSvrClientTiming());
    ~CGSvrClient() override;

    boost::shared_ptr<CGSvrPacket> Exchange(boost::shared_ptr<CGSvrPacket> request) override;

    // The schedule of later exchanges (the R front end's bounded one, say).
    void SetTiming(const GSvrClientTiming& timing) { m_Timing = timing; }
    const GSvrClientTiming& Timing() const { return m_Timing; }

    // Counters, for tests and diagnostics.
    int WaitMs() const { return m_WaitMs; }
    const std::string& PendingCommErrors() const { return m_CommErrors; }
    const std::string& LocalHost() const { return m_LocalHost; }

protected:
    // Resolves the server's name into its endpoints, in the resolver's order.
    // Throws boost::system::system_error ("resolve: ...") on failure, and
    // CGSvrInterrupted when the user stops a lookup that takes its time.
    virtual Endpoints ResolveEndpoints();
    // The sleeps of an exchange (long pauses, naps, encoding retries), in slices
    // that poll for the user's interrupt (then CGSvrInterrupted is thrown).
    virtual void Sleep(int milliseconds);

private:
    using ConnPtr = boost::shared_ptr<CGSvrCommPack>;
    using EndpointIt = Endpoints::const_iterator;

    void StartConnect(const ConnPtr& conn, boost::shared_ptr<const Endpoints> endpoints, EndpointIt it);
    void HandleConnect(const boost::system::error_code& error, boost::shared_ptr<const Endpoints> endpoints,
                       EndpointIt next, const ConnPtr& conn);
    void HandleWrite(const boost::system::error_code& error, const ConnPtr& conn);
    void HandleRead(const boost::system::error_code& error, const ConnPtr& conn);
    void HandleAttemptLimit(const boost::system::error_code& error, const ConnPtr& conn);
    void EndChain(const ConnPtr& conn);
    // Runs the attempt's chain on the I/O service until it ends, polling for an
    // interrupt; on one, closes the attempt and throws CGSvrInterrupted.
    void RunAttempt(const ConnPtr& conn, int ln, int sn);
    // Ends whatever the attempt has pending and lets its handlers run out.
    void AbandonAttempt(const ConnPtr& conn);
    void WriteCommLog(int ln, int sn, const ConnPtr& conn);

    std::string m_LocalHost;
    std::string m_ServerName;
    std::string m_ServerPort;
    boost::asio::io_context m_IOService;
    // Name resolution runs on an I/O context of its own: a lookup the user stopped
    // may still be under way in the resolver's thread, and must not hold up the
    // exchanges that follow on m_IOService.
    boost::asio::io_context m_ResolveIO;
    boost::asio::ip::tcp::resolver m_Resolver;
    boost::asio::ip::tcp::resolver::query m_Query;
    std::ofstream* m_Log;
    std::string m_CommErrors;
    int m_WaitMs;
    GSvrClientTiming m_Timing;
};

}  // namespace grd_svr
