// The session's lifecycle: teardown order, and the io-mode-1 failures that take
// the client's retry schedule (shortened here).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>
#include <string>

#include <boost/make_shared.hpp>

#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/service/GSvrIO.h"
#include "grd_svr/service/GSvrLog.h"
#include "host/call_log.h"
#include "host/grid_ops.h"
#include "host/session.h"
#include "tests/cpp/client/FakePeer.h"

using namespace grd_svr;

namespace {

// Filled in by the destructors of the watched objects. All flags start false, so a destructor that
// did not run fails the test. It has to outlive both objects, which hold a plain pointer to it.
struct Order {
    bool service_gone = false;
    bool log_alive_at_service_end = false;
    bool call_log_open_at_client_end = false;
};

class WatchedService : public IGSvrIO {
public:
    explicit WatchedService(Order* o) : o_(o) {}
    ~WatchedService() override {
        o_->service_gone = true;
        // Asks the session itself, in the middle of its teardown, whether it still holds the log:
        // true only if the service is released first.
        o_->log_alive_at_service_end = static_cast<bool>(lorv::session().service_log);
    }
    boost::shared_ptr<CGSvrPacket> ProcessPacket(boost::shared_ptr<CGSvrPacket> r, std::string&) override {
        return r;
    }
    Order* o_;
};

class WatchedClient : public IGSvrClient {
public:
    explicit WatchedClient(Order* o) : o_(o) {}
    ~WatchedClient() override { o_->call_log_open_at_client_end = lorv::call_log_is_open(); }
    boost::shared_ptr<CGSvrPacket> Exchange(boost::shared_ptr<CGSvrPacket>) override { return {}; }
    Order* o_;
};

// A loopback port with nothing listening on it.
int closed_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reports. The socket is
    // bound but does not listen, and after the close nothing answers there.
    a.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

std::string temp_dir() {
    char tmpl[] = "/tmp/lorv_session_XXXXXX";
    // mkdtemp writes the final name over the Xs, so the template must be a writable array. If it
    // fails, the tests share /tmp.
    return mkdtemp(tmpl) ? std::string(tmpl) : std::string("/tmp");
}

}  // namespace

TEST(HostSession, TeardownReleasesServiceBeforeTheLogsAndClientBeforeTheCallLog) {
    const std::string dir = temp_dir();
    ASSERT_TRUE(lorv::call_log_open(dir + "/lorv_lib_log.txt"));
    Order order;
    lorv::Session& s = lorv::session();
    s.io_mode = 2;
    // Set to something other than the defaults, so that the checks after the teardown can see them
    // cleared.
    s.source_name = "x";
    s.port = 5;
    s.service_log = CreateGSvrLog(false, true, dir + "/grid_server_log.txt");
    ASSERT_TRUE(s.service_log);
    // The session holds the only reference, so the destructors run inside session_teardown. A copy
    // kept here would put them off and leave the flags false.
    s.service = boost::make_shared<WatchedService>(&order);
    s.client = boost::make_shared<WatchedClient>(&order);
    lorv::session_teardown();
    EXPECT_TRUE(order.service_gone);
    EXPECT_TRUE(order.log_alive_at_service_end);
    EXPECT_TRUE(order.call_log_open_at_client_end);
    EXPECT_FALSE(lorv::call_log_is_open());
    EXPECT_FALSE(s.service_log);
    EXPECT_EQ(s.io_mode, 0);
    EXPECT_EQ(s.port, 0);
    EXPECT_TRUE(s.source_name.empty());
}

TEST(HostSession, UnansweredPingFailsWith625AfterTheClientsRetries) {
    // Three attempts of at most 2000 ms with pauses of 20 ms stay near 6 seconds, well under the
    // limit of 20 checked below.
    GSvrClientTiming quick;
    quick.attempts = 3;
    quick.retry_pause_ms = 20;
    quick.nap_ms = 1;
    quick.attempt_limit_ms = 2000;
    lorv::set_client_timing_for_tests(quick);
    std::string host = "127.0.0.1";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(gridinit(1, &host[0], closed_port(), 0), -625);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(lorv::session().io_mode, 0);
    EXPECT_FALSE(lorv::session().client);
    // The timing outlasts the session, so it is put back here for the tests that follow.
    lorv::set_client_timing_for_tests(std::nullopt);
    std::string g = "g";
    // The failed gridinit left no session behind, and the next operation reports that with -630.
    EXPECT_EQ(gridkill(&g[0]), -630);
}

TEST(HostSession, NullSourceNameIs622AndIoModeIsTestedFirst) {
    EXPECT_EQ(gridinit(2, nullptr, 0, 0), -622);
    // Mode and name are both bad; -621 shows that the mode is looked at first.
    EXPECT_EQ(gridinit(0, nullptr, 0, 0), -621);
    EXPECT_EQ(lorv::session().io_mode, 0);
}

TEST(HostSession, PortAboveTheTcpRangeIsRefusedBeforeAnythingIsSent) {
    // A peer that would answer the ping: the port taken modulo 65536 reaches it.
    lorv_test::FakePeer peer(lorv_test::PeerMode::Answer);
    const std::string dir = temp_dir();
    const std::string log = dir + "/lorv_lib_log.txt";
    std::string host = "127.0.0.1";
    ASSERT_TRUE(lorv::call_log_open(log));
    // Cut to 16 bits, the sum is the peer's own port again, so a missing range test would show as
    // a connection.
    EXPECT_EQ(gridinit(1, &host[0], peer.port() + 65536, 0), -632);
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_EQ(lorv::session().io_mode, 0);
    EXPECT_TRUE(lorv::call_log_is_open());  // an argument test: nothing torn down
    // The session test (-623) comes first; io mode 2 has no use for the port.
    lorv::session().io_mode = 2;
    EXPECT_EQ(gridinit(1, &host[0], 70000, 0), -623);
    lorv::session_teardown();
    std::string root = dir;
    // Only -632 is ruled out; what else the start in mode 2 returns is left open.
    EXPECT_NE(gridinit(2, &root[0], 70000, 0), -632);
    lorv::session_teardown();
    // A port inside the range reaches the peer.
    EXPECT_EQ(gridinit(1, &host[0], peer.port(), 0), 1);
    // The count runs from the start of the test, so 1 also means that no earlier call reached the
    // peer.
    EXPECT_EQ(peer.connections(), 1);
    lorv::session_teardown();

    // The teardowns have closed the log by now. The refused call was the first one logged, so its
    // two lines head the file.
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l.size() > 23 ? l.substr(23) : l);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Entering gridinit");
    EXPECT_EQ(lines[1], "gridinit returned with code: -632");
}
