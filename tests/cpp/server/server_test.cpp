// The grid server in-process, with a stand-in packet processor: many clients at
// once, every kind of bad input, retire. Everything on 127.0.0.1, bounded.
#include "grd_svr/client/GSvrClientImpl.h"
#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/packets/GSvrWire.h"
#include "grd_svr/service/GSvrIO.h"
#include "server/GridServer.h"

#include <boost/asio.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace grd_svr;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Answers like the service in io mode 1 would for pings and retire; with a
// barrier set it holds each request until that many are inside at once.
class StandInService : public IGSvrIO {
public:
    boost::shared_ptr<CGSvrPacket> ProcessPacket(boost::shared_ptr<CGSvrPacket> request, std::string&) override {
        if (!request) {
            auto p = boost::make_shared<CGSvrPacket>(atResponse, ErrorReport);
            p->SetErrorCode(ErrPackNull);
            return p;
        }
        {
            std::unique_lock<std::mutex> g(m_Mutex);
            ++m_Inside;
            m_MaxInside = std::max(m_MaxInside, m_Inside);
            m_Cv.notify_all();
            if (m_Barrier > 0) m_Cv.wait_for(g, std::chrono::seconds(5), [this] { return m_MaxInside >= m_Barrier; });
            --m_Inside;
        }
        request->SetActionType(atResponse);
        request->SetErrorCode(request->GetActionID() == GridServerRetire ? m_RetireCode : ErrNone);
        return request;
    }
    int MaxInside() {
        std::lock_guard<std::mutex> g(m_Mutex);
        return m_MaxInside;
    }
    int m_Barrier = 0;
    int m_RetireCode = ErrNone;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    int m_Inside = 0, m_MaxInside = 0;
};

class ServerRun {
public:
    ServerRun(IGSvrIO& service, gridserver::ServerOptions options = Options())
        : m_Server(service, nullptr, nullptr, options), m_Done(std::async(std::launch::async, [this] {
              return m_Server.Run();
          })) {}
    ~ServerRun() {
        m_Server.Stop();
        m_Done.wait();
    }
    static gridserver::ServerOptions Options() {
        gridserver::ServerOptions o;
        o.port = 0;
        o.header_timeout_ms = 300;
        o.idle_timeout_ms = 300;
        o.retire_grace_ms = 1000;
        return o;
    }
    unsigned short port() const { return m_Server.Port(); }
    // Whether Run() ended within the wait, and what it returned.
    bool Ended(int waitMs, bool& retired) {
        if (m_Done.wait_for(std::chrono::milliseconds(waitMs)) != std::future_status::ready) return false;
        retired = m_Done.get();
        m_Done = std::async(std::launch::deferred, [] { return false; });
        return true;
    }
    gridserver::CGridServer m_Server;

private:
    std::future<bool> m_Done;
};

GSvrClientTiming OneAttempt() {
    GSvrClientTiming t;
    t.attempts = 1;
    t.retry_pause_ms = 0;
    t.nap_ms = 0;
    t.attempt_limit_ms = 5000;
    return t;
}

boost::shared_ptr<CGSvrPacket> PingOnce(unsigned short port) {
    CGSvrClient client("127.0.0.1", std::to_string(port), nullptr, OneAttempt());
    return client.Exchange(boost::make_shared<CGSvrPk_PingServer>(atRequest));
}

// A raw connection for sending broken messages.
struct Raw {
    asio::io_context io;
    tcp::socket s{io};
    explicit Raw(unsigned short port) { s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
    void Send(const std::string& bytes) { asio::write(s, asio::buffer(bytes)); }
    void HalfClose() { s.shutdown(tcp::socket::shutdown_send); }
    // Reads until the peer closes or `waitMs` passes; `closed` tells which.
    std::string ReadAll(int waitMs, bool& closed) {
        std::string got;
        closed = false;
        s.non_blocking(true);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (std::chrono::steady_clock::now() < end) {
            char buf[4096];
            boost::system::error_code ec;
            std::size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (ec) {
                closed = true;
                break;
            }
            got.append(buf, n);
        }
        return got;
    }
};

// One whole message as read from a raw connection, decoded; false when the bytes
// are not exactly one message with a non-empty packet.
bool DecodeAnswer(const std::string& got, boost::shared_ptr<CGSvrPacket>& p) {
    std::size_t size = 0;
    return got.size() > kGSvrHeaderSize && ParseLengthHeader(got.data(), size) &&
           got.size() == kGSvrHeaderSize + size && DecodePacketBody(got.data() + kGSvrHeaderSize, size, p) && p;
}

std::string Message(const std::string& body) {
    std::string head;
    EXPECT_TRUE(FormatLengthHeader(body.size(), head));
    return head + body;
}

}  // namespace

TEST(GridServer, ServesManyClientsAtOnce) {
    StandInService service;
    auto options = ServerRun::Options();
    options.workers = 4;
    service.m_Barrier = 4;  // the first requests wait until four are being processed together
    ServerRun run(service, options);
    std::vector<std::future<boost::shared_ptr<CGSvrPacket>>> answers;
    for (int i = 0; i < 16; ++i) answers.push_back(std::async(std::launch::async, [&] { return PingOnce(run.port()); }));
    for (auto& a : answers) {
        auto r = a.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->GetActionType(), atResponse);
        EXPECT_EQ(r->GetErrorCode(), ErrNone);
    }
    EXPECT_GE(service.MaxInside(), 4);
}

struct BadInput {
    const char* name;
    std::string bytes;
    bool halfClose;        // end the sending side after the bytes
    bool expectAnswer;     // an error response rather than a closed connection
};

TEST(GridServer, SurvivesBadInput) {
    StandInService service;
    ServerRun run(service);
    const BadInput cases[] = {
        {"letters instead of a length", "zzzzzzzz", false, false},
        {"length beyond the body limit", "ffffffff", false, false},
        {"zero length", "       0", false, false},
        {"blank header", "        ", false, false},
        {"truncated header then close", "   1", true, false},
        {"truncated body then close", "     100" + std::string(10, 'x'), true, false},
        {"undecodable body", Message(std::string(40, '\x07')), false, true},
        {"nothing at all (stalls past the idle limit)", "", false, false},
        {"header only (stalls past the idle limit)", "      10", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw raw(run.port());
        if (!c.bytes.empty()) raw.Send(c.bytes);
        if (c.halfClose) raw.HalfClose();
        bool closed = false;
        std::string got = raw.ReadAll(3000, closed);
        EXPECT_TRUE(closed);
        if (c.expectAnswer) {
            ASSERT_GE(got.size(), kGSvrHeaderSize);
            std::size_t size = 0;
            ASSERT_TRUE(ParseLengthHeader(got.data(), size));
            ASSERT_EQ(got.size(), kGSvrHeaderSize + size);
            boost::shared_ptr<CGSvrPacket> p;
            ASSERT_TRUE(DecodePacketBody(got.data() + kGSvrHeaderSize, size, p));
            ASSERT_TRUE(p);
            EXPECT_EQ(p->GetActionID(), ErrorReport);
            EXPECT_EQ(p->GetActionType(), atResponse);
            EXPECT_EQ(p->GetErrorCode(), ErrPackMalformed);
        } else {
            EXPECT_EQ(got, "");
        }
        // Still serving.
        auto r = PingOnce(run.port());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->GetErrorCode(), ErrNone);
    }
}

TEST(GridServer, StallingClientDoesNotHoldOthers) {
    StandInService service;
    auto options = ServerRun::Options();
    options.idle_timeout_ms = 60000;
    options.header_timeout_ms = 60000;
    ServerRun run(service, options);
    Raw staller(run.port());
    staller.Send("     100abc");  // and then nothing
    for (int i = 0; i < 3; ++i) {
        auto r = PingOnce(run.port());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->GetErrorCode(), ErrNone);
    }
    // The pinged connections wind down just after their answers; the staller stays.
    for (int i = 0; i < 200 && run.m_Server.Active() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(run.m_Server.Active(), 1);
}

TEST(GridServer, LargeAnswersArriveWhole) {
    // Larger than one write stretch, with the stretches falling inside and across
    // the cell vectors.
    StandInService service;
    ServerRun run(service);
    auto block = boost::make_shared<CGSvrPk_BlockOp>(atRequest, BlockLoad);
    block->m_GrdName = "echo";
    for (int i = 0; i < 1500000; ++i) block->m_BlkDataINT.push_back(i ^ 0x5a5a);
    for (int i = 0; i < 3000001; ++i) block->m_BlkDataFLT.push_back(float(i) * 0.5f);
    auto ints = block->m_BlkDataINT;
    auto floats = block->m_BlkDataFLT;
    CGSvrClient client("127.0.0.1", std::to_string(run.port()), nullptr, OneAttempt());
    auto r = client.Exchange(block);
    ASSERT_TRUE(r) << client.PendingCommErrors();
    std::string text;
    auto* b = GSvrPacketCast<CGSvrPk_BlockOp>(r, atResponse, text);
    ASSERT_NE(b, nullptr) << text;
    EXPECT_EQ(b->m_GrdName, "echo");
    EXPECT_TRUE(b->m_BlkDataINT == ints);
    EXPECT_TRUE(b->m_BlkDataFLT == floats);
}

TEST(GridServer, NullPacketIsAnsweredByTheService) {
    StandInService service;
    ServerRun run(service);
    Raw raw(run.port());
    raw.Send(Message(EncodePacketBody(boost::shared_ptr<CGSvrPacket>())));
    bool closed = false;
    boost::shared_ptr<CGSvrPacket> p;
    ASSERT_TRUE(DecodeAnswer(raw.ReadAll(3000, closed), p));
    EXPECT_EQ(p->GetErrorCode(), ErrPackNull);
}

TEST(GridServer, RetireAnsweredWithErrNoneStopsTheServer) {
    StandInService service;
    ServerRun run(service);
    ASSERT_TRUE(PingOnce(run.port()));
    unsigned short port = run.port();
    CGSvrClient client("127.0.0.1", std::to_string(port), nullptr, OneAttempt());
    auto r = client.Exchange(boost::make_shared<CGSvrPk_GridServerRetire>(atRequest));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetActionID(), GridServerRetire);
    EXPECT_EQ(r->GetErrorCode(), ErrNone);
    bool retired = false;
    ASSERT_TRUE(run.Ended(5000, retired));
    EXPECT_TRUE(retired);
    EXPECT_FALSE(PingOnce(port));  // nobody listens any more
}

TEST(GridServer, RetireRefusedByTheServiceKeepsServing) {
    StandInService service;
    service.m_RetireCode = ErrPackVersion;
    ServerRun run(service);
    CGSvrClient client("127.0.0.1", std::to_string(run.port()), nullptr, OneAttempt());
    auto r = client.Exchange(boost::make_shared<CGSvrPk_GridServerRetire>(atRequest));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetErrorCode(), ErrPackVersion);
    bool retired = false;
    EXPECT_FALSE(run.Ended(300, retired));
    EXPECT_TRUE(PingOnce(run.port()));
}

// A connection gets a short limit for its header; bytes that keep coming keep it
// open, silence closes it.
TEST(GridServer, HeaderLimitClosesSilentButNotSlowSenders) {
    StandInService service;
    auto options = ServerRun::Options();
    options.header_timeout_ms = 300;
    options.idle_timeout_ms = 60000;
    ServerRun run(service, options);

    Raw silent(run.port());
    const auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    EXPECT_EQ(silent.ReadAll(3000, closed), "");
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));

    // Eight header bytes 150 ms apart: 1.05 s in all, never 300 ms silent.
    const std::string message = Message(EncodePacketBody(boost::make_shared<CGSvrPk_PingServer>(atRequest)));
    Raw slow(run.port());
    for (std::size_t i = 0; i < kGSvrHeaderSize; ++i) {
        slow.Send(message.substr(i, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    slow.Send(message.substr(kGSvrHeaderSize));
    boost::shared_ptr<CGSvrPacket> p;
    ASSERT_TRUE(DecodeAnswer(slow.ReadAll(3000, closed), p));
    EXPECT_EQ(p->GetActionID(), PingServer);
    EXPECT_EQ(p->GetErrorCode(), ErrNone);
}

// At the connection limit a new client takes the place of the oldest connection
// that has not delivered a request once it has been silent for the eviction
// grace; the server never stops answering.
TEST(GridServer, SilentConnectionsAtTheLimitMakeRoom) {
    StandInService service;
    auto options = ServerRun::Options();
    options.max_connections = 8;
    options.evict_grace_ms = 100;
    options.header_timeout_ms = 60000;
    options.idle_timeout_ms = 60000;
    ServerRun run(service, options);
    std::vector<std::unique_ptr<Raw>> silent;
    for (int i = 0; i < 20; ++i) silent.emplace_back(new Raw(run.port()));
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = PingOnce(run.port());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->GetErrorCode(), ErrNone);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    }
    // The oldest were closed to make room, the newest are still open.
    bool closed = false;
    silent.front()->ReadAll(1000, closed);
    EXPECT_TRUE(closed);
    silent.back()->ReadAll(200, closed);
    EXPECT_FALSE(closed);
    EXPECT_LE(run.m_Server.Active(), 9);
}

// A request body larger than the message memory left closes its connection; the
// memory comes back with each connection, so later clients are served.
TEST(GridServer, RequestBodiesTakeFromTheMessageMemory) {
    StandInService service;
    auto options = ServerRun::Options();
    options.message_memory_bytes = 1 << 20;
    ServerRun run(service, options);
    auto block = boost::make_shared<CGSvrPk_BlockOp>(atRequest, BlockWrite);
    block->m_BlkDataFLT.assign(400000, 1.0f);  // 1.6 MB
    {
        Raw raw(run.port());
        const std::string message = Message(EncodePacketBody(block));
        boost::system::error_code ec;
        asio::write(raw.s, asio::buffer(message), ec);  // may fail half-way: the server closes
        bool closed = false;
        EXPECT_EQ(raw.ReadAll(3000, closed), "");
        EXPECT_TRUE(closed);
    }
    block->m_BlkDataFLT.assign(100000, 1.0f);  // 400 kB fits, again and again
    for (int i = 0; i < 5; ++i) {
        CGSvrClient client("127.0.0.1", std::to_string(run.port()), nullptr, OneAttempt());
        auto r = client.Exchange(block);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->GetErrorCode(), ErrNone);
    }
    for (int i = 0; i < 200 && run.m_Server.Active() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(run.m_Server.Active(), 0);
    EXPECT_EQ(run.m_Server.MessageMemoryHeld(), 0u);
}

// A request holds its body and its decoded packet at once: one whose two could
// never fit in the message memory is closed at once, not after the idle limit;
// one that fits is answered, and all its memory comes back.
TEST(GridServer, DecodingTakesTwiceTheBodyFromTheMessageMemory) {
    StandInService service;
    auto options = ServerRun::Options();
    options.message_memory_bytes = std::uint64_t(64) << 20;  // 48 MB for large messages
    options.idle_timeout_ms = 20000;
    ServerRun run(service, options);
    auto block = boost::make_shared<CGSvrPk_BlockOp>(atRequest, BlockWrite);
    block->m_BlkDataFLT.assign(std::size_t(7) << 20, 1.0f);  // 28 MB: 56 MB while decoded
    {
        GSvrClientTiming t = OneAttempt();
        t.attempt_limit_ms = 10000;
        CGSvrClient client("127.0.0.1", std::to_string(run.port()), nullptr, t);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.Exchange(block));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    }
    block->m_BlkDataFLT.assign(std::size_t(5) << 20, 2.0f);  // 20 MB: 40 MB while decoded
    CGSvrClient client("127.0.0.1", std::to_string(run.port()), nullptr, OneAttempt());
    auto r = client.Exchange(block);
    ASSERT_TRUE(r) << client.PendingCommErrors();
    EXPECT_EQ(r->GetErrorCode(), ErrNone);
    EXPECT_EQ(dynamic_cast<CGSvrPk_BlockOp&>(*r).m_BlkDataFLT, block->m_BlkDataFLT);
    for (int i = 0; i < 200 && run.m_Server.Active() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(run.m_Server.MessageMemoryHeld(), 0u);
}
