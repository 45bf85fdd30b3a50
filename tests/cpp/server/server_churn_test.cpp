// build/grid_server under bursts, churn and slow readers, its connection limit
// and port range, and window replacement. Everything on 127.0.0.1, every loop
// bounded in count and time, the server's resident memory watched throughout.
#include "grd_svr/client/GSvrClientImpl.h"
#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/packets/GSvrWire.h"
#include "tests/cpp/server/OneByteChurn.h"
#include "tests/cpp/server/ServerProcess.h"

#include <boost/asio.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace grd_svr;
namespace asio = boost::asio;
using asio::ip::tcp;
using lorv_test::RssWatch;
using lorv_test::ServerProcess;
using lorv_test::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

GSvrClientTiming OneAttempt(int limitMs = 20000) {
    GSvrClientTiming t;
    t.attempts = 1;
    t.retry_pause_ms = 0;
    t.nap_ms = 0;
    t.attempt_limit_ms = limitMs;
    return t;
}

boost::shared_ptr<CGSvrPacket> Send(int port, boost::shared_ptr<CGSvrPacket> p, int limitMs = 20000) {
    CGSvrClient client("127.0.0.1", std::to_string(port), nullptr, OneAttempt(limitMs));
    return client.Exchange(p);
}

boost::shared_ptr<CGSvrPacket> Ping() { return boost::make_shared<CGSvrPk_PingServer>(atRequest); }

tcp::endpoint At(int port) { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)); }

std::string Message(const boost::shared_ptr<CGSvrPacket>& p) {
    std::string body = EncodePacketBody(p), head;
    EXPECT_TRUE(FormatLengthHeader(body.size(), head));
    return head + body;
}

std::string ReadFile(const boost::filesystem::path& p) {
    std::ifstream in(p.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// A window of rows x cols cells of size 1 and a float grid `name` made for it.
void MakeGrid(int port, int rows, int cols, const std::string& name) {
    auto make = boost::make_shared<CGSvrPk_AccWndMake>(atRequest, AccWndMake);
    make->m_GrdCountY = rows;
    make->m_GrdCountX = cols;
    make->m_CellSize = 1.0;
    make->m_CoordXLL = make->m_CoordYLL = 0.0;
    auto m = Send(port, make);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->GetErrorCode(), ErrNone);
    auto create = boost::make_shared<CGSvrPk_GridCreate>(atRequest, GridCreate);
    create->m_GrdName = name;
    create->m_GrdCellType = 2;
    auto c = Send(port, create);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->GetErrorCode(), ErrNone);
}

boost::shared_ptr<CGSvrPk_BlockOp> Block(int id, const std::string& name, int rows, int cols) {
    auto p = boost::make_shared<CGSvrPk_BlockOp>(atRequest, id);
    p->m_GrdName = name;
    p->m_GrdCellType = 2;
    p->m_BlkMinY = 1;
    p->m_BlkMaxX = 1;
    p->m_GrdCountY = rows;
    p->m_GrdCountX = cols;
    p->m_MissingINT = -9999;
    p->m_MissingFLT = -9999.0f;
    return p;
}

// One client of a burst: connect, send a ping, read the whole answer.
struct BurstClient : std::enable_shared_from_this<BurstClient> {
    BurstClient(asio::io_context& io, const std::string& message, std::atomic<int>& ok)
        : s(io), out(message), ok(ok) {}
    void Go(const tcp::endpoint& at) {
        auto self = shared_from_this();
        s.async_connect(at, [self](const boost::system::error_code& ec) {
            if (ec) return;
            asio::async_write(self->s, asio::buffer(self->out), [self](const boost::system::error_code& ec, std::size_t) {
                if (ec) return;
                asio::async_read(self->s, asio::buffer(self->head), [self](const boost::system::error_code& ec, std::size_t) {
                    std::size_t size = 0;
                    if (ec || !ParseLengthHeader(self->head, size) || size > (1u << 20)) return;
                    self->body.resize(size);
                    asio::async_read(self->s, asio::buffer(self->body), [self](const boost::system::error_code& ec, std::size_t) {
                        boost::shared_ptr<CGSvrPacket> p;
                        if (!ec && DecodePacketBody(self->body.data(), self->body.size(), p) && p &&
                            p->GetActionID() == PingServer && p->GetErrorCode() == ErrNone)
                            ++self->ok;
                    });
                });
            });
        });
    }
    tcp::socket s;
    std::string out;
    char head[kGSvrHeaderSize];
    std::vector<char> body;
    std::atomic<int>& ok;
};

}  // namespace

// 2,000 clients connect at once, eight times the connection limit: every one is
// answered (the listen queue holds those not yet taken), none is closed unanswered.
TEST(GridServerChurn, BurstOf2000ClientsIsAnsweredInFull) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--root", tmp.path().string(), "--port", "0", "--evict-grace", "1000"}));
    RssWatch watch(server.pid(), 1 << 20);  // 1 GB
    asio::io_context io;
    std::atomic<int> ok{0};
    const std::string message = Message(Ping());
    std::vector<std::shared_ptr<BurstClient>> clients;
    for (int i = 0; i < 2000; ++i) clients.push_back(std::make_shared<BurstClient>(io, message, ok));
    for (auto& c : clients) c->Go(At(server.port()));
    asio::steady_timer deadline(io, std::chrono::seconds(20));
    deadline.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) io.stop();
    });
    std::thread helper([&] {
        for (int i = 0; i < 2000 && ok.load() < 2000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        io.stop();
    });
    const auto t0 = Clock::now();
    io.run();
    helper.join();
    EXPECT_EQ(ok.load(), 2000);
    RecordProperty("burst_seconds", std::to_string(std::chrono::duration<double>(Clock::now() - t0).count()));
    ASSERT_TRUE(server.Running());
    EXPECT_FALSE(watch.Killed());
    clients.clear();
    EXPECT_EQ(Send(server.port(), boost::make_shared<CGSvrPk_GridServerRetire>(atRequest))->GetErrorCode(), ErrNone);
    EXPECT_EQ(server.Wait(10000), 0);
}

// Limit 2: with two connections in place and neither silent past the grace, a
// third is not served (it waits in the listen queue); once one of the two goes it
// is. With a short grace the silent one longest makes room for it instead.
TEST(GridServerChurn, ConnectionLimitIsExact) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    {
        ServerProcess server;
        ASSERT_TRUE(server.Start({"--root", tmp.path().string(), "--port", "0", "--max-connections", "2",
                                  "--evict-grace", "60000", "--header-timeout", "60000"}));
        asio::io_context io;
        tcp::socket a(io), b(io);
        a.connect(At(server.port()));
        b.connect(At(server.port()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both taken by the server
        EXPECT_FALSE(Send(server.port(), Ping(), 600));  // the third: no place
        a.close();
        auto r = Send(server.port(), Ping(), 3000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->GetErrorCode(), ErrNone);
    }
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--root", tmp.path().string(), "--port", "0", "--max-connections", "2",
                              "--evict-grace", "300", "--header-timeout", "60000"}));
    asio::io_context io;
    tcp::socket older(io), newer(io);
    older.connect(At(server.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    newer.connect(At(server.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // both silent past the grace
    const auto t0 = Clock::now();
    auto r = Send(server.port(), Ping(), 3000);
    ASSERT_TRUE(r);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
    // The one silent longest made room; the other is still open.
    char c;
    boost::system::error_code ec;
    older.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    newer.non_blocking(true);
    newer.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::would_block);
}

// At the limit, a connection whose request trickles in (never silent for the
// grace) is never evicted; the silent one is, and the trickler is answered.
TEST(GridServerChurn, ConnectionsWhoseBytesArriveAreNeverEvicted) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--root", tmp.path().string(), "--port", "0", "--max-connections", "2",
                              "--evict-grace", "300", "--header-timeout", "60000"}));
    asio::io_context io;
    tcp::socket trickler(io), silent(io);
    trickler.connect(At(server.port()));
    silent.connect(At(server.port()));
    const std::string message = Message(Ping());
    std::atomic<bool> sent{false};
    std::thread t([&] {
        // A byte every 100 ms: the whole ping in a few seconds.
        for (std::size_t i = 0; i < message.size(); ++i) {
            boost::system::error_code ec;
            asio::write(trickler, asio::buffer(&message[i], 1), ec);
            if (ec) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(i < 20 ? 100 : 1));
        }
        sent = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Three new clients, one after the other, each needing a place.
    for (int i = 0; i < 3; ++i) {
        auto r = Send(server.port(), Ping(), 3000);
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->GetErrorCode(), ErrNone);
    }
    t.join();
    ASSERT_TRUE(sent.load());
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    for (int i = 0; i < 100 && !ec; ++i) {
        std::size_t n = trickler.read_some(asio::buffer(buf), ec);
        got.append(buf, n);
    }
    std::size_t size = 0;
    ASSERT_GE(got.size(), kGSvrHeaderSize);
    ASSERT_TRUE(ParseLengthHeader(got.data(), size));
    boost::shared_ptr<CGSvrPacket> p;
    ASSERT_TRUE(DecodePacketBody(got.data() + kGSvrHeaderSize, size, p) && p);
    EXPECT_EQ(p->GetActionID(), PingServer);
    EXPECT_EQ(p->GetErrorCode(), ErrNone);
    char c;
    silent.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);  // evicted to make room
}

TEST(GridServerChurn, Port65535IsAccepted) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    ServerProcess server;
    if (!server.Start({"--root", tmp.path().string(), "--port", "65535"})) {
        const std::string err = server.Stderr();
        if (err.find("Address already in use") != std::string::npos) GTEST_SKIP() << "port 65535 is taken here";
        FAIL() << err;
    }
    EXPECT_EQ(server.port(), 65535);
    auto r = Send(65535, Ping());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetErrorCode(), ErrNone);
    ServerProcess beyond;
    EXPECT_FALSE(beyond.Start({"--root", tmp.path().string(), "--port", "65536"}, 5000));
    EXPECT_EQ(beyond.Wait(5000), 2);
}

// 300 clients that send one byte, hold until closed and reconnect, beside real
// 4000 x 4000 block writes (64 MB each): every write lands at about its usual
// speed, the log holds a few summary lines instead of one per eviction, and the
// server's memory stays within its message memory and a fixed base.
TEST(GridServerChurn, OneByteChurnBesideA64MBUpload) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    const auto log = tmp.path() / "server_log.txt";
    boost::filesystem::create_directories(tmp.path() / "root");
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--root", (tmp.path() / "root").string(), "--port", "0", "--log", log.string(),
                              "--max-connections", "64", "--evict-grace", "200", "--header-timeout", "2000",
                              "--message-memory", "256", "--log-repeat-window", "1000"}));
    const int port = server.port();
    MakeGrid(port, 4000, 4000, "big");
    auto upload = [&](float v) {
        auto w = Block(BlockWrite, "big", 4000, 4000);
        w->m_BlkDataFLT.assign(std::size_t(4000) * 4000, v);
        const auto t0 = Clock::now();
        auto r = Send(port, w, 60000);
        return std::make_pair(r, std::chrono::duration<double>(Clock::now() - t0).count());
    };
    auto first = upload(1.0f);  // alone: the usual time, and the cache warm
    ASSERT_TRUE(first.first);
    ASSERT_EQ(first.first->GetErrorCode(), ErrNone);
    const long base = server.RssKb();
    RssWatch watch(server.pid(), 2 << 20);  // 2 GB: far past what the server may take

    // 6 threads of 50 clients, each: connect, one byte, wait until closed.
    lorv_test::OneByteChurn churn(port, 6, 50, std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the churn at full strength
    std::vector<double> seconds;
    for (int i = 0; i < 3; ++i) {
        auto r = upload(2.0f + float(i));
        ASSERT_TRUE(r.first) << i;
        EXPECT_EQ(r.first->GetErrorCode(), ErrNone);
        seconds.push_back(r.second);
    }
    churn.Stop();
    watch.Stop();
    ASSERT_FALSE(watch.Killed());
    for (double s : seconds) EXPECT_LT(s, 10 * first.second + 2.0) << "alone: " << first.second;
    EXPECT_GT(churn.Reconnects(), 300);
    // The cells of the last write are there.
    auto check = Send(port, Block(BlockLoad, "big", 2, 2));
    ASSERT_TRUE(check);
    ASSERT_EQ(check->GetErrorCode(), ErrNone);
    EXPECT_EQ(dynamic_cast<CGSvrPk_BlockOp&>(*check).m_BlkDataFLT, std::vector<float>(4, 4.0f));
    const long growth = watch.PeakKb() - base;
    EXPECT_LT(growth, (256 + 128) * 1024) << "kB over the base of " << base;
    RecordProperty("upload_seconds_alone", std::to_string(first.second));
    RecordProperty("peak_rss_growth_kb", std::to_string(growth));

    EXPECT_EQ(Send(port, boost::make_shared<CGSvrPk_GridServerRetire>(atRequest))->GetErrorCode(), ErrNone);
    EXPECT_EQ(server.Wait(10000), 0);
    const std::string text = ReadFile(log);
    const int written = CountOf(text, "Connection closed: silent past the eviction grace");
    EXPECT_GT(written, 0);
    EXPECT_LT(written, 40);  // about one per second of churn
    EXPECT_GT(CountOf(text, "more times in the last"), 0);
    EXPECT_LT(text.size(), 1u << 20);
}

// Five clients read 64 MB answers at 160 kB/s: each is closed once a window
// shows it below the minimum rate, its memory comes back, and meanwhile small
// block loads of other clients are all answered (the reserve for small messages).
TEST(GridServerChurn, SlowReadersBesideSmallBlockLoads) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    boost::filesystem::create_directories(tmp.path() / "root");
    const auto log = tmp.path() / "server_log.txt";
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--root", (tmp.path() / "root").string(), "--port", "0", "--message-memory", "330",
                              "--min-send-rate", "256", "--send-rate-window", "1000", "--log", log.string(),
                              "--log-repeat-window", "0"}));
    const int port = server.port();
    MakeGrid(port, 4000, 4000, "big");
    const long base = server.RssKb();
    RssWatch watch(server.pid(), 2 << 20);

    std::atomic<int> served{0}, refused{0};
    std::atomic<long> slowBytes{0};
    std::vector<std::thread> slow;
    const auto t0 = Clock::now();
    for (int i = 0; i < 5; ++i)
        slow.emplace_back([&] {
            asio::io_context io;
            tcp::socket s(io);
            boost::system::error_code ec;
            s.set_option(asio::socket_base::receive_buffer_size(16 * 1024), ec);
            s.connect(At(port), ec);
            if (ec) return;
            asio::write(s, asio::buffer(Message(Block(BlockLoad, "big", 4000, 4000))), ec);
            char head[kGSvrHeaderSize];
            asio::read(s, asio::buffer(head), ec);
            std::size_t size = 0;
            if (ec || !ParseLengthHeader(head, size)) return;
            if (size < (1u << 20)) {  // refused: the message memory holds no more large answers
                ++refused;
                return;
            }
            ++served;
            // 16 kB every 100 ms: 160 kB/s, for 4 s.
            char buf[16 * 1024];
            std::size_t got = 0;
            for (int k = 0; k < 40 && !ec; ++k) {
                got += asio::read(s, asio::buffer(buf), ec);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            slowBytes += static_cast<long>(got);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // their answers built and held
    int small = 0, smallOk = 0;
    while (Clock::now() - t0 < std::chrono::seconds(4) && small < 400) {
        auto r = Send(port, Block(BlockLoad, "big", 64, 64), 5000);
        ++small;
        if (r && r->GetErrorCode() == ErrNone && dynamic_cast<CGSvrPk_BlockOp&>(*r).m_BlkDataFLT.size() == 4096u)
            ++smallOk;
    }
    for (auto& t : slow) t.join();
    watch.Stop();
    ASSERT_FALSE(watch.Killed());
    EXPECT_GT(small, 20);
    EXPECT_EQ(smallOk, small);
    EXPECT_GE(served.load(), 3);
    EXPECT_EQ(served.load() + refused.load(), 5);
    EXPECT_LT(slowBytes.load(), 5L * 8 * 1024 * 1024);  // nowhere near their 64 MB
    int closed = 0;
    for (int i = 0; i < 100 && closed < served.load(); ++i) {
        closed = CountOf(ReadFile(log), "Connection closed: the answer was read below the minimum rate");
        if (closed < served.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(closed, served.load());
    // The message memory, plus what the service itself holds beside it: the grid
    // in its cache and the one answer it builds at a time under its lock.
    EXPECT_LT(watch.PeakKb() - base, (330 + 192) * 1024);
    // Their memory is back: a large answer is served again at once.
    auto big = Send(port, Block(BlockLoad, "big", 4000, 4000), 20000);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->GetErrorCode(), ErrNone);
    EXPECT_EQ(dynamic_cast<CGSvrPk_BlockOp&>(*big).m_BlkDataFLT.size(), 16000000u);
}

// A server keeps its first window; with --replace-window a later setting
// replaces it, as in io mode 2.
TEST(GridServerChurn, ReplaceWindowOption) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    lorv_test::FillRoot(tmp.path());
    auto set = [](int port, const std::string& name) {
        auto w = boost::make_shared<CGSvrPk_AccWndSet>(atRequest, AccWndSet);
        w->m_GrdName = name;
        return Send(port, w);
    };
    auto load = [](int port, const std::string& name) {
        auto g = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridLoad);
        g->m_GrdName = name;
        g->m_MissingINT = -9999;
        g->m_MissingFLT = -9999.0f;
        return Send(port, g);
    };
    struct Case {
        bool replace;
        int code;             // of the second setting
        std::size_t cells;    // of ndvi read afterwards
    } cases[] = {{false, ErrGridAccessWindowExists, 366u * 556u}, {true, ErrNone, 37u * 38u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replace ? "--replace-window" : "default");
        ServerProcess server;
        std::vector<std::string> args{"--root", tmp.path().string(), "--port", "0"};
        if (c.replace) args.push_back("--replace-window");
        ASSERT_TRUE(server.Start(args));
        auto a = set(server.port(), "wind");
        ASSERT_TRUE(a);
        ASSERT_EQ(a->GetErrorCode(), ErrNone);
        auto b = set(server.port(), "ndvi");
        ASSERT_TRUE(b);
        EXPECT_EQ(b->GetErrorCode(), c.code);
        auto& w = dynamic_cast<CGSvrPk_AccWndSet&>(*b);
        EXPECT_EQ(std::size_t(w.m_GrdCountY) * std::size_t(w.m_GrdCountX), c.cells);  // the window in force
        auto g = load(server.port(), "ndvi");
        ASSERT_TRUE(g);
        ASSERT_EQ(g->GetErrorCode(), ErrNone);
        auto& grid = dynamic_cast<CGSvrPk_GridOp&>(*g);
        EXPECT_EQ(grid.m_GrdDataINT.size() + grid.m_GrdDataFLT.size(), c.cells);
    }
}
