// Whole-grid load of a 3000 x 3000 float grid: over loopback through grid_server
// against the in-process service (the peer: the same load without the network),
// warm (grid in the cache) and cold (cache cleared before each load, so the grid
// is read from disk), side by side with the floor under any loopback load: the
// same 36 MB through a fresh loopback connection, no packets, no service.
//
// The loopback client skips the exported 7 ms nap per exchange, except in the
// "Nap7ms" case, which runs the exported schedule as R sees it. A whole-grid write
// of the same size is timed both ways as well. Before timing,
// one load each way is compared cell for cell: both sides must give the same grid.
#include "bench/server/machine_line.h"
#include "grd_svr/client/GSvrClientImpl.h"
#include "grd_svr/packets/GSvrPackets.h"
#include "tests/cpp/client/LocalService.h"
#include "tests/cpp/server/ServerProcess.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <condition_variable>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

using namespace grd_svr;

namespace {

constexpr int kN = 3000;

// A whole-grid write of kN x kN float cells (missing value -9999).
boost::shared_ptr<CGSvrPacket> WriteRequest(const std::string& name, const std::vector<float>& cells) {
    auto p = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridWrite);
    p->m_GrdName = name;
    p->m_GrdCellType = 2;
    p->m_GrdCountY = kN;
    p->m_GrdCountX = kN;
    p->m_MissingFLT = -9999.0f;
    p->m_GrdDataFLT = cells;
    return p;
}

struct World {
    lorv_test::TempDir tmp;
    std::unique_ptr<IGSvrIO> local;
    lorv_test::ServerProcess server;
    std::unique_ptr<CGSvrClient> client;
    std::unique_ptr<CGSvrClient> exported;  // the exported schedule, with its 7 ms nap per exchange
    bool ok = false;

    World() {
        local = lorv_test::MakeLocalService(tmp.path().string());
        if (!local || !lorv_test::ServerAvailable()) return;
        std::string msg;
        auto make = boost::make_shared<CGSvrPk_AccWndMake>(atRequest, AccWndMake);
        make->m_GrdCountY = kN;
        make->m_GrdCountX = kN;
        make->m_CellSize = 10.0;
        make->m_CoordXLL = 0.0;
        make->m_CoordYLL = 0.0;
        if (local->ProcessPacket(make, msg)->GetErrorCode() != ErrNone) return;
        std::vector<float> cells(std::size_t(kN) * kN);
        for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = i % 11 == 0 ? -9999.0f : float(i % 1000) * 0.25f;
        if (local->ProcessPacket(WriteRequest("big", cells), msg)->GetErrorCode() != ErrNone) return;
        if (!server.Start({"--root", tmp.path().string(), "--port", "0"})) return;
        GSvrClientTiming t;
        t.attempts = 1;
        t.nap_ms = 0;  // measure the transfer, not the client's fixed nap
        t.retry_pause_ms = 0;
        client.reset(new CGSvrClient("127.0.0.1", std::to_string(server.port()), nullptr, t));
        exported.reset(new CGSvrClient("127.0.0.1", std::to_string(server.port()), nullptr, GSvrClientTiming()));
        auto wnd = boost::make_shared<CGSvrPk_AccWndSet>(atRequest, AccWndSet);
        wnd->m_GrdName = "big";
        auto r = client->Exchange(wnd);
        ok = r && r->GetErrorCode() == ErrNone && SameGridBothWays();
    }

    // One load in process and one over loopback: same cells, same description.
    bool SameGridBothWays();
};

World& W() {
    static World w;
    return w;
}

boost::shared_ptr<CGSvrPacket> LoadRequest() {
    auto p = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridLoad);
    p->m_GrdName = "big";
    p->m_MissingFLT = -1.0f;
    return p;
}

bool World::SameGridBothWays() {
    std::string msg;
    auto here = boost::dynamic_pointer_cast<CGSvrPk_GridOp>(local->ProcessPacket(LoadRequest(), msg));
    auto there = boost::dynamic_pointer_cast<CGSvrPk_GridOp>(client->Exchange(LoadRequest()));
    const bool same = here && there && here->GetErrorCode() == ErrNone && there->GetErrorCode() == ErrNone &&
                      here->m_GrdDataFLT.size() == std::size_t(kN) * kN && here->m_GrdDataFLT == there->m_GrdDataFLT &&
                      here->m_GrdCountY == there->m_GrdCountY && here->m_GrdCountX == there->m_GrdCountX &&
                      here->m_CellSize == there->m_CellSize;
    if (!same) std::cerr << "the loopback and in-process loads differ\n";
    return same;
}

void Check(benchmark::State& state, const boost::shared_ptr<CGSvrPacket>& r) {
    auto* g = dynamic_cast<CGSvrPk_GridOp*>(r.get());
    if (!g || g->GetErrorCode() != ErrNone || g->m_GrdDataFLT.size() != std::size_t(kN) * kN)
        state.SkipWithError("GridLoad failed");
}

void Clear(bool remote) {
    auto c = boost::make_shared<CGSvrPk_ClearGridCache>(atRequest);
    std::string msg;
    if (remote)
        W().client->Exchange(c);
    else
        W().local->ProcessPacket(c, msg);
}

void GridLoad(benchmark::State& state, bool remote, bool cold, bool exportedNap = false) {
    if (!W().ok) {
        state.SkipWithError("set-up failed (grid_server, gridio_gdal.so)");
        return;
    }
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            Clear(remote);
            state.ResumeTiming();
        }
        std::string msg;
        CGSvrClient& client = exportedNap ? *W().exported : *W().client;
        auto r = remote ? client.Exchange(LoadRequest()) : W().local->ProcessPacket(LoadRequest(), msg);
        Check(state, r);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(kN) * kN * 4);
}

// A whole-grid write of the same grid under a name of its own: the request's cells
// travel the other way (client encode, server read and decode), the service writes
// the file. The request is built from the caller's cells on both sides alike.
void WriteGrid(benchmark::State& state, bool remote) {
    if (!W().ok) {
        state.SkipWithError("set-up failed (grid_server, gridio_gdal.so)");
        return;
    }
    std::vector<float> cells(std::size_t(kN) * kN);
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = float(i % 977) * 0.5f;
    for (auto _ : state) {
        auto p = WriteRequest("written", cells);
        std::string msg;
        auto r = remote ? W().client->Exchange(p) : W().local->ProcessPacket(p, msg);
        if (!r || r->GetErrorCode() != ErrNone) state.SkipWithError("GridWrite failed");
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(kN) * kN * 4);
}

void BM_GridWrite_InProcess(benchmark::State& s) { WriteGrid(s, false); }
void BM_GridWrite_Loopback(benchmark::State& s) { WriteGrid(s, true); }

void BM_GridLoad_InProcess_Warm(benchmark::State& s) { GridLoad(s, false, false); }
void BM_GridLoad_Loopback_Warm(benchmark::State& s) { GridLoad(s, true, false); }
void BM_GridLoad_Loopback_Warm_Nap7ms(benchmark::State& s) { GridLoad(s, true, false, true); }
void BM_GridLoad_InProcess_Cold(benchmark::State& s) { GridLoad(s, false, true); }
void BM_GridLoad_Loopback_Cold(benchmark::State& s) { GridLoad(s, true, true); }

// The floor under any loopback load: the grid's 36 MB through a new loopback TCP
// connection per load (as every exchange opens one), sent by a thread that lives
// through the run. Warm: into a buffer reused from load to load, its pages mapped
// (the floor for a client that decodes into warm memory). Cold: into a fresh
// buffer each time, which the kernel must map page by page (as a new packet's
// vector is).
class RawSender {
public:
    RawSender() : m_Source(std::size_t(kN) * kN * 4, 'x'), m_Acceptor(m_IO, Endpoint()) {
        m_Thread = std::thread([this] { Loop(); });
    }
    ~RawSender() {
        {
            std::lock_guard<std::mutex> g(m_Mutex);
            m_Stop = true;
        }
        boost::system::error_code ignored;
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket wake(io);
        wake.connect(m_Acceptor.local_endpoint(), ignored);
        m_Thread.join();
    }
    boost::asio::ip::tcp::endpoint At() const { return m_Acceptor.local_endpoint(); }
    std::size_t Bytes() const { return m_Source.size(); }

private:
    static boost::asio::ip::tcp::endpoint Endpoint() {
        return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    }
    void Loop() {
        for (;;) {
            boost::asio::ip::tcp::socket s(m_IO);
            boost::system::error_code ec;
            m_Acceptor.accept(s, ec);
            {
                std::lock_guard<std::mutex> g(m_Mutex);
                if (m_Stop) return;
            }
            if (!ec) boost::asio::write(s, boost::asio::buffer(m_Source), ec);
        }
    }
    std::vector<char> m_Source;
    boost::asio::io_context m_IO;
    boost::asio::ip::tcp::acceptor m_Acceptor;
    std::mutex m_Mutex;
    bool m_Stop = false;
    std::thread m_Thread;
};

void RawLoopback(benchmark::State& state, bool warm) {
    namespace asio = boost::asio;
    static RawSender sender;
    const std::size_t bytes = sender.Bytes();
    std::unique_ptr<char[]> reused(new char[bytes]);
    std::memset(reused.get(), 0, bytes);
    asio::io_context io;
    for (auto _ : state) {
        std::unique_ptr<char[]> fresh(warm ? nullptr : new char[bytes]);
        char* sink = warm ? reused.get() : fresh.get();
        asio::ip::tcp::socket s(io);
        s.connect(sender.At());
        asio::read(s, asio::buffer(sink, bytes));
        benchmark::DoNotOptimize(sink);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes));
}

void BM_RawLoopback_36MB_Warm(benchmark::State& s) { RawLoopback(s, true); }
void BM_RawLoopback_36MB_Cold(benchmark::State& s) { RawLoopback(s, false); }

BENCHMARK(BM_RawLoopback_36MB_Warm)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawLoopback_36MB_Cold)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GridLoad_InProcess_Warm)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GridLoad_Loopback_Warm)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GridLoad_Loopback_Warm_Nap7ms)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GridLoad_InProcess_Cold)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GridLoad_Loopback_Cold)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GridWrite_InProcess)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GridWrite_Loopback)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::cout << "machine: " << lorv_bench::MachineLine() << std::endl;
    benchmark::AddCustomContext("cores", std::to_string(lorv_bench::UsableCores()));
    benchmark::AddCustomContext("LORV_THREADS", lorv_bench::ThreadSetting());
    benchmark::AddCustomContext("load average at start", lorv_bench::LoadAverage());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::cout << "machine after the run: load average " << lorv_bench::LoadAverage() << std::endl;
    return 0;
}
