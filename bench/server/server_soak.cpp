// Soak of build/grid_server: 50 concurrent clients, 200 mixed requests each (ping,
// describe, block reads of a shared grid, block writes and read-backs on a grid of
// their own), three rounds. Every answer is checked; the server's resident memory
// is sampled at start, after set-up and warm-up, and after each round. Exit code 1
// on any lost or wrong answer, a server that does not retire cleanly, or memory
// that keeps growing from round to round.
#include "bench/server/machine_line.h"
#include "grd_svr/client/GSvrClientImpl.h"
#include "grd_svr/packets/GSvrPackets.h"
#include "tests/cpp/server/ServerProcess.h"

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

using namespace grd_svr;
namespace fs = boost::filesystem;

namespace {

// Each client must send a multiple of five requests for the kinds to be evenly mixed: 200 gives 40
// of each kind per client and round, so 50 clients over 3 rounds send 30000 requests, 6000 of each
// kind.
constexpr int kClients = 50;
constexpr int kRequests = 200;
constexpr int kRounds = 3;
// The rows and columns must match the grid "wind": the describe check compares against them, block
// positions are drawn from them, and kCols is the row stride into g_Wind.
constexpr int kRows = 366, kCols = 556, kB = 8;

int g_Port = 0;
// Filled once by main before any client runs and only read afterwards, so the threads share it
// without a lock.
std::vector<int> g_Wind;
std::atomic<long> g_Lost{0}, g_Wrong{0}, g_Done{0};
// Per kind of request: count and summed latency in microseconds.
const char* const kKinds[5] = {"ping", "describe", "block read (shared grid)", "block write (own grid)",
                               "block read-back (own grid)"};
// Indexed by k % 5, so the order of kKinds must follow the cases of the switch in Client.
std::atomic<long> g_KindCount[5], g_KindMicros[5];

GSvrClientTiming OneAttempt() {
    GSvrClientTiming t;
    t.attempts = 1;  // a lost answer must show, not be hidden by a retry
    t.retry_pause_ms = 0;
    t.nap_ms = 0;
    t.attempt_limit_ms = 60000;
    return t;
}

// Sets both missing values so that one helper serves integer blocks (type 1) and float blocks
// (type 2). The start column c travels in m_BlkMaxX; Client checks the answer as columns c to c +
// 7.
boost::shared_ptr<CGSvrPk_BlockOp> Block(int id, const std::string& name, int type, int r, int c) {
    auto p = boost::make_shared<CGSvrPk_BlockOp>(atRequest, id);
    p->m_GrdName = name;
    p->m_GrdCellType = type;
    p->m_BlkMinY = r;
    p->m_BlkMaxX = c;
    p->m_GrdCountY = kB;
    p->m_GrdCountX = kB;
    p->m_MissingINT = -9999;
    p->m_MissingFLT = -9999.0f;
    return p;
}

// The raw pointer is used only while the caller still holds the shared pointer it came from.
template <class T>
T* As(const boost::shared_ptr<CGSvrPacket>& p) {
    std::string text;
    return GSvrPacketCast<T>(p, atResponse, text);
}

// Runs the five kinds in a fixed cycle over one client object. Position and cells of the block
// write stay in wr, wc and written for the read-back that follows it; no other thread writes to
// this client's grid, so the read-back must match exactly.
void Client(int id, int round) {
    CGSvrClient client("127.0.0.1", std::to_string(g_Port), nullptr, OneAttempt());
    // Gives each client and round its own repeatable sequence: client 2 in round 3 is seeded with
    // 15841.
    std::mt19937 rng(id * 7919 + round);
    // Both limits are inclusive: the highest start row is 358, whose block ends at row 365, the
    // last of 366.
    std::uniform_int_distribution<int> rowDist(0, kRows - kB), colDist(0, kCols - kB);
    const std::string own = "c" + std::to_string(id);
    int wr = 0, wc = 0;
    std::vector<float> written;
    for (int k = 0; k < kRequests; ++k) {
        boost::shared_ptr<CGSvrPacket> req, resp;
        bool ok = false;
        const auto started = std::chrono::steady_clock::now();
        switch (k % 5) {
            case 0:
                resp = client.Exchange(boost::make_shared<CGSvrPk_PingServer>(atRequest));
                ok = resp && resp->GetErrorCode() == ErrNone && As<CGSvrPk_PingServer>(resp);
                break;
            case 1: {
                auto d = boost::make_shared<CGSvrPk_GridDescribe>(atRequest, GridDescribe);
                d->m_GrdName = "wind";
                resp = client.Exchange(d);
                auto r = As<CGSvrPk_GridDescribe>(resp);
                ok = r && r->GetErrorCode() == ErrNone && r->m_GrdCountY == kRows && r->m_GrdCountX == kCols;
                break;
            }
            case 2: {
                int r0 = rowDist(rng), c0 = colDist(rng);
                resp = client.Exchange(Block(BlockLoad, "wind", 1, r0, c0));
                auto r = As<CGSvrPk_BlockOp>(resp);
                // The size is checked first so that the loops below stay inside the answer. With
                // r0 = 2, c0 = 3, i = 1, j = 4, answer cell 12 is compared with g_Wind[3 * 556 +
                // 7], which is cell 1675.
                ok = r && r->GetErrorCode() == ErrNone && r->m_BlkDataINT.size() == kB * kB;
                for (int i = 0; ok && i < kB; ++i)
                    for (int j = 0; ok && j < kB; ++j)
                        ok = r->m_BlkDataINT[i * kB + j] == g_Wind[(r0 + i) * kCols + c0 + j];
                break;
            }
            case 3: {
                wr = rowDist(rng);
                wc = colDist(rng);
                auto b = Block(BlockWrite, own, 2, wr, wc);
                written.clear();
                // Values differ by client, round and request, so stale or foreign cells show up.
                // The largest sum, 4903261, is below 2^24 and dividing by 4 is exact in a float,
                // so the read-back can compare with ==.
                for (int i = 0; i < kB * kB; ++i) written.push_back(float(id * 100000 + round * 1000 + k + i) / 4.0f);
                b->m_BlkDataFLT = written;
                resp = client.Exchange(b);
                ok = resp && resp->GetErrorCode() == ErrNone && As<CGSvrPk_BlockOp>(resp);
                break;
            }
            case 4: {
                resp = client.Exchange(Block(BlockLoad, own, 2, wr, wc));
                auto r = As<CGSvrPk_BlockOp>(resp);
                ok = r && r->GetErrorCode() == ErrNone && r->m_BlkDataFLT == written;
                break;
            }
        }
        g_KindCount[k % 5] += 1;
        // The time also covers building the request and checking the answer, and lost requests
        // count too.
        g_KindMicros[k % 5] += std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count();
        if (!resp)
            ++g_Lost;
        else if (!ok)
            ++g_Wrong;
        // Counts lost requests as well, which is why the report subtracts g_Lost to get the
        // answered ones.
        ++g_Done;
    }
}

// Joins all clients before returning, so main samples the server's memory with no request of the
// round in progress.
double Round(int round) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) threads.emplace_back(Client, i, round);
    for (auto& t : threads) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Returns 2 when the set-up fails, 1 when the soak itself fails and 0 when it passes.
int main() {
    if (!lorv_test::ServerAvailable()) {
        std::cerr << "grid_server or gridio_gdal.so not built in " << lorv_test::BuildDir() << "\n";
        return 2;
    }
    std::printf("soak: machine: %s\n", lorv_bench::MachineLine().c_str());
    lorv_test::TempDir tmp;
    lorv_test::FillRoot(tmp.path());
    lorv_test::ServerProcess server;
    if (!server.Start({"--root", tmp.path().string(), "--port", "0"})) {
        std::cerr << "server did not start: " << server.Stderr() << "\n";
        return 2;
    }
    g_Port = server.port();
    const long rssStart = server.RssKb();
    CGSvrClient setup("127.0.0.1", std::to_string(g_Port), nullptr, OneAttempt());
    // The window is set before the grids are created: the create requests below carry only a name
    // and a cell type, yet the clients use wind's row and column range on those grids.
    auto wnd = boost::make_shared<CGSvrPk_AccWndSet>(atRequest, AccWndSet);
    wnd->m_GrdName = "wind";
    auto w = setup.Exchange(wnd);
    if (!w || w->GetErrorCode() != ErrNone) return std::cerr << "window not set\n", 2;
    for (int i = 0; i < kClients; ++i) {
        auto c = boost::make_shared<CGSvrPk_GridCreate>(atRequest, GridCreate);
        c->m_GrdName = "c" + std::to_string(i);
        c->m_GrdCellType = 2;
        auto r = setup.Exchange(c);
        if (!r || r->GetErrorCode() != ErrNone) return std::cerr << "grid not created\n", 2;
    }
    // Block reads are checked against this whole-grid answer, so its missing value must equal the
    // one Block sends, or missing cells would compare as different.
    auto load = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridLoad);
    load->m_GrdName = "wind";
    load->m_MissingINT = -9999;
    auto loaded = setup.Exchange(load);
    auto l = As<CGSvrPk_GridOp>(loaded);
    if (!l || l->GetErrorCode() != ErrNone) return std::cerr << "wind not loaded\n", 2;
    g_Wind = l->m_GrdDataINT;
    const long rssSetUp = server.RssKb();

    Client(0, 99);  // warm-up
    const long rssWarm = server.RssKb();
    // Drops the warm-up's 200 requests; otherwise g_Done would end at 30200 and never equal the
    // expected 30000.
    g_Lost = g_Wrong = g_Done = 0;
    for (int i = 0; i < 5; ++i) g_KindCount[i] = g_KindMicros[i] = 0;
    std::vector<double> seconds;
    std::vector<long> rss;
    for (int round = 1; round <= kRounds; ++round) {
        seconds.push_back(Round(round));
        rss.push_back(server.RssKb());
    }
    const long requests = long(kRounds) * kClients * kRequests;

    // Sent after the last memory sample, since the server process is expected to end on it.
    auto retire = setup.Exchange(boost::make_shared<CGSvrPk_GridServerRetire>(atRequest));
    const int exitCode = server.Wait(10000);

    std::printf("soak: %d clients x %d mixed requests, %d rounds: %ld requests answered %ld, lost %ld, wrong %ld\n",
                kClients, kRequests, kRounds, requests, g_Done.load() - g_Lost.load(), g_Lost.load(), g_Wrong.load());
    for (int r = 0; r < kRounds; ++r)
        std::printf("soak: round %d %.2f s (%.0f req/s), server RSS after it %ld kB\n", r + 1, seconds[r],
                    kClients * kRequests / seconds[r], rss[r]);
    for (int i = 0; i < 5; ++i)
        std::printf("soak:   %-27s %6ld requests, mean latency %.2f ms\n", kKinds[i], g_KindCount[i].load(),
                    g_KindCount[i] ? g_KindMicros[i] / 1000.0 / g_KindCount[i] : 0.0);
    // The service fills its grid cache up to its memory budget when the access
    // window is set, so the server's resident size jumps at set-up by design; under
    // load it must then stay flat: from the first round's end to the last it may
    // grow by at most 2 %.
    const long growth = rss.back() - rss.front();
    // With 200000 kB after round 1, growth up to 4000 kB passes, and shrinking passes too. A first
    // sample of zero or less fails, as there is nothing to compare with.
    const bool flat = rss.front() > 0 && growth * 50 <= rss.front();
    std::printf("soak: server RSS at start %ld kB, after set-up %ld kB, after warm-up %ld kB, at the end %ld kB "
                "(%+ld kB since round 1: %s)\n",
                rssStart, rssSetUp, rssWarm, rss.back(), growth, flat ? "flat" : "GROWING");
    std::printf("soak: retire %s, server exit code %d\n",
                retire && retire->GetErrorCode() == ErrNone ? "answered ErrNone" : "NOT answered", exitCode);
    const bool good = g_Lost == 0 && g_Wrong == 0 && g_Done == requests && flat && exitCode == 0;
    std::printf("soak: load average at the end %s\n", lorv_bench::LoadAverage().c_str());
    std::printf("soak: %s\n", good ? "PASS" : "FAIL");
    return good ? 0 : 1;
}
