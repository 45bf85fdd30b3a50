// The grid server client against scripted peers on 127.0.0.1, with short injected
// pauses so that a failing server costs milliseconds, not minutes.
#include "grd_svr/client/GSvrClientImpl.h"
#include "host/call_log.h"
#include "platform/platform.h"
#include "tests/cpp/client/FakePeer.h"
#include "tests/cpp/server/ServerProcess.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

using namespace grd_svr;
using lorv_test::FakePeer;
using lorv_test::PeerMode;
using lorv_test::tcp;
namespace asio = boost::asio;

namespace {

// An exchange that fails throughout waits one nap per attempt and one pause between attempts:
// Quick(3) costs 3 * 1 + 2 * 2 = 7 ms, besides the time spent on the network.
GSvrClientTiming Quick(int attempts, int limitMs = 5000) {
    GSvrClientTiming t;
    t.attempts = attempts;
    t.retry_pause_ms = 2;
    t.nap_ms = 1;
    t.attempt_limit_ms = limitMs;
    return t;
}

boost::shared_ptr<CGSvrPacket> Ping() { return boost::make_shared<CGSvrPk_PingServer>(atRequest); }

// Resumes one character after each hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Opens the call log on a fresh file for the test and gives back what it holds.
class CallLog {
public:
    CallLog() : m_Path((m_Dir.path() / "lorv_lib_log.txt").string()) { EXPECT_TRUE(lorv::call_log_open(m_Path)); }
    // The log is closed in the destructor body, before the members go, so the file is no longer
    // open when its directory is destroyed.
    ~CallLog() { lorv::call_log_close(); }
    std::string Text() {
        // Without the flush, lines still in the log's buffer would be missing from the file that
        // is read here through a second stream.
        lorv::call_log().flush();
        std::ifstream in(m_Path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    // Must stay ahead of m_Path, which is built from it in the constructor.
    lorv_test::TempDir m_Dir;
    std::string m_Path;
};

// A client whose resolver yields a fixed list of endpoints.
class ListedClient : public CGSvrClient {
public:
    // The host and port only satisfy the base constructor; the addresses come from the override.
    // m_Eps is set after the base is built, so the list is usable only once construction is
    // complete.
    ListedClient(Endpoints eps, std::ofstream* log, const GSvrClientTiming& t)
        : CGSvrClient("127.0.0.1", "1", log, t), m_Eps(std::move(eps)) {}

protected:
    // Returns a copy, so every call starts again from the full list.
    Endpoints ResolveEndpoints() override { return m_Eps; }

private:
    Endpoints m_Eps;
};

tcp::endpoint Loopback(unsigned short port) { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port); }

}  // namespace

TEST(GSvrClient, AnsweredFirstTimeWritesNothingAndSendsHostName) {
    // Declared before the client, here and below, so that the log outlives the client holding a
    // pointer to it.
    CallLog log;
    FakePeer peer(PeerMode::Answer);
    CGSvrClient client("127.0.0.1", std::to_string(peer.port()), &lorv::call_log(), Quick(25));
    auto response = client.Exchange(Ping());
    std::string text;
    ASSERT_TRUE(response) << client.PendingCommErrors() << log.Text();
    ASSERT_NE(GSvrPacketCast<CGSvrPk_PingServer>(response, atResponse, text), nullptr);
    EXPECT_EQ(response->GetErrorCode(), ErrNone);
    EXPECT_EQ(peer.m_LastHost, LocalComputerName());
    // With 25 attempts allowed, a total of 1 ms shows that the first one was enough.
    EXPECT_EQ(client.WaitMs(), 1);  // one nap, no pause
    EXPECT_EQ(log.Text(), "");
}

TEST(GSvrClient, RefusedEveryTimeLogsEachAttemptAndTheWaitLine) {
    CallLog log;
    unsigned short port = FakePeer::RefusedPort();
    CGSvrClient client("127.0.0.1", std::to_string(port), &lorv::call_log(), Quick(25));
    EXPECT_FALSE(client.Exchange(Ping()));
    std::string text = log.Text();
    EXPECT_EQ(Count(text, "Connect error: Connection refused\n"), 25);
    // 25 naps of 1 ms and 24 pauses of 2 ms; the encoding never waited.
    EXPECT_NE(text.find("Communication wait times: LN[24] SN[25] TCL[0.073000.3 sec] TCO[0.000000.3 sec]\n\n"),
              std::string::npos)
        << text;
    // Messages that have reached the open log are no longer pending.
    EXPECT_TRUE(client.PendingCommErrors().empty());

    // A second exchange reports the waits of both in TCL.
    EXPECT_FALSE(client.Exchange(Ping()));
    // LN and SN start afresh with each exchange, while TCL keeps adding up over the client's life:
    // 73 ms + 73 ms = 146 ms.
    EXPECT_NE(log.Text().find("LN[24] SN[25] TCL[0.146000.3 sec]"), std::string::npos);
}

TEST(GSvrClient, MessagesWaitWhileTheCallLogIsClosed) {
    // Makes sure the stream is closed even if an earlier test left it open; the client must then
    // keep its messages instead of losing them.
    lorv::call_log_close();
    CGSvrClient client("127.0.0.1", std::to_string(FakePeer::RefusedPort()), &lorv::call_log(), Quick(2));
    EXPECT_FALSE(client.Exchange(Ping()));
    EXPECT_EQ(Count(client.PendingCommErrors(), "Connect error: "), 2);
}

TEST(GSvrClient, UnresolvableNameThrowsWithoutWaiting) {
    // Not a valid host name: the resolver refuses it itself, no name server is asked.
    CGSvrClient client("no such host!", "3339", &lorv::call_log(), Quick(25));
    // A name that cannot be resolved leaves Exchange as an exception, unlike connection failures,
    // which end in a null response after the retries.
    try {
        client.Exchange(Ping());
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("resolve"), std::string::npos) << e.what();
    }
    // Zero in spite of the 25 attempts allowed: the failure is neither retried nor preceded by a
    // nap.
    EXPECT_EQ(client.WaitMs(), 0);
}

TEST(GSvrClient, ServerClosingAfterTheRequestIsRetried) {
    CallLog log;
    FakePeer peer(PeerMode::CloseAfterRead);
    CGSvrClient client("127.0.0.1", std::to_string(peer.port()), &lorv::call_log(), Quick(3));
    EXPECT_FALSE(client.Exchange(Ping()));
    std::string text = log.Text();
    EXPECT_EQ(Count(text, "Read error: End of file\n"), 3) << text;
    EXPECT_NE(text.find("LN[2] SN[3]"), std::string::npos);
    // Each attempt opens a connection of its own; a closed one is not reused.
    EXPECT_EQ(peer.connections(), 3);
}

TEST(GSvrClient, UnparsableAnswerIsAReadError) {
    CallLog log;
    FakePeer peer(PeerMode::BadHeader);
    CGSvrClient client("127.0.0.1", std::to_string(peer.port()), &lorv::call_log(), Quick(1));
    EXPECT_FALSE(client.Exchange(Ping()));
    // An answer that arrives but cannot be parsed is logged as a read error with this text. One
    // attempt is allowed, so one line is expected.
    EXPECT_EQ(Count(log.Text(), "Read error: Invalid argument\n"), 1) << log.Text();
}

TEST(GSvrClient, EmptyPacketInTheAnswerIsNoResponse) {
    CallLog log;
    FakePeer peer(PeerMode::NullAnswer);
    CGSvrClient client("127.0.0.1", std::to_string(peer.port()), &lorv::call_log(), Quick(2));
    EXPECT_FALSE(client.Exchange(Ping()));
    std::string text = log.Text();
    // Here the answer decodes properly but holds no packet. It has its own message, yet it is
    // retried like any other failed attempt.
    EXPECT_EQ(Count(text, "Read: No response from the server\n"), 2) << text;
    EXPECT_NE(text.find("LN[1] SN[2]"), std::string::npos);
}

TEST(GSvrClient, SecondEndpointIsTriedWhenTheFirstRefuses) {
    CallLog log;
    FakePeer peer(PeerMode::Answer);
    ListedClient client({Loopback(FakePeer::RefusedPort()), Loopback(peer.port())}, &lorv::call_log(), Quick(25));
    auto response = client.Exchange(Ping());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->GetActionType(), atResponse);
    // Both endpoints belong to the same attempt: moving on to the second costs no further nap or
    // pause, and the refusal by the first is not logged once the second answers.
    EXPECT_EQ(client.WaitMs(), 1);
    EXPECT_EQ(log.Text(), "");
}

TEST(GSvrClient, ServerThatNeverAnswersHitsTheAttemptLimit) {
    CallLog log;
    FakePeer peer(PeerMode::NeverAnswer);
    // The limit of 150 ms applies to each attempt, so this exchange takes about 300 ms; the log
    // shows it in seconds, as 0.15.
    CGSvrClient client("127.0.0.1", std::to_string(peer.port()), &lorv::call_log(), Quick(2, 150));
    EXPECT_FALSE(client.Exchange(Ping()));
    std::string text = log.Text();
    EXPECT_EQ(Count(text, "Timeout error: no answer from the server within 0.15 sec\n"), 2) << text;
    // Giving up at the limit must be reported as a timeout alone, not also as a read error.
    EXPECT_EQ(Count(text, "Read error"), 0);
    EXPECT_NE(text.find("LN[1] SN[2]"), std::string::npos);
}

// The answer's body is decoded as it arrives: one that ends or stalls half-way
// through a grid's cells is a failed attempt, told apart by its message.
TEST(GSvrClient, AnswerCutShortMidCellsIsAReadErrorOrATimeout) {
    // Builds a new packet on each call. 200000 floats are 800000 bytes, so half an answer is sure
    // to end inside the cells.
    auto grid = [] {
        auto p = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridLoad);
        p->m_GrdName = "g";
        p->m_GrdDataFLT.assign(200000, 2.5f);
        return p;
    };
    {
        CallLog log;
        FakePeer peer(PeerMode::HalfAnswerThenClose);
        CGSvrClient client("127.0.0.1", std::to_string(peer.port()), &lorv::call_log(), Quick(2));
        EXPECT_FALSE(client.Exchange(grid()));
        EXPECT_EQ(Count(log.Text(), "Read error: End of file\n"), 2) << log.Text();
    }
    {
        CallLog log;
        FakePeer peer(PeerMode::HalfAnswerThenHold);
        // The beginning of the answer does arrive here, so this shows that the limit also covers
        // the reading of the body and not just the wait for its first bytes.
        CGSvrClient client("127.0.0.1", std::to_string(peer.port()), &lorv::call_log(), Quick(1, 200));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.Exchange(grid()));
        // Far above the 200 ms limit, to leave room for a slow machine, yet low enough to catch a
        // read that hangs.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
        const std::string text = log.Text();
        EXPECT_EQ(Count(text, "Timeout error: no answer from the server within 0.2 sec\n"), 1) << text;
        EXPECT_EQ(Count(text, "Read error"), 0) << text;
    }
    // The whole answer decodes, cells and all.
    FakePeer peer(PeerMode::Answer);
    CGSvrClient client("127.0.0.1", std::to_string(peer.port()), nullptr, Quick(1));
    auto r = client.Exchange(grid());
    ASSERT_TRUE(r);
    EXPECT_EQ(dynamic_cast<CGSvrPk_GridOp&>(*r).m_GrdDataFLT, grid()->m_GrdDataFLT);
}

TEST(GSvrClient, ExportedScheduleAndCreation) {
    // The defaults add up to 24 pauses of 10 s and 25 naps of 7 ms, about four minutes of waiting
    // when every attempt fails at once.
    GSvrClientTiming t;
    EXPECT_EQ(t.attempts, 25);
    EXPECT_EQ(t.retry_pause_ms, 10000);
    EXPECT_EQ(t.nap_ms, 7);
    EXPECT_EQ(t.attempt_limit_ms, 900000);
    // Creation makes no contact: a port nobody listens on is fine.
    EXPECT_TRUE(CreateGSvrClient("127.0.0.1", FakePeer::RefusedPort(), &lorv::call_log()));
    // An empty computer name is replaced, so the packets never carry an empty host name.
    std::string expected = platform::computer_name().empty() ? "unknown" : platform::computer_name();
    EXPECT_EQ(LocalComputerName(), expected);
}

TEST(GSvrClient, CreatedClientTalksOnTheGivenPort) {
    FakePeer peer(PeerMode::Answer);
    // The factory takes the port as a number, where the constructor takes text; the answer proves
    // that it reaches the right peer.
    auto client = CreateGSvrClient("127.0.0.1", peer.port(), &lorv::call_log(), Quick(1));
    ASSERT_TRUE(client);
    auto response = client->Exchange(Ping());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->GetActionID(), PingServer);
}
