#include "server/GridServer.h"

#include "grd_svr/packets/GSvrArchive.h"
#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/packets/GSvrWire.h"
#include "grd_svr/service/GSvrIO.h"
#include "grd_svr/service/GSvrLogField.h"
#include "server/AnswerSize.h"
#include "server/ResponseBody.h"
#include "server/RootGuard.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace gridserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace grd_svr;

// ---- locked log ------------------------------------------------------------------

void CLockedLog::Write(std::string text, bool stamp, bool newline) {
    std::lock_guard<std::mutex> g(m_Mutex);
    m_Inner->Write(std::move(text), stamp, newline);
}
void CLockedLog::WriteToConsole(std::string text, bool stamp, bool newline) {
    std::lock_guard<std::mutex> g(m_Mutex);
    m_Inner->WriteToConsole(std::move(text), stamp, newline);
}
void CLockedLog::WriteToFile(std::string text, bool stamp, bool newline) {
    std::lock_guard<std::mutex> g(m_Mutex);
    m_Inner->WriteToFile(std::move(text), stamp, newline);
}
void CLockedLog::Flush() {
    std::lock_guard<std::mutex> g(m_Mutex);
    m_Inner->Flush();
}

// ---- one connection ----------------------------------------------------------------

namespace {
constexpr std::size_t kFirstChunk = std::size_t(1) << 16;  // body buffer grows from here as bytes arrive
constexpr std::size_t kWriteChunkMax = std::size_t(1) << 22;
constexpr std::size_t kWriteChunkMin = std::size_t(1) << 16;
// How often a connection waiting for message memory to decode its request looks again.
constexpr int kMemoryRetryMs = 20;

using Clock = std::chrono::steady_clock;
long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Asio's own transfer_all hands the socket at most 64 kB per send call; a stretch
// goes out in as few calls as the socket's buffer takes instead.
std::size_t WholeStretch(const boost::system::error_code& ec, std::size_t) { return ec ? 0 : kWriteChunkMax; }

// The stretch an answer is sent in: small enough that a reader at the minimum
// rate completes several in one window (so that its rate can be judged), large
// enough to cost few system calls.
std::size_t WriteChunk(const ServerOptions& o) {
    if (o.min_send_rate == 0 || o.send_rate_window_ms <= 0) return kWriteChunkMax;
    const std::uint64_t perWindow = o.min_send_rate * std::uint64_t(o.send_rate_window_ms) / 1000 / 4;
    return static_cast<std::size_t>(std::max<std::uint64_t>(kWriteChunkMin, std::min<std::uint64_t>(kWriteChunkMax, perWindow)));
}

std::size_t PageSize() {
    static const std::size_t page = [] {
        long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t(4096);
    }();
    return page;
}

boost::shared_ptr<CGSvrPacket> ErrorReportPacket(int code) {
    auto p = boost::make_shared<CGSvrPacket>(atResponse, ErrorReport);
    p->SetErrorCode(code);
    return p;
}

// The request itself as its answer: refused with `code`, no cells.
const boost::shared_ptr<CGSvrPacket>& Refused(const boost::shared_ptr<CGSvrPacket>& request, int code) {
    request->SetActionType(atResponse);
    request->SetErrorCode(code);
    request->ClearData();
    return request;
}
}  // namespace

class CGridServer::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(CGridServer& server, tcp::socket socket)
        : m_Server(server),
          m_Socket(std::move(socket)),
          m_Timer(m_Socket.get_executor()),
          m_RateTimer(m_Socket.get_executor()) {}
    ~Connection() {
        m_Server.RemoveWaiting(*this);
        m_Server.m_Memory.Give(m_BodyHeld + m_AnswerHeld + m_PacketHeld);
        m_Server.OnConnectionEnd();
    }

    void Start() {
        boost::system::error_code ignored;
        m_Socket.set_option(tcp::no_delay(true), ignored);
        m_LastByteNs = NowNs();  // a new connection has its grace before it may be evicted
        m_Server.AddWaiting(shared_from_this());
        ReadHeader();
    }

    // Closes a connection that has not delivered its request, to make room for a
    // new one (on the connection's own strand).
    void PostEvict() {
        auto self = shared_from_this();
        asio::post(m_Socket.get_executor(), [self]() {
            if (self->m_Closed) return;
            self->m_Server.Log("Connection closed: silent past the eviction grace while the connection limit was reached");
            self->Close();
        });
    }

    // Where the connection sits in the server's list of those still reading their
    // request; guarded by the server's waiting mutex.
    std::list<std::weak_ptr<Connection>>::iterator m_WaitingAt;
    bool m_Waiting = false;
    // Steady-clock nanoseconds of the last byte received (or of the connect).
    std::atomic<long long> m_LastByteNs{0};

private:
    // Each wait has its limit: `ms` from now, re-armed whenever bytes move.
    void ArmTimer(int ms, const char* why) {
        if (ms <= 0) return;
        m_Timer.expires_after(std::chrono::milliseconds(ms));
        auto self = shared_from_this();
        m_Timer.async_wait([self, why](const boost::system::error_code& ec) {
            // A wait that expired just as bytes came in may still be queued after
            // the re-arm: only a limit that has truly passed closes.
            if (!ec && !self->m_Closed && self->m_Timer.expiry() <= asio::steady_timer::clock_type::now()) {
                self->m_Server.Log(std::string("Connection closed: ") + why);
                self->Close();
            }
        });
    }
    void ArmIdle() { ArmTimer(m_Server.m_Options.idle_timeout_ms, "no progress within the idle limit"); }

    void Close() {
        if (m_Closed) return;
        m_Closed = true;
        m_Server.RemoveWaiting(*this);
        boost::system::error_code ignored;
        m_Timer.cancel();
        m_RateTimer.cancel();
        m_Socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_Socket.close(ignored);
    }

    // The header comes within the header limit of silence: a connection that says
    // nothing is soon closed, one whose bytes trickle in keeps its place.
    void ReadHeader() {
        ArmTimer(m_Server.m_Options.header_timeout_ms, "no message header within the header limit");
        auto self = shared_from_this();
        m_Socket.async_read_some(asio::buffer(m_Header + m_HeaderGot, sizeof m_Header - m_HeaderGot),
                                 [self](const boost::system::error_code& ec, std::size_t n) {
                                     if (n > 0) self->m_LastByteNs = NowNs();
                                     self->m_HeaderGot += n;
                                     if (!ec && !self->m_Closed && self->m_HeaderGot < sizeof self->m_Header) {
                                         self->ReadHeader();
                                         return;
                                     }
                                     self->OnHeader(ec);
                                 });
    }

    void OnHeader(const boost::system::error_code& ec) {
        if (ec || m_Closed) {
            Close();  // disconnected, stalled or evicted before a whole header
            return;
        }
        if (!ParseLengthHeader(m_Header, m_Expected)) {
            m_Server.Log("Connection closed: bad message header");
            Close();
            return;
        }
        ArmIdle();
        ReadBody();
    }

    void ReadBody() {
        if (m_Got == m_Expected) {
            m_Timer.cancel();
            m_Server.RemoveWaiting(*this);  // delivered: no longer a candidate for eviction
            Process();
            return;
        }
        if (m_Body.size() == m_Got) {
            // Grow with the bytes that actually arrive: a header may announce far more
            // than the peer ever sends.
            std::size_t want = std::min(m_Expected, std::max(m_Got * 2, kFirstChunk));
            if (!m_Server.m_Memory.Take(want - m_BodyHeld, m_Expected > CMessageMemory::kSmallMessage)) {
                m_Server.Log("Connection closed: the message memory is taken by other connections");
                Close();
                return;
            }
            m_BodyHeld = want;
            try {
                // A new buffer on huge pages for a large body, the bytes so far moved in.
                std::vector<char> grown;
                grown.reserve(want);
                wire::AdviseLargePages(grown.data(), want);
                grown.assign(m_Body.begin(), m_Body.begin() + static_cast<std::ptrdiff_t>(m_Got));
                grown.resize(want);
                m_Body.swap(grown);
            } catch (const std::exception&) {
                m_Server.Log("Connection closed: no memory for the message body");
                Close();
                return;
            }
        }
        auto self = shared_from_this();
        m_Socket.async_read_some(asio::buffer(m_Body.data() + m_Got, m_Body.size() - m_Got),
                                 [self](const boost::system::error_code& ec, std::size_t n) {
                                     if (ec || self->m_Closed) {
                                         self->Close();  // truncated body
                                         return;
                                     }
                                     self->m_Got += n;
                                     if (n > 0) self->m_LastByteNs = NowNs();
                                     self->ArmIdle();
                                     self->ReadBody();
                                 });
    }

    // The decoded packet holds about as many bytes as its body, and both exist
    // while it is decoded: its share is taken first. When the memory is taken by
    // others the request waits for it (bounded by the idle limit).
    void Process() {
        const std::uint64_t share = m_Got;
        const bool large = share > CMessageMemory::kSmallMessage;
        if (!m_Server.m_Memory.Take(share, large)) {
            const CMessageMemory& mm = m_Server.m_Memory;
            if (share + m_BodyHeld > (large ? mm.Limit() - mm.Reserve() : mm.Limit())) {
                // Body and decoded packet could not both fit even with nothing else held.
                m_Server.Log("Connection closed: the request needs more than the message memory holds");
                Close();
                return;
            }
            const int limit = m_Server.m_Options.idle_timeout_ms;
            if (m_MemoryWaitMs >= limit) {
                m_Server.Log("Connection closed: no message memory to decode its request within the idle limit");
                Close();
                return;
            }
            m_MemoryWaitMs += kMemoryRetryMs;
            m_Timer.expires_after(std::chrono::milliseconds(kMemoryRetryMs));
            auto self = shared_from_this();
            m_Timer.async_wait([self](const boost::system::error_code& ec) {
                if (!ec && !self->m_Closed) self->Process();
            });
            return;
        }
        m_PacketHeld = share;
        auto self = shared_from_this();
        asio::post(*m_Server.m_Workers, [self]() { self->ProcessOnWorker(); });
    }

    void ProcessOnWorker() {
        boost::shared_ptr<CGSvrPacket> request, response;
        bool decoded = DecodePacketBody(m_Body.data(), m_Got, request);
        std::vector<char>().swap(m_Body);
        m_Server.m_Memory.Give(m_BodyHeld);
        m_BodyHeld = 0;
        const std::uint64_t windowCells = m_Server.WindowCells();
        if (!decoded) {
            m_Server.Log("Undecodable request answered with ErrPackMalformed");
            response = ErrorReportPacket(ErrPackMalformed);
        } else {
            std::string offending;
            if (request && m_Server.m_Guard && !m_Server.m_Guard->Allows(*request, offending)) {
                m_Server.Log("Refused a name outside the root: " + LogField(offending) + " | " + LogHost(request->GetHostName()));
                response = Refused(request, ErrGridCannotFind);
            } else if (request && !AnswerFitsMessage(*request, windowCells)) {
                m_Server.Log("Refused a request whose answer would exceed the message limit: " +
                             ActionIDText(request->GetActionID()) + " | " + LogHost(request->GetHostName()));
                response = Refused(request, ErrGridTooBig);
            } else if (request && !TakeAnswerMemory(*request, windowCells)) {
                m_Server.Log("Refused a load: the message memory is taken by other answers | " +
                             LogHost(request->GetHostName()));
                response = Refused(request, ErrGridMemAlloc);
            } else {
                try {
                    std::string message;
                    response = m_Server.m_Service.ProcessPacket(request, message);
                } catch (...) {
                    response.reset();
                }
                if (!response) response = ErrorReportPacket(ErrUnknown);
                if (m_Server.m_Guard)
                    if (auto* list = dynamic_cast<CGSvrPk_GridList*>(response.get()))
                        m_Server.m_Guard->FilterListed(*list);
            }
        }
        m_Retire = request && request->GetActionID() == GridServerRetire && response == request &&
                   response->GetActionType() == atResponse && response->GetErrorCode() == ErrNone;
        request.reset();
        try {
            m_OutBody.Encode(response);
            if (m_OutBody.Size() > kGSvrMaxBodySize) {
                // Grown past what a client reads (a window changed meanwhile, say):
                // the code alone tells it more than a message it would refuse.
                m_Server.Log("Refused an answer exceeding the message limit: " +
                             ActionIDText(response->GetActionID()));
                m_OutBody.Clear();
                Refused(response, ErrGridTooBig);
                m_OutBody.Encode(response);
            }
        } catch (const std::exception&) {
            // Most likely memory: answer with the bare error so the client learns of it.
            try {
                response->ClearData();
                response->SetErrorCode(ErrGridMemAlloc);
                m_OutBody.Encode(response);
            } catch (...) {
                m_OutBody.Clear();
            }
        }
        // The body refers to the response's cells: the packet lives until it is sent.
        m_Response = response;
        if (m_OutBody.Empty() || !FormatLengthHeader(m_OutBody.Size(), m_OutHeader)) {
            m_Server.Log("Connection closed: the response could not be encoded");
            m_Retire = false;
            auto self = shared_from_this();
            asio::post(m_Socket.get_executor(), [self]() { self->Close(); });
            return;
        }
        m_Out.clear();
        m_Out.reserve(m_OutBody.Buffers().size() + 1);
        m_Out.push_back(asio::buffer(m_OutHeader));
        m_Out.insert(m_Out.end(), m_OutBody.Buffers().begin(), m_OutBody.Buffers().end());
        auto self = shared_from_this();
        asio::post(m_Socket.get_executor(), [self]() {
            if (self->m_Closed) return;
            self->ArmIdle();
            self->ArmRate();
            self->WriteNext();
        });
    }

    // Every window the reader must have taken the minimum rate's worth of the
    // answer (or all of it); a slower one is closed, which frees the answer.
    void ArmRate() {
        const ServerOptions& o = m_Server.m_Options;
        if (o.min_send_rate == 0 || o.send_rate_window_ms <= 0) return;
        m_SentAtWindow = m_Sent;
        m_RateTimer.expires_after(std::chrono::milliseconds(o.send_rate_window_ms));
        auto self = shared_from_this();
        m_RateTimer.async_wait([self](const boost::system::error_code& ec) {
            if (ec || self->m_Closed) return;
            const ServerOptions& opt = self->m_Server.m_Options;
            const std::uint64_t need = opt.min_send_rate * std::uint64_t(opt.send_rate_window_ms) / 1000;
            if (self->m_Sent - self->m_SentAtWindow < need) {
                self->m_Server.Log("Connection closed: the answer was read below the minimum rate");
                self->Close();
                return;
            }
            self->ArmRate();
        });
    }

    // Sends the next stretch of at most kWriteChunk bytes of the header and body
    // pieces; the idle limit is counted from the last stretch that went out.
    void WriteNext() {
        std::vector<asio::const_buffer> stretch;
        std::size_t n = 0;
        const std::size_t chunk = WriteChunk(m_Server.m_Options);
        for (std::size_t i = m_NextPiece, off = m_PieceOffset; i < m_Out.size() && n < chunk; ++i, off = 0) {
            const std::size_t take = std::min(chunk - n, m_Out[i].size() - off);
            stretch.push_back(asio::buffer(static_cast<const char*>(m_Out[i].data()) + off, take));
            n += take;
        }
        auto self = shared_from_this();
        asio::async_write(m_Socket, stretch, WholeStretch, [self, n](const boost::system::error_code& ec, std::size_t) {
            if (ec || self->m_Closed) {
                self->Close();
                return;
            }
            self->Advance(n);
            self->m_Sent += n;
            self->ReleaseSent();
            if (self->m_NextPiece < self->m_Out.size()) {
                self->ArmIdle();
                self->WriteNext();
                return;
            }
            bool retire = self->m_Retire;
            self->Close();
            self->m_Out.clear();
            self->m_OutBody.Clear();
            self->m_Response.reset();
            self->m_Server.m_Memory.Give(self->m_AnswerHeld + self->m_PacketHeld);
            self->m_AnswerHeld = 0;
            self->m_PacketHeld = 0;
            if (retire) self->m_Server.BeginRetire();
        });
    }

    // A load's answer takes its bound from the message memory before the service
    // builds it; other answers are no larger than their request.
    bool TakeAnswerMemory(const CGSvrPacket& request, std::uint64_t windowCells) {
        if (request.GetActionID() != BlockLoad && request.GetActionID() != GridLoad) return true;
        const std::uint64_t bound = AnswerBound(request, windowCells);
        if (!m_Server.m_Memory.Take(bound)) return false;
        m_AnswerHeld = bound;
        return true;
    }

    // The pages of the answer's cells that have gone out are given back to the
    // system at once (they are never read again), and their share of the message
    // memory with them: a large answer read slowly holds only what is still to
    // be sent. Only whole pages inside a cell run are dropped; the packet, which
    // nobody else holds, frees the rest when the answer is done.
    void ReleaseSent() {
        if (!m_Response || m_Response.use_count() != 1) return;
        const std::size_t page = PageSize();
        for (std::size_t i = m_ReleaseNext; i < m_Out.size() && i <= m_NextPiece; ++i) {
            const bool whole = i < m_NextPiece;
            if (i >= 1 && m_OutBody.Referenced(i - 1)) {
                const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(m_Out[i].data());
                const std::size_t sent = whole ? m_Out[i].size() : m_PieceOffset;
                const std::uintptr_t lo = (base + m_ReleasedInPiece + page - 1) / page * page;
                const std::uintptr_t hi = (base + sent) / page * page;
                if (hi > lo) {
                    if (::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED) == 0) {
                        std::uint64_t give = std::min<std::uint64_t>(hi - lo, m_AnswerHeld + m_PacketHeld);
                        const std::uint64_t fromAnswer = std::min<std::uint64_t>(give, m_AnswerHeld);
                        m_AnswerHeld -= fromAnswer;
                        m_PacketHeld -= give - fromAnswer;
                        m_Server.m_Memory.Give(give);
                    }
                    m_ReleasedInPiece = hi - base;
                }
            }
            if (!whole) break;
            m_ReleaseNext = i + 1;
            m_ReleasedInPiece = 0;
        }
    }

    void Advance(std::size_t n) {
        while (n > 0 && m_NextPiece < m_Out.size()) {
            const std::size_t left = m_Out[m_NextPiece].size() - m_PieceOffset;
            if (n < left) {
                m_PieceOffset += n;
                return;
            }
            n -= left;
            ++m_NextPiece;
            m_PieceOffset = 0;
        }
    }

    CGridServer& m_Server;
    tcp::socket m_Socket;
    asio::steady_timer m_Timer;
    char m_Header[kGSvrHeaderSize] = {};
    std::size_t m_HeaderGot = 0;
    std::size_t m_Expected = 0;
    std::size_t m_Got = 0;
    std::vector<char> m_Body;
    std::uint64_t m_BodyHeld = 0;    // taken from the message memory for the body
    std::uint64_t m_AnswerHeld = 0;  // taken for the answer being built or sent
    std::uint64_t m_PacketHeld = 0;  // taken for the decoded request (and the answer made of it)
    int m_MemoryWaitMs = 0;
    asio::steady_timer m_RateTimer;
    std::uint64_t m_Sent = 0;         // answer bytes the socket took
    std::uint64_t m_SentAtWindow = 0;
    std::size_t m_ReleaseNext = 0;      // first piece not wholly given back
    std::size_t m_ReleasedInPiece = 0;  // bytes of that piece given back
    std::string m_OutHeader;
    CResponseBody m_OutBody;
    boost::shared_ptr<CGSvrPacket> m_Response;
    std::vector<asio::const_buffer> m_Out;  // header, then the body's pieces
    std::size_t m_NextPiece = 0;
    std::size_t m_PieceOffset = 0;
    bool m_Closed = false;
    bool m_Retire = false;
};

// ---- server ------------------------------------------------------------------------

CGridServer::CGridServer(IGSvrIO& service, const CRootGuard* guard, IGSvrLog* log, const ServerOptions& options)
    : m_Service(service),
      m_Guard(guard),
      m_Log(log),
      m_Options(options),
      m_Memory(options.message_memory_bytes),
      m_LogSummary([this](const std::string& line) { WriteLog(line); }, options.log_repeat_window_ms),
      m_IO(),
      m_AcceptStrand(asio::make_strand(m_IO)),
      m_Acceptor(m_IO),
      m_Workers(new asio::thread_pool(std::max(1, options.workers))),
      m_GraceTimer(m_IO),
      m_AcceptRetryTimer(m_AcceptStrand),
      m_RecheckTimer(m_AcceptStrand),
      m_LogFlushTimer(m_IO),
      m_Signals(m_IO) {
    tcp::endpoint ep(asio::ip::make_address(m_Options.listen), static_cast<unsigned short>(m_Options.port));
    m_Acceptor.open(ep.protocol());
    m_Acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_Acceptor.bind(ep);
    // A burst larger than the connection limit waits here, completed by the
    // kernel, until we take it.
    m_Acceptor.listen(std::max(1, m_Options.listen_backlog));
}

CGridServer::~CGridServer() {
    m_ShuttingDown = true;
    m_IO.stop();
    m_Workers->join();
    m_LogSummary.Flush();
}

unsigned short CGridServer::Port() const { return m_Acceptor.local_endpoint().port(); }

std::string CGridServer::ListenAddress() const { return m_Acceptor.local_endpoint().address().to_string(); }

void CGridServer::Log(const std::string& line) {
    if (!m_Log) return;
    m_LogSummary.Line(line);
}

void CGridServer::WriteLog(const std::string& line) {
    if (!m_Log) return;
    try {
        m_Log->Write(line, true, true);
        m_Log->Flush();
    } catch (...) {
    }
}

void CGridServer::ArmLogFlush() {
    if (!m_Log || m_Options.log_repeat_window_ms <= 0) return;
    m_LogFlushTimer.expires_after(std::chrono::milliseconds(m_Options.log_repeat_window_ms));
    m_LogFlushTimer.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        m_LogSummary.Flush();
        ArmLogFlush();
    });
}

bool CGridServer::Run() {
    if (m_Options.handle_signals) {
        m_Signals.add(SIGINT);
        m_Signals.add(SIGTERM);
        m_Signals.async_wait([this](const boost::system::error_code& ec, int) {
            if (!ec) Stop();
        });
    }
    auto work = asio::make_work_guard(m_IO);
    asio::post(m_AcceptStrand, [this]() { StartAccept(); });
    ArmLogFlush();
    std::vector<std::thread> threads;
    for (int i = 1; i < std::max(1, m_Options.io_threads); ++i) threads.emplace_back([this]() { m_IO.run(); });
    m_IO.run();
    for (auto& t : threads) t.join();
    m_ShuttingDown = true;
    // Stopping may overtake the close posted by the retire: no client may be taken
    // into the listen queue of a server that no longer serves.
    boost::system::error_code ignored;
    m_Acceptor.close(ignored);
    m_Workers->join();
    m_LogSummary.Flush();
    return m_Retired.load();
}

void CGridServer::Stop() { m_IO.stop(); }

std::uint64_t CGridServer::WindowCells() const {
    if (!m_Options.window_cells) return 0;
    try {
        return m_Options.window_cells();
    } catch (...) {
        return 0;
    }
}

void CGridServer::AddWaiting(const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> g(m_WaitingMutex);
    c->m_WaitingAt = m_WaitingList.insert(m_WaitingList.end(), c);
    c->m_Waiting = true;
}

void CGridServer::RemoveWaiting(Connection& c) {
    std::lock_guard<std::mutex> g(m_WaitingMutex);
    if (!c.m_Waiting) return;
    m_WaitingList.erase(c.m_WaitingAt);
    c.m_Waiting = false;
}

bool CGridServer::EvictSilent() {
    const long long graceNs = std::max(0LL, static_cast<long long>(m_Options.evict_grace_ms)) * 1000000LL;
    const long long now = NowNs();
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard<std::mutex> g(m_WaitingMutex);
        auto best = m_WaitingList.end();
        long long bestAt = 0;
        for (auto it = m_WaitingList.begin(); it != m_WaitingList.end(); ++it) {
            auto c = it->lock();
            if (!c) continue;
            const long long at = c->m_LastByteNs.load();
            if (now - at < graceNs) continue;  // bytes came within the grace: never evicted
            if (best == m_WaitingList.end() || at < bestAt) {
                best = it;
                bestAt = at;
            }
        }
        if (best == m_WaitingList.end()) return false;
        victim = best->lock();
        m_WaitingList.erase(best);
        victim->m_Waiting = false;
    }
    victim->PostEvict();
    return true;
}

std::chrono::steady_clock::time_point CGridServer::NextEvictable() {
    long long earliest = -1;
    {
        std::lock_guard<std::mutex> g(m_WaitingMutex);
        for (const auto& w : m_WaitingList)
            if (auto c = w.lock()) {
                const long long at = c->m_LastByteNs.load();
                if (earliest < 0 || at < earliest) earliest = at;
            }
    }
    if (earliest < 0) return Clock::time_point::max();
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(earliest))) +
           std::chrono::milliseconds(std::max(0, m_Options.evict_grace_ms));
}

bool CGridServer::PlacePending() {
    if (!m_Pending) return true;
    if (m_Active.load() >= m_Options.max_connections && !EvictSilent()) return false;
    ++m_Active;
    auto socket = std::move(m_Pending);
    std::make_shared<Connection>(*this, std::move(*socket))->Start();
    return true;
}

// At the limit with no connection to make room: look again when the first
// waiting connection's grace has passed (a connection that ends looks at once).
void CGridServer::ArmRecheck() {
    const Clock::time_point at = NextEvictable();
    if (at == Clock::time_point::max()) return;
    m_RecheckTimer.expires_at(std::max(at, Clock::now() + std::chrono::milliseconds(1)));
    m_RecheckTimer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) StartAccept();
    });
}

void CGridServer::StartAccept() {
    if (m_Accepting || m_Retiring || m_ShuttingDown || !m_Acceptor.is_open()) {
        if (m_Pending && (m_Retiring || m_ShuttingDown)) m_Pending.reset();
        return;
    }
    // A client is taken only when there is a place for it: below the limit, or in
    // place of a connection silent past the grace. Otherwise it waits, accepted by
    // the kernel, in the listen queue (or, once taken, held here) until a
    // connection ends or falls silent; none is turned away.
    if (!PlacePending()) {
        ArmRecheck();
        return;
    }
    m_Accepting = true;
    m_Acceptor.async_accept(
        asio::make_strand(m_IO), asio::bind_executor(m_AcceptStrand, [this](const boost::system::error_code& ec,
                                                                             tcp::socket socket) {
            m_Accepting = false;
            if (ec == asio::error::operation_aborted || m_Retiring) return;
            if (ec) {
                // Out of descriptors or a connection reset before it was taken: try
                // again shortly instead of spinning.
                m_AcceptRetryTimer.expires_after(std::chrono::milliseconds(100));
                m_AcceptRetryTimer.async_wait([this](const boost::system::error_code& e) {
                    if (!e) StartAccept();
                });
                return;
            }
            m_Pending.reset(new tcp::socket(std::move(socket)));
            StartAccept();
        }));
}

void CGridServer::OnConnectionEnd() {
    long left = --m_Active;
    ++m_Completed;
    if (m_ShuttingDown) return;
    if (m_Retiring) {
        if (left == 0) m_IO.stop();
        return;
    }
    asio::post(m_AcceptStrand, [this]() { StartAccept(); });
}

void CGridServer::BeginRetire() {
    if (m_Retiring.exchange(true)) return;
    m_Retired = true;
    Log("Retiring: GridServerRetire answered");
    asio::post(m_AcceptStrand, [this]() {
        boost::system::error_code ignored;
        m_Acceptor.close(ignored);
        m_AcceptRetryTimer.cancel();
        m_RecheckTimer.cancel();
        m_Pending.reset();
    });
    m_LogFlushTimer.cancel();
    m_GraceTimer.expires_after(std::chrono::milliseconds(std::max(0, m_Options.retire_grace_ms)));
    m_GraceTimer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) m_IO.stop();
    });
    // The retiring connection itself ends right after this; when it is the last one
    // the server stops at once.
}

}  // namespace gridserver
