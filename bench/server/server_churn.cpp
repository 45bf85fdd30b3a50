// build/grid_server under churn, in figures: a burst of 2,000 clients at once;
// a 4000 x 4000 block write (64 MB) alone and beside 300 clients that send one
// byte and reconnect whenever closed; small block loads alone and beside five
// clients reading 64 MB answers at 160 kB/s with --message-memory 256. Each
// case beside its quiet twin in one run, every answer checked, the server's
// peak resident memory and its log's growth printed. Exit code 1 when an
// answer is lost or wrong.
#include "bench/server/machine_line.h"
#include "grd_svr/client/GSvrClientImpl.h"
#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/packets/GSvrWire.h"
#include "tests/cpp/server/OneByteChurn.h"
#include "tests/cpp/server/ServerProcess.h"

#include <boost/asio.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace grd_svr;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

bool g_Bad = false;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

boost::shared_ptr<CGSvrPacket> Send(int port, boost::shared_ptr<CGSvrPacket> p, int limitMs = 60000) {
    GSvrClientTiming t;
    t.attempts = 1;  // a lost answer must show
    t.retry_pause_ms = 0;
    t.nap_ms = 0;
    t.attempt_limit_ms = limitMs;
    CGSvrClient client("127.0.0.1", std::to_string(port), nullptr, t);
    return client.Exchange(p);
}

tcp::endpoint At(int port) { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)); }

std::string Message(const boost::shared_ptr<CGSvrPacket>& p) {
    std::string body = EncodePacketBody(p), head;
    FormatLengthHeader(body.size(), head);
    return head + body;
}

boost::shared_ptr<CGSvrPk_BlockOp> Block(int id, int rows, int cols) {
    auto p = boost::make_shared<CGSvrPk_BlockOp>(atRequest, id);
    p->m_GrdName = "big";
    p->m_GrdCellType = 2;
    p->m_BlkMinY = 1;
    p->m_BlkMaxX = 1;
    p->m_GrdCountY = rows;
    p->m_GrdCountX = cols;
    p->m_MissingFLT = -9999.0f;
    return p;
}

bool Ok(const boost::shared_ptr<CGSvrPacket>& r) { return r && r->GetErrorCode() == ErrNone; }

bool MakeBig(int port) {
    auto make = boost::make_shared<CGSvrPk_AccWndMake>(atRequest, AccWndMake);
    make->m_GrdCountY = make->m_GrdCountX = 4000;
    make->m_CellSize = 1.0;
    auto create = boost::make_shared<CGSvrPk_GridCreate>(atRequest, GridCreate);
    create->m_GrdName = "big";
    create->m_GrdCellType = 2;
    return Ok(Send(port, make)) && Ok(Send(port, create));
}

// Writes the whole grid with `v`, reads a corner back; seconds, or -1 on a fault.
double Upload(int port, float v) {
    auto w = Block(BlockWrite, 4000, 4000);
    w->m_BlkDataFLT.assign(std::size_t(4000) * 4000, v);
    const auto t0 = Clock::now();
    auto r = Send(port, w);
    const double s = Since(t0);
    auto back = Send(port, Block(BlockLoad, 2, 2));
    if (!Ok(r) || !Ok(back) || dynamic_cast<CGSvrPk_BlockOp&>(*back).m_BlkDataFLT != std::vector<float>(4, v)) {
        g_Bad = true;
        return -1;
    }
    return s;
}

void Burst(const boost::filesystem::path& root) {
    lorv_test::ServerProcess server;
    if (!server.Start({"--root", root.string(), "--port", "0"})) {
        g_Bad = true;
        return;
    }
    asio::io_context io;
    std::atomic<int> ok{0};
    const std::string msg = Message(boost::make_shared<CGSvrPk_PingServer>(atRequest));
    struct C {
        explicit C(asio::io_context& io) : s(io) {}
        tcp::socket s;
        char head[kGSvrHeaderSize];
        std::vector<char> body;
    };
    std::vector<std::shared_ptr<C>> cs;
    const auto t0 = Clock::now();
    for (int i = 0; i < 2000; ++i) {
        auto c = std::make_shared<C>(io);
        cs.push_back(c);
        c->s.async_connect(At(server.port()), [c, &msg, &ok](const boost::system::error_code& ec) {
            if (ec) return;
            asio::async_write(c->s, asio::buffer(msg), [c, &ok](const boost::system::error_code& ec, std::size_t) {
                if (ec) return;
                asio::async_read(c->s, asio::buffer(c->head), [c, &ok](const boost::system::error_code& ec, std::size_t) {
                    std::size_t n = 0;
                    if (ec || !ParseLengthHeader(c->head, n) || n > 65536) return;
                    c->body.resize(n);
                    asio::async_read(c->s, asio::buffer(c->body), [c, &ok](const boost::system::error_code& ec, std::size_t) {
                        boost::shared_ptr<CGSvrPacket> p;
                        if (!ec && DecodePacketBody(c->body.data(), c->body.size(), p) && Ok(p)) ++ok;
                    });
                });
            });
        });
    }
    asio::steady_timer limit(io, std::chrono::seconds(60));
    limit.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) io.stop();
    });
    std::thread stopper([&] {
        for (int i = 0; i < 6000 && ok < 2000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        io.stop();
    });
    io.run();
    stopper.join();
    std::printf("burst: 2000 clients at once (limit 256): %d answered in %.2f s\n", ok.load(), Since(t0));
    if (ok != 2000) g_Bad = true;
}

void Churn(const boost::filesystem::path& root, const boost::filesystem::path& log) {
    lorv_test::ServerProcess server;
    if (!server.Start({"--root", root.string(), "--port", "0", "--log", log.string()}) || !MakeBig(server.port())) {
        g_Bad = true;
        return;
    }
    const int port = server.port();
    double alone = 1e9;
    for (int i = 0; i < 3; ++i) alone = std::min(alone, Upload(port, float(i)));
    lorv_test::RssWatch watch(server.pid(), 3L << 20);
    const long base = watch.Rss();
    boost::system::error_code ec;
    const auto logBefore = boost::filesystem::file_size(log, ec);
    lorv_test::OneByteChurn churn(port, 6, 50, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto t0 = Clock::now();
    double worst = 0, best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const double s = Upload(port, 10.0f + float(i));
        worst = std::max(worst, s);
        best = std::min(best, s);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // churn alone a while longer
    const double churnSeconds = Since(t0) + 2;
    churn.Stop();
    watch.Stop();
    const auto logAfter = boost::filesystem::file_size(log, ec);
    std::printf("churn: 4000 x 4000 block write (64 MB) alone: best %.3f s; beside 300 one-byte reconnecting "
                "clients: best %.3f s, worst %.3f s (%.1fx alone)\n",
                alone, best, worst, worst / alone);
    std::printf("churn: %ld reconnects in %.1f s; the log grew by %.1f kB (%.2f kB/s); server RSS peak %+ld MB "
                "over %ld MB\n",
                churn.Reconnects(), churnSeconds, (double(logAfter) - double(logBefore)) / 1024.0,
                (double(logAfter) - double(logBefore)) / 1024.0 / churnSeconds, (watch.PeakKb() - base) / 1024,
                base / 1024);
}

// Small block loads for `seconds`: answered, refused for memory, mean latency.
void SmallLoads(int port, double seconds, const char* label) {
    int n = 0, ok = 0, memory = 0;
    double total = 0;
    const auto t0 = Clock::now();
    while (Since(t0) < seconds && n < 100000) {
        const auto t1 = Clock::now();
        auto r = Send(port, Block(BlockLoad, 64, 64), 10000);
        total += Since(t1);
        ++n;
        if (Ok(r) && dynamic_cast<CGSvrPk_BlockOp&>(*r).m_BlkDataFLT.size() == 4096u) ++ok;
        else if (r && r->GetErrorCode() == ErrGridMemAlloc) ++memory;
        else g_Bad = true;
    }
    std::printf("slow readers: 64 x 64 block loads %s: %d, answered %d, ErrGridMemAlloc %d, mean %.2f ms\n", label, n,
                ok, memory, n ? total / n * 1000 : 0.0);
}

void SlowReaders(const boost::filesystem::path& root) {
    lorv_test::ServerProcess server;
    if (!server.Start({"--root", root.string(), "--port", "0", "--message-memory", "256"}) || !MakeBig(server.port())) {
        g_Bad = true;
        return;
    }
    const int port = server.port();
    SmallLoads(port, 2, "alone");
    lorv_test::RssWatch watch(server.pid(), 3L << 20);
    const long base = watch.Rss();
    std::atomic<long> bytes{0};
    std::atomic<int> cut{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < 5; ++i)
        slow.emplace_back([&] {
            asio::io_context io;
            tcp::socket s(io);
            boost::system::error_code ec;
            s.set_option(asio::socket_base::receive_buffer_size(16 * 1024), ec);
            s.connect(At(port), ec);
            if (ec) return;
            asio::write(s, asio::buffer(Message(Block(BlockLoad, 4000, 4000))), ec);
            char buf[16 * 1024];
            const auto t0 = Clock::now();
            while (!ec && Since(t0) < 40) {
                bytes += static_cast<long>(asio::read(s, asio::buffer(buf), ec));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (ec) ++cut;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SmallLoads(port, 8, "beside 5 readers of 64 MB at 160 kB/s");
    for (auto& t : slow) t.join();
    watch.Stop();
    std::printf("slow readers: %d of 5 ended by the server (or refused), %.1f MB read by them in all; server RSS "
                "peak %+ld MB over %ld MB with --message-memory 256\n",
                cut.load(), bytes / 1048576.0, (watch.PeakKb() - base) / 1024, base / 1024);
}

}  // namespace

int main() {
    if (!lorv_test::ServerAvailable()) {
        std::fprintf(stderr, "grid_server or gridio_gdal.so not built in %s\n", lorv_test::BuildDir().c_str());
        return 2;
    }
    std::printf("churn: machine: %s\n", lorv_bench::MachineLine().c_str());
    lorv_test::TempDir tmp;
    for (const char* d : {"burst", "churn", "slow"}) boost::filesystem::create_directories(tmp.path() / d);
    Burst(tmp.path() / "burst");
    Churn(tmp.path() / "churn", tmp.path() / "churn_log.txt");
    SlowReaders(tmp.path() / "slow");
    std::printf("churn: load average at the end %s\n", lorv_bench::LoadAverage().c_str());
    std::printf("churn: %s\n", g_Bad ? "FAIL (an answer lost or wrong)" : "PASS");
    return g_Bad ? 1 : 0;
}
