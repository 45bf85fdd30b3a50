// Encoding and decoding of a whole-grid packet: a CGSvrPk_GridOp carrying a
// 4000 x 4000 float grid (64 MiB of cells), through the wire archive of the grid
// server protocol, against Debian's stock Boost binary archive (the native x86-64
// layout, through string streams) on the same packet, and a plain memcpy of the
// cells as the ceiling.
//
// `bench_packets --peak encode|decode` instead runs one encoding or one decoding
// in a fresh process and prints the peak resident memory it added, in copies of
// the cells.
#include <benchmark/benchmark.h>

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>

#include "grd_svr/packets/GSvrSerialize.h"
#include "grd_svr/packets/GSvrWire.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace grd_svr;
using PacketPtr = boost::shared_ptr<CGSvrPacket>;

namespace {

constexpr int kRows = 4000;
constexpr int kCols = 4000;
constexpr std::size_t kCells = std::size_t(kRows) * kCols;
constexpr double kCellBytes = kCells * sizeof(float);

PacketPtr MakeGridPacket() {
    auto op = boost::make_shared<CGSvrPk_GridOp>(atResponse, GridLoad);
    op->m_GrdName = "bench/grid4000";
    op->m_GrdCellType = CellTypeFLT;
    op->m_GrdCountY = kRows;
    op->m_GrdCountX = kCols;
    op->m_CoordXLL = 480000.0;
    op->m_CoordYLL = 5100000.0;
    op->m_CellSize = 10.0;
    op->m_MissingFLT = -9999.0f;
    op->m_GrdDataFLT.resize(kCells);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    for (std::size_t k = 0; k < kCells; ++k) op->m_GrdDataFLT[k] = (k % 17 == 0) ? -9999.0f : u(rng);
    return op;
}

const PacketPtr& Packet() {
    static const PacketPtr p = MakeGridPacket();
    return p;
}

const std::string& Body() {
    static const std::string b = EncodePacketBody(Packet());
    return b;
}

bool SameCells(const PacketPtr& a, const PacketPtr& b) {
    const auto* x = dynamic_cast<const CGSvrPk_GridOp*>(a.get());
    const auto* y = dynamic_cast<const CGSvrPk_GridOp*>(b.get());
    return x && y && x->m_GrdDataFLT == y->m_GrdDataFLT && x->m_GrdCountX == y->m_GrdCountX;
}

std::string StockEncode(const PacketPtr& p) {
    std::ostringstream s;
    {
        boost::archive::binary_oarchive ar(s, 0);
        ar.register_type<CGSvrPk_GridOp>();
        ar << p;
    }
    return s.str();
}

PacketPtr StockDecode(const std::string& body) {
    std::istringstream s(body);
    boost::archive::binary_iarchive ar(s, 0);
    ar.register_type<CGSvrPk_GridOp>();
    PacketPtr p;
    ar >> p;
    return p;
}

void Throughput(benchmark::State& state, double bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
    state.counters["MB_per_s"] =
        benchmark::Counter(bytes * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_WireEncode(benchmark::State& state) {
    const PacketPtr& p = Packet();
    std::size_t size = 0;
    for (auto _ : state) {
        std::string body = EncodePacketBody(p);
        size = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    Throughput(state, static_cast<double>(size));
}

void BM_WireDecode(benchmark::State& state) {
    const std::string& body = Body();
    for (auto _ : state) {
        PacketPtr p;
        if (!DecodePacketBody(body.data(), body.size(), p)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(p.get());
    }
    Throughput(state, static_cast<double>(body.size()));
}

void BM_StockEncode(benchmark::State& state) {
    const PacketPtr& p = Packet();
    std::size_t size = 0;
    for (auto _ : state) {
        std::string body = StockEncode(p);
        size = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    Throughput(state, static_cast<double>(size));
}

void BM_StockDecode(benchmark::State& state) {
    const std::string body = StockEncode(Packet());
    for (auto _ : state) {
        PacketPtr p = StockDecode(body);
        benchmark::DoNotOptimize(p.get());
    }
    Throughput(state, static_cast<double>(body.size()));
}

void BM_CopyCells(benchmark::State& state) {
    const auto& cells = dynamic_cast<const CGSvrPk_GridOp&>(*Packet()).m_GrdDataFLT;
    for (auto _ : state) {
        std::vector<float> copy(cells.size());
        std::memcpy(copy.data(), cells.data(), cells.size() * sizeof(float));
        benchmark::DoNotOptimize(copy.data());
    }
    Throughput(state, kCellBytes);
}

BENCHMARK(BM_WireEncode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WireDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StockEncode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StockDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CopyCells)->Unit(benchmark::kMillisecond)->MinTime(2.0);

long StatusKB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(key), key) == 0) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
bool ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// One encoding or decoding; the peak it adds over what was resident before it,
// counted in copies of the cells. The data it starts from is already resident.
int Peak(const std::string& what) {
    if (what != "encode" && what != "decode") {
        std::fprintf(stderr, "usage: bench_packets --peak encode|decode\n");
        return 2;
    }
    std::string body;
    PacketPtr packet;
    if (what == "encode") {
        packet = MakeGridPacket();
    } else {
        body = EncodePacketBody(MakeGridPacket());  // the packet is gone again
    }
    const long rss = StatusKB("VmRSS:");
    const bool reset = ResetPeak();
    const long start = reset ? StatusKB("VmHWM:") : rss;
    bool ok = true;
    if (what == "encode") {
        body = EncodePacketBody(packet);
        ok = !body.empty();
    } else {
        ok = DecodePacketBody(body.data(), body.size(), packet) && packet;
    }
    const long peak = StatusKB("VmHWM:");
    const double cellsMB = kCellBytes / 1048576.0;
    std::printf("%s of a 4000 x 4000 float grid (%.1f MiB of cells, body %.1f MiB): %s\n", what.c_str(), cellsMB,
                body.size() / 1048576.0, ok ? "ok" : "FAILED");
    std::printf("  resident before %.1f MiB (%.2f copies of the cells), peak during %.1f MiB (%.2f copies)%s\n",
                rss / 1024.0, rss / 1024.0 / cellsMB, peak / 1024.0, peak / 1024.0 / cellsMB,
                reset ? "" : " [peak not reset: counted from process start]");
    std::printf("  added by the %s: %.1f MiB (%.2f copies)\n", what.c_str(), (peak - start) / 1024.0,
                (peak - start) / 1024.0 / cellsMB);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--peak") == 0) return Peak(argc >= 3 ? argv[2] : "");
    // Both encoders must produce something that decodes to the same cells.
    if (!SameCells(Packet(), StockDecode(StockEncode(Packet())))) {
        std::fprintf(stderr, "stock round trip differs\n");
        return 1;
    }
    PacketPtr back;
    if (!DecodePacketBody(Body().data(), Body().size(), back) || !SameCells(Packet(), back)) {
        std::fprintf(stderr, "wire round trip differs\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
