// The client's waits end when the user asks to stop: waiting for an answer, for
// the rest of a body, in the pause between attempts. Through the router and
// gridinit the stop is the code -99; the bounded schedule of
// lorv_set_client_timing makes a dead server cost what it says.
#include "grd_svr/client/GSvrClientImpl.h"
#include "host/call_log.h"
#include "host/grid_ops.h"
#include "host/session.h"
#include "platform/interrupt.h"
#include "tests/cpp/client/FakePeer.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

extern "C" int lorv_set_client_timing(int attempt_ms, int attempts, int pause_ms);

using namespace grd_svr;
using lorv_test::FakePeer;
using lorv_test::PeerMode;
using lorv_test::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<bool> g_stop{false};
int StopCheck() { return g_stop.load() ? 1 : 0; }

// Installs a check on this thread that starts answering "stop" `afterMs` from
// now (as R would once Ctrl-C arrives), and removes it at the end.
class StopAfter {
public:
    explicit StopAfter(int afterMs) {
        g_stop = false;
        platform::set_interrupt_check(&StopCheck);
        m_Thread = std::thread([afterMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
            g_stop = true;
        });
    }
    ~StopAfter() {
        m_Thread.join();
        platform::set_interrupt_check(nullptr);
        g_stop = false;
    }

private:
    std::thread m_Thread;
};

GSvrClientTiming Long() {
    GSvrClientTiming t;
    // Long beside the stop, short enough that a client that never sees it fails
    // the test in seconds.
    t.attempts = 2;
    t.retry_pause_ms = 4000;
    t.nap_ms = 7;
    t.attempt_limit_ms = 4000;
    return t;
}

boost::shared_ptr<CGSvrPacket> BigLoad() {
    auto p = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridLoad);
    p->m_GrdName = "g";
    p->m_GrdDataFLT.assign(2000000, 1.5f);  // an answer of 8 MB, half of it sent
    return p;
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Case {
    const char* name;
    PeerMode mode;  // the peer; RefusedPort for none
    bool refused;
    bool big;
};

}  // namespace

TEST(ClientInterrupt, EveryWaitEndsSoonAfterTheStop) {
    const Case cases[] = {
        {"server that accepts and never answers", PeerMode::NeverAnswer, false, false},
        {"answer stalled half-way through its cells", PeerMode::HalfAnswerThenHold, false, true},
        {"pause after a refused attempt", PeerMode::Answer, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePeer peer(c.mode);
        const unsigned short port = c.refused ? FakePeer::RefusedPort() : peer.port();
        CGSvrClient client("127.0.0.1", std::to_string(port), nullptr, Long());
        StopAfter stop(300);
        const auto t0 = Clock::now();
        EXPECT_THROW(client.Exchange(c.big ? BigLoad() : boost::make_shared<CGSvrPk_PingServer>(atRequest)),
                     CGSvrInterrupted);
        const double took = Seconds(t0);
        EXPECT_GE(took, 0.25);
        EXPECT_LT(took, 0.8);
        EXPECT_NE(client.PendingCommErrors().find("Interrupted: the user stopped the exchange\n"), std::string::npos);
    }
}

// A listener that never takes the connection: the kernel completes it, a large
// request fills the socket's buffers and the send waits.
TEST(ClientInterrupt, ASendThatCannotGoOnEndsSoonAfterTheStop) {
    boost::asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto write = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridWrite);
    write->m_GrdName = "g";
    write->m_GrdDataFLT.assign(std::size_t(16) << 20, 0.5f);  // 64 MB
    CGSvrClient client("127.0.0.1", std::to_string(listener.local_endpoint().port()), nullptr, Long());
    StopAfter stop(300);
    const auto t0 = Clock::now();
    EXPECT_THROW(client.Exchange(write), CGSvrInterrupted);
    EXPECT_LT(Seconds(t0), 0.8);
    EXPECT_GE(Seconds(t0), 0.25);
}

TEST(ClientInterrupt, ClientServesAgainAfterAStop) {
    FakePeer silent(PeerMode::NeverAnswer);
    FakePeer good(PeerMode::Answer);
    CGSvrClient client("127.0.0.1", std::to_string(silent.port()), nullptr, Long());
    {
        StopAfter stop(100);
        EXPECT_THROW(client.Exchange(boost::make_shared<CGSvrPk_PingServer>(atRequest)), CGSvrInterrupted);
    }
    platform::clear_interrupt();
    CGSvrClient other("127.0.0.1", std::to_string(good.port()), nullptr, Long());
    auto r = other.Exchange(boost::make_shared<CGSvrPk_PingServer>(atRequest));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetErrorCode(), ErrNone);
}

// Without an installed check nothing stops: the .C callers' behaviour.
TEST(ClientInterrupt, NoCheckNoStop) {
    platform::set_interrupt_check(nullptr);
    FakePeer silent(PeerMode::NeverAnswer);
    GSvrClientTiming t = Long();
    t.attempts = 1;
    t.attempt_limit_ms = 400;
    CGSvrClient client("127.0.0.1", std::to_string(silent.port()), nullptr, t);
    const auto t0 = Clock::now();
    EXPECT_FALSE(client.Exchange(boost::make_shared<CGSvrPk_PingServer>(atRequest)));
    EXPECT_GE(Seconds(t0), 0.39);  // the attempt's limit ended it, nothing earlier
}

TEST(ClientTiming, ArgumentsAreCheckedInOrder) {
    struct Args { int attempt_ms, attempts, pause_ms, code; };
    const Args cases[] = {
        {0, 3, 100, -901},  {86400001, 3, 100, -901}, {1000, -1, 100, -902}, {1000, 1001, 100, -902},
        {1000, 3, -1, -903}, {1000, 3, 3600001, -903}, {0, 1001, -1, -901},  {1000, 3, 0, 1},
        {0, 0, 0, 1},  // back to the exported schedule
    };
    for (const Args& a : cases) {
        SCOPED_TRACE(std::to_string(a.attempt_ms) + " " + std::to_string(a.attempts) + " " + std::to_string(a.pause_ms));
        EXPECT_EQ(lorv_set_client_timing(a.attempt_ms, a.attempts, a.pause_ms), a.code);
    }
}

// gridinit against a port where nothing listens: with the bounded schedule the
// failure comes after its attempts and pauses, not after minutes.
TEST(ClientTiming, DeadServerFailsWithinTheSchedule) {
    ASSERT_EQ(lorv_set_client_timing(300, 3, 200), 1);
    std::string host = "127.0.0.1";
    const auto t0 = Clock::now();
    EXPECT_EQ(gridinit(1, &host[0], FakePeer::RefusedPort(), 0), -625);
    const double took = Seconds(t0);
    EXPECT_GE(took, 0.39);  // two pauses of 200 ms
    EXPECT_LT(took, 2.0);
    // A server that never answers: three attempts of 300 ms and two pauses.
    FakePeer silent(PeerMode::NeverAnswer);
    const auto t1 = Clock::now();
    EXPECT_EQ(gridinit(1, &host[0], silent.port(), 0), -625);
    EXPECT_GE(Seconds(t1), 1.29);
    EXPECT_LT(Seconds(t1), 3.0);
    EXPECT_EQ(lorv_set_client_timing(0, 0, 0), 1);
    lorv::session_teardown();
}

// The open session's client takes a new schedule at once, and a stop during a
// grid operation answers -99 with the session still usable.
TEST(ClientTiming, OpenSessionTakesTheScheduleAndStopsWithMinus99) {
    FakePeer peer(PeerMode::AnswerPingOnly);
    std::string host = "127.0.0.1";
    ASSERT_EQ(gridinit(1, &host[0], peer.port(), 0), 1);
    ASSERT_EQ(lorv_set_client_timing(250, 2, 100), 1);
    auto* c = dynamic_cast<CGSvrClient*>(lorv::session().client.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Timing().attempt_limit_ms, 250);
    EXPECT_EQ(c->Timing().attempts, 2);
    EXPECT_EQ(c->Timing().retry_pause_ms, 100);

    std::string name = "wind";
    int rows = 0, cols = 0, type = 0;
    double yll = 0, xll = 0, cell = 0, mn = 0, mx = 0, mean = 0, sd = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(griddescribe(&name[0], &rows, &cols, &yll, &xll, &cell, &type, &mn, &mx, &mean, &sd), -631);
    EXPECT_LT(Seconds(t0), 1.5);

    ASSERT_EQ(lorv_set_client_timing(4000, 2, 4000), 1);
    {
        StopAfter stop(300);
        t0 = Clock::now();
        EXPECT_EQ(griddescribe(&name[0], &rows, &cols, &yll, &xll, &cell, &type, &mn, &mx, &mean, &sd),
                  platform::kInterruptedCode);
        EXPECT_LT(Seconds(t0), 0.8);
    }
    EXPECT_EQ(lorv::session().io_mode, 1);  // still open
    EXPECT_FALSE(platform::interrupt_requested());  // answered: nothing left over for the next call
    EXPECT_EQ(lorv_set_client_timing(0, 0, 0), 1);
    EXPECT_EQ(c->Timing().attempts, 25);
    lorv::session_teardown();
}
