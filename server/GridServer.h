// The grid server: answers request packets over TCP, one request and one response
// per connection (8-character length header, serialised packet), with a packet
// processor (the grid service in its io mode 1).
//
// Many clients are served at once: connections are read and written on a few I/O
// threads, packets are decoded, processed and encoded on a small worker pool (the
// service's own lock serialises its work). Bad input never stops the server: an
// unparsable or out-of-range header, a truncated body or a client that disconnects
// mid-message closes that connection; an undecodable body is answered with an
// error report; a client that sends no header within the header limit, or makes
// no progress for the idle limit, is dropped, and one that reads its answer
// below the minimum rate is closed. When the connections are at their limit a
// new client takes the place of the connection still reading its request that
// has been silent longest, once it has been silent for the eviction grace; a
// connection whose bytes are arriving is never evicted, and while none can make
// room new clients wait in the listen queue (none is turned away). An answer's
// cells are given back to the system as they are sent. The server's own log
// lines are summarised when they repeat.
// Answering GridServerRetire with ErrNone stops the server.
#pragma once

#include <boost/asio.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "grd_svr/service/GSvrLog.h"
#include "server/LogSummary.h"
#include "server/MessageMemory.h"

namespace grd_svr {
class IGSvrIO;
}  // namespace grd_svr

namespace gridserver {

class CRootGuard;

struct ServerOptions {
    std::string listen = "127.0.0.1";
    int port = 3339;               // 0 picks a free port
    int header_timeout_ms = 5000;  // a connection that sends no header byte for this long is closed
    int idle_timeout_ms = 60000;   // a connection that moves no byte for this long is closed
    int io_threads = 2;
    int workers = 4;               // decode, process, encode
    // At this many connections a new client takes the place of one that has not
    // delivered its request and has received nothing for `evict_grace_ms`; while
    // there is none, further clients wait in the listen queue.
    int max_connections = 256;
    int evict_grace_ms = 1000;
    // Connections the kernel completes and holds for us while we do not accept
    // (capped by the system's somaxconn).
    int listen_backlog = 4096;
    // An answer must be taken at this many bytes a second at least, measured over
    // each window of `send_rate_window_ms` (0: no minimum); a slower reader is
    // closed and its answer's memory freed.
    std::uint64_t min_send_rate = 256 * 1024;
    int send_rate_window_ms = 5000;
    // Window within which repeated lines of the server's own are counted, not
    // written (0: every line written).
    int log_repeat_window_ms = 10000;
    int retire_grace_ms = 5000;    // after retiring, how long open connections may still finish
    // What all connections together may hold for request bodies, decoded requests
    // (a request holds twice its size while it is decoded) and load answers, a
    // part of it kept for small messages (see CMessageMemory); a load that does not
    // fit is refused with ErrGridMemAlloc, a body that does not fit closes its
    // connection, a decoding waits for room up to the idle limit. Room for several
    // answers of the largest size.
    std::uint64_t message_memory_bytes = std::uint64_t(4) << 30;
    bool handle_signals = false;   // SIGINT and SIGTERM stop the server
    // The service's access window in cells (rows x columns, 0 without one): a
    // whole-grid load whose answer would not fit in a message is refused from it.
    // Unset: no window is known, the answer is judged once built.
    std::function<std::uint64_t()> window_cells;
};

class CGridServer {
public:
    // Binds and listens (throws boost::system::system_error, e.g. for a port in
    // use). `service` and `log` (may be null) must outlive the server; `guard`,
    // when set, refuses requests that name files outside the root.
    CGridServer(grd_svr::IGSvrIO& service, const CRootGuard* guard, grd_svr::IGSvrLog* log,
                const ServerOptions& options);
    ~CGridServer();

    unsigned short Port() const;
    std::string ListenAddress() const;

    // Serves until retired or stopped; returns whether it ended by a retire request.
    bool Run();
    // Asks a running server to stop (any thread).
    void Stop();

    // Connections served to the end (answered or closed), for tests and soaks.
    long Completed() const { return m_Completed.load(); }
    long Active() const { return m_Active.load(); }
    // Bytes of the message memory held by connections now.
    std::uint64_t MessageMemoryHeld() const { return m_Memory.Used(); }

private:
    class Connection;
    friend class Connection;

    void StartAccept();
    void OnConnectionEnd();
    // The connections still reading their request, oldest first.
    void AddWaiting(const std::shared_ptr<Connection>& c);
    void RemoveWaiting(Connection& c);
    // The waiting connection silent longest, if silent for the grace: evicted.
    bool EvictSilent();
    // When the next waiting connection will have been silent for the grace
    // (max() when none waits).
    std::chrono::steady_clock::time_point NextEvictable();
    // Starts the connection for the accepted client held back, when there is room.
    bool PlacePending();
    void ArmRecheck();
    void ArmLogFlush();
    void BeginRetire();
    void Log(const std::string& line);
    void WriteLog(const std::string& line);
    std::uint64_t WindowCells() const;

    // Counters and flags first: they must outlive the I/O context, whose pending
    // handlers (and the connections they hold) are destroyed with it.
    std::atomic<long> m_Active{0};
    std::atomic<long> m_Completed{0};
    std::atomic<bool> m_Retiring{false};
    std::atomic<bool> m_Retired{false};
    std::atomic<bool> m_ShuttingDown{false};
    bool m_Accepting = false;  // touched on the accept strand only
    std::mutex m_WaitingMutex;
    std::list<std::weak_ptr<Connection>> m_WaitingList;

    grd_svr::IGSvrIO& m_Service;
    const CRootGuard* m_Guard;
    grd_svr::IGSvrLog* m_Log;
    ServerOptions m_Options;
    CMessageMemory m_Memory;
    CLogSummary m_LogSummary;

    boost::asio::io_context m_IO;
    boost::asio::strand<boost::asio::io_context::executor_type> m_AcceptStrand;
    boost::asio::ip::tcp::acceptor m_Acceptor;
    std::unique_ptr<boost::asio::thread_pool> m_Workers;
    boost::asio::steady_timer m_GraceTimer;
    boost::asio::steady_timer m_AcceptRetryTimer;
    boost::asio::steady_timer m_RecheckTimer;  // accept strand
    boost::asio::steady_timer m_LogFlushTimer;
    boost::asio::signal_set m_Signals;
    // Accepted, waiting for room (accept strand); goes before the I/O context.
    std::unique_ptr<boost::asio::ip::tcp::socket> m_Pending;
};

// A service log shared by several threads: the service writes a request's entry
// line before it takes its lock, so concurrent requests would otherwise write to
// one stream at once. Every call is forwarded under one mutex.
class CLockedLog : public grd_svr::IGSvrLog {
public:
    explicit CLockedLog(boost::shared_ptr<grd_svr::IGSvrLog> inner) : m_Inner(std::move(inner)) {}
    void Write(std::string text, bool stamp, bool newline) override;
    void WriteToConsole(std::string text, bool stamp, bool newline) override;
    void WriteToFile(std::string text, bool stamp, bool newline) override;
    void Flush() override;

private:
    std::mutex m_Mutex;
    boost::shared_ptr<grd_svr::IGSvrLog> m_Inner;
};

}  // namespace gridserver
