// Whole-grid load of a 3000 x 3000 float grid: over loopback through grid_server
// against the in-process service, warm (grid in the cache) and cold (cache cleared
// before each load, so the grid is read from disk). The loopback client skips the
// exported 7 ms nap per exchange, except in the "Nap7ms" case, which runs the
// exported schedule as R sees it.
#include "grd_svr/client/GSvrClientImpl.h"
#include "grd_svr/packets/GSvrPackets.h"
#include "tests/cpp/client/LocalService.h"
#include "tests/cpp/server/ServerProcess.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <iostream>
#include <memory>
#include <thread>

using namespace grd_svr;

namespace {

constexpr int kN = 3000;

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
        auto write = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridWrite);
        write->m_GrdName = "big";
        write->m_GrdCellType = 2;
        write->m_GrdCountY = kN;
        write->m_GrdCountX = kN;
        write->m_MissingFLT = -9999.0f;
        write->m_GrdDataFLT.resize(std::size_t(kN) * kN);
        for (std::size_t i = 0; i < write->m_GrdDataFLT.size(); ++i)
            write->m_GrdDataFLT[i] = i % 11 == 0 ? -9999.0f : float(i % 1000) * 0.25f;
        if (local->ProcessPacket(write, msg)->GetErrorCode() != ErrNone) return;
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
        ok = r && r->GetErrorCode() == ErrNone;
    }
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

void BM_GridLoad_InProcess_Warm(benchmark::State& s) { GridLoad(s, false, false); }
void BM_GridLoad_Loopback_Warm(benchmark::State& s) { GridLoad(s, true, false); }
void BM_GridLoad_Loopback_Warm_Nap7ms(benchmark::State& s) { GridLoad(s, true, false, true); }
void BM_GridLoad_InProcess_Cold(benchmark::State& s) { GridLoad(s, false, true); }
void BM_GridLoad_Loopback_Cold(benchmark::State& s) { GridLoad(s, true, true); }

// The floor under any loopback load: the grid's 36 MB through a loopback TCP
// connection into a fresh buffer, no packets, no service.
void BM_RawLoopback_36MB(benchmark::State& state) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    const std::size_t bytes = std::size_t(kN) * kN * 4;
    std::vector<char> source(bytes, 'x');
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    for (auto _ : state) {
        std::thread sender([&] {
            asio::io_context sio;
            tcp::socket s(sio);
            acceptor.accept(s);
            asio::write(s, asio::buffer(source));
        });
        tcp::socket s(io);
        s.connect(acceptor.local_endpoint());
        std::unique_ptr<char[]> sink(new char[bytes]);
        asio::read(s, asio::buffer(sink.get(), bytes));
        sender.join();
        benchmark::DoNotOptimize(sink.get());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes));
}

BENCHMARK(BM_RawLoopback_36MB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GridLoad_InProcess_Warm)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GridLoad_Loopback_Warm)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GridLoad_Loopback_Warm_Nap7ms)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GridLoad_InProcess_Cold)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GridLoad_Loopback_Cold)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
