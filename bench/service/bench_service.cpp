// GridLoad of a 3000 x 3000 float grid through ProcessPacket against GDAL reading the
// band whole, and BlockLoad of 256 x 256 blocks across a 10000 x 10000 grid under the
// hollow strategy. `bench_service --peak` instead loads the 3000 x 3000 grid once and
// prints the process's peak resident memory.
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gdal.h>

#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/service/GSvrGridCache.h"
#include "grd_svr/service/GSvrIO.h"
#include "grd_svr/service/GSvrMemGrid.h"
#include "platform/threads.h"

// Declared by hand, not through a header, so a change to its signature in bench_gio.cpp must be
// repeated here.
bool BenchLoadGridLibrary();

namespace fs = boost::filesystem;
using namespace grd_svr;
using PacketPtr = boost::shared_ptr<CGSvrPacket>;

namespace {

// Set once in main before any grid is made. It is both the service's root and the base of the
// paths GDAL opens directly, so both read the same files.
fs::path g_Root;
// Send dereferences this unchecked, so main creates it before any request and before the
// benchmarks run.
std::unique_ptr<CGSvrIO> g_Service;
std::string g_Message;

// The cells the benchmarks must read back: the top-left corner of each grid made
// (-FLT_MAX where missing), keep_rows x keep_cols cells row by row.
std::vector<float> g_Big3000, g_HugeCorner;

// A float grid folder holding grid.tif, as our grid IO library writes them: every
// 13th cell missing. Its top-left keep_rows x keep_cols cells go to `keep`.
void MakeFloatGrid(const std::string& name, int rows, int cols, std::vector<float>& keep, int keep_rows,
                   int keep_cols) {
    keep.clear();
    const fs::path folder = g_Root / name;
    fs::create_directories(folder);
    GDALDriverH tiff = GDALGetDriverByName("GTiff");
    GDALDatasetH ds = GDALCreate(tiff, (folder / "grid.tif").string().c_str(), cols, rows, 1, GDT_Float32, nullptr);
    // North-up with 10-unit cells: the top edge is 1000 + 10 * rows, 31000 for 3000 rows, and the
    // bottom edge stays at 1000.
    double gt[6] = {1000.0, 10.0, 0.0, 1000.0 + 10.0 * rows, 0.0, -10.0};
    GDALSetGeoTransform(ds, gt);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    GDALSetRasterNoDataValue(band, -FLT_MAX);
    std::vector<float> row(static_cast<std::size_t>(cols));
    // The fixed seed gives the same cells on every run, so timings are taken over the same data.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int r = 0; r < rows; ++r) {
        // The index runs on across rows, so the gaps shift: with 3000 columns row 0 has them at
        // columns 0, 13, 26, while row 1 starts at index 3000 and has its first at column 3 (3003
        // = 231 * 13). The largest index, 99 999 999 for the 10000 x 10000 grid, still fits an
        // int.
        for (int c = 0; c < cols; ++c) row[c] = ((r * cols + c) % 13 == 0) ? -FLT_MAX : u(rng);
        // keep_cols must not exceed cols, or this would read past the end of the row.
        if (r < keep_rows) keep.insert(keep.end(), row.begin(), row.begin() + keep_cols);
        if (GDALRasterIO(band, GF_Write, 0, r, cols, 1, row.data(), cols, 1, GDT_Float32, 0, 0) != CE_None) break;
    }
    // Closing flushes the remaining rows to disk, so it must come before anything reads the file.
    GDALClose(ds);
}

PacketPtr Send(const PacketPtr& p) { return g_Service->ProcessPacket(p, g_Message); }

// True when `got` holds `want` with its missing cells (-FLT_MAX) as `missing`.
bool SameCells(const std::vector<float>& got, const std::vector<float>& want, float missing) {
    // The length test comes first because the loop indexes `got` by the length of `want`.
    if (got.size() != want.size()) return false;
    // Exact comparison is right here, since the cells stay 32-bit floats all the way. With
    // `missing` -9999, a wanted -FLT_MAX must come back as -9999 and any other value unchanged.
    for (std::size_t q = 0; q < want.size(); ++q)
        if (got[q] != (want[q] == -FLT_MAX ? missing : want[q])) return false;
    return true;
}

// Must precede the loads of a grid; callers check the returned error code and then the cache's
// IsHollow() to learn which strategy was taken.
PacketPtr SetWindowTo(const std::string& grid) {
    auto p = boost::make_shared<CGSvrPk_AccWndSet>(atRequest, grd_svr::AccWndSet);
    p->m_GrdName = grid;
    return Send(p);
}

// The missing value -9999 asked for here is the one SameCells must be given when checking the
// answer.
PacketPtr LoadGrid(const std::string& grid) {
    auto p = boost::make_shared<CGSvrPk_GridOp>(atRequest, grd_svr::GridLoad);
    p->m_GrdName = grid;
    p->m_MissingINT = -9999;
    p->m_MissingFLT = -9999.0f;
    return Send(p);
}

void BM_ServiceGridLoad3000(benchmark::State& state) {
    PacketPtr set = SetWindowTo("big3000");
    // A hollow window would time another path, so the run is dropped and not reported as a solid
    // load.
    if (set->GetErrorCode() != ErrNone || CGSvrGridCache().IsHollow()) {
        state.SkipWithError("window not set solid");
        return;
    }
    // Lives outside the loop so that the last answer can be checked afterwards. The assignment in
    // the loop lets go of the previous answer within the timed part.
    PacketPtr r;
    for (auto _ : state) {
        state.PauseTiming();
        CGSvrGridCache().Forget("big3000");  // a cold load from disk every time
        state.ResumeTiming();
        r = LoadGrid("big3000");
        if (r->GetErrorCode() != ErrNone) state.SkipWithError("GridLoad failed");
        benchmark::DoNotOptimize(dynamic_cast<CGSvrPk_GridOp&>(*r).m_GrdDataFLT.data());
    }
    // Comparing nine million cells stays outside the timed loop; `r` is empty when no iteration
    // ran.
    if (r && !SameCells(dynamic_cast<CGSvrPk_GridOp&>(*r).m_GrdDataFLT, g_Big3000, -9999.0f))
        state.SkipWithError("GridLoad handed back other cells");
    state.SetBytesProcessed(state.iterations() * 3000LL * 3000 * 4);
}

void BM_GdalBandRead3000(benchmark::State& state) {
    // A fresh buffer per read, as a caller that keeps the cells would need (the
    // service hands every GridLoad its own vector too); range(0) == 1 reuses one.
    const std::string file = (g_Root / "big3000" / "grid.tif").string();
    const bool reuse = state.range(0) == 1;
    std::vector<float> cells;
    for (auto _ : state) {
        // A new dataset per iteration keeps blocks GDAL cached for the previous one from answering
        // this read; opening and closing are timed too.
        GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        // Swapping with an empty vector gives the memory back, which clear() would not, so the
        // resize below allocates and zero-fills 36 000 000 bytes again. With reuse, that resize
        // does nothing after the first pass.
        if (!reuse) std::vector<float>().swap(cells);
        cells.resize(3000u * 3000u);
        if (GDALRasterIO(band, GF_Read, 0, 0, 3000, 3000, cells.data(), 3000, 3000, GDT_Float32, 0, 0) != CE_None)
            state.SkipWithError("GDAL read failed");
        GDALClose(ds);
        benchmark::DoNotOptimize(cells.data());
    }
    // GDAL returns the stored missing value untouched, hence -FLT_MAX and not -9999.
    if (!SameCells(cells, g_Big3000, -FLT_MAX)) state.SkipWithError("GDAL read other cells");
    state.SetBytesProcessed(state.iterations() * 3000LL * 3000 * 4);
}

// The memory grid's part of a GridLoad: open, size and read every row.
void BM_SolidReadFromDisk3000(benchmark::State& state) {
    if (SetWindowTo("big3000")->GetErrorCode() != ErrNone) state.SkipWithError("window");
    const std::string path = (g_Root / "big3000").string();
    for (auto _ : state) {
        CGSvrMemGrid_Solid grid(path, nullptr);
        if (grid.ReadFromDisk("") != ErrNone) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(grid.FloatCells().data());
        // Only the number of cells is compared, which is cheap enough for the timed loop;
        // BM_ServiceGridLoad3000 compares contents.
        if (grid.FloatCells().size() != g_Big3000.size()) state.SkipWithError("the memory grid holds other cells");
    }
}

// After the first request the window is already set to this grid, so this mostly times repeated
// requests for the same one.
void BM_ServiceAccWndSet3000(benchmark::State& state) {
    for (auto _ : state) {
        if (SetWindowTo("big3000")->GetErrorCode() != ErrNone) state.SkipWithError("AccWndSet failed");
    }
}

void BM_HollowBlockLoad256(benchmark::State& state) {
    PacketPtr set = SetWindowTo("huge10000");
    if (set->GetErrorCode() != ErrNone || !CGSvrGridCache().IsHollow()) {
        state.SkipWithError("window not hollow");
        return;
    }
    const int n = 10000, b = 256;
    int r0 = 0, c0 = 0;
    bool checked = false;
    for (auto _ : state) {
        auto p = boost::make_shared<CGSvrPk_BlockOp>(atRequest, grd_svr::BlockLoad);
        p->m_GrdName = "huge10000";
        p->m_GrdCellType = 2;
        p->m_BlkMinY = r0;
        p->m_BlkMaxX = c0;
        p->m_GrdCountY = b;
        p->m_GrdCountX = b;
        p->m_MissingFLT = -9999.0f;
        // The cells are read below from `p` itself, not from the returned packet, so this relies
        // on the service filling the request packet in place.
        if (Send(p)->GetErrorCode() != ErrNone) state.SkipWithError("BlockLoad failed");
        if (!checked) {  // the first block is the grid's top-left corner
            checked = true;
            if (!SameCells(p->m_BlkDataFLT, g_HugeCorner, -9999.0f)) state.SkipWithError("BlockLoad other cells");
        }
        // Row band by row band across the grid, wrapping at the end.
        c0 += b;
        // c0 takes 0, 256, ..., 9984, which is 40 blocks per band; the last holds 16 columns of
        // the grid and reaches past its edge. Rows wrap the same way, so a full pass is 1600
        // blocks.
        if (c0 >= n) {
            c0 = 0;
            r0 = (r0 + b < n) ? r0 + b : 0;
        }
    }
    state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ServiceGridLoad3000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GdalBandRead3000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SolidReadFromDisk3000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ServiceAccWndSet3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HollowBlockLoad256)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// `key` must include the colon. stol skips the blanks and stops at the unit, so "VmHWM:   51200
// kB" gives 51200; -1 means no line starts with the key.
long StatusKB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(key), key) == 0) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    bool peak = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // Kept out of `args` so that the benchmark library does not meet a flag it does not know.
        if (std::strcmp(argv[i], "--peak") == 0) peak = true;
        else args.push_back(argv[i]);
    }
    if (!BenchLoadGridLibrary()) {
        std::fprintf(stderr, "grid IO library not loaded\n");
        return 1;
    }
    // Must run before MakeFloatGrid, which looks up the GTiff driver by name.
    GDALAllRegister();
    g_Root = fs::temp_directory_path() / fs::unique_path("lorv-bench-svc-%%%%-%%%%");
    fs::create_directories(g_Root);
    MakeFloatGrid("big3000", 3000, 3000, g_Big3000, 3000, 3000);
    g_Service.reset(new CGSvrIO(g_Root.string(), 2, nullptr));
    int rc = 0;
    if (peak) {
        // VmHWM is a high-water mark and never falls, so each difference below shows only growth
        // beyond the earlier peak. The grid kept in g_Big3000 is already part of this first
        // figure.
        const long before = StatusKB("VmHWM:");
        PacketPtr set = SetWindowTo("big3000");
        const long after_window = StatusKB("VmHWM:");
        // Read before the load, because the load changes what the cache holds.
        const std::size_t fillers = CGSvrGridCache().Size();
        PacketPtr load = LoadGrid("big3000");
        const long after_load = StatusKB("VmHWM:");
        const double grid_mb = 3000.0 * 3000 * 4 / 1048576.0;
        std::printf("window: %s, capacity %u, %zu fillers of %zu cells (%.1f MB) each; the load evicted one\n",
                    CGSvrGridCache().IsHollow() ? "hollow" : "solid", CGSvrGridCache().Capacity(), fillers,
                    std::size_t(3000) * 3000, grid_mb);
        std::printf("GridLoad code %d; peak RSS: start %.1f MB, after AccWndSet %.1f MB (+%.1f), after GridLoad "
                    "%.1f MB (+%.1f)\n",
                    load->GetErrorCode(), before / 1024.0, after_window / 1024.0, (after_window - before) / 1024.0,
                    after_load / 1024.0, (after_load - after_window) / 1024.0);
        std::printf("cells of one grid: %.1f MB (36 000 000 bytes); fillers %.1f MB; the load holds the memory grid and "
                    "the response's copy (%.1f MB) in the room of one filler (RSS in MB of 1048576 bytes)\n",
                    grid_mb, fillers * grid_mb, 2 * grid_mb);
    } else {
        // Made only in this mode, as it writes 400 000 000 bytes of cells; just the 256 x 256
        // corner is kept in memory.
        MakeFloatGrid("huge10000", 10000, 10000, g_HugeCorner, 256, 256);
        double load[3] = {0, 0, 0};
        getloadavg(load, 3);
        const char* threads = std::getenv("LORV_THREADS");
        std::printf("usable cores %d, LORV_THREADS=%s, load average %.2f %.2f %.2f\n", platform::usable_cores(),
                    threads ? threads : "(unset: all usable cores)", load[0], load[1], load[2]);
        // Initialize takes the count by pointer and lowers it as it removes the flags it
        // recognises.
        int n = static_cast<int>(args.size());
        benchmark::Initialize(&n, args.data());
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    // The service and the cached grids are let go before their files are deleted.
    g_Service.reset();
    CGSvrGridCache().Clear();
    // With an error code, a folder that cannot be removed does not throw at exit.
    boost::system::error_code ec;
    fs::remove_all(g_Root, ec);
    return rc;
}
