// A 4000 x 4000 float grid written row by row through the grid IO library (an ESRI
// binary grid) against GDAL writing the same cells to an uncompressed GeoTIFF with one
// RasterIO; then our grid read back through GDAL's AIG driver against GDAL reading the
// GeoTIFF, each with one RasterIO of the whole band; and the library reading its grid
// row by row through an access window (the way the in-process service moves a grid).
// Then an update as the service's hollow block write makes it (open for update, put one
// 256 x 256 block, close) into a 10000 x 10000 float grid: in place, against the same
// update when the grid has no tilestat.adf and is written whole (what every update cost
// before); each side's block is checked through GDAL.
// Every iteration opens and closes its dataset or layer, so both sides pay open, block
// cache and flush. Each side's result is checked against the cells.
#include <benchmark/benchmark.h>
#include <cpl_string.h>
#include <gdal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "grd_svr/gio/GIO.h"

namespace fs = std::filesystem;

namespace {

constexpr int N = 4000;
constexpr double kCell = 25.0, kX0 = 400000.0, kY0 = 4000000.0;

struct Fixture {
    std::string dir;
    std::string grid;  // an ESRI grid folder written by gridio_gdal.so
    std::string tiff;  // the same cells as a GeoTIFF written by GDAL
    std::vector<float> cells;
    std::unique_ptr<grd_svr::CGIO_Holder> gio;

    Fixture() {
        char tmpl[] = "/tmp/bench_gridio_XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        gio = std::make_unique<grd_svr::CGIO_Holder>();
        if (!gio->IsLoaded()) {
            std::fprintf(stderr, "grid IO library not loaded\n");
            std::abort();
        }
        cells.resize(static_cast<size_t>(N) * N);
        for (size_t i = 0; i < cells.size(); ++i)
            cells[i] = (i % 97 == 0) ? grd_svr::GIO_MissingFLT() : static_cast<float>((i * 2654435761u) % 100000) / 7.0f;
        grid = dir + "/source";
        tiff = dir + "/source.tif";
        if (!write_ours(grid) || !write_tiff(tiff)) std::abort();
    }
    ~Fixture() {
        gio.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static void set_window() {
        double box[4] = {kX0, kY0, kX0 + N * kCell, kY0 + N * kCell};
        grd_svr::AccessWindowSet(box, kCell, box);
    }
    bool write_ours(const std::string& path) const {
        set_window();
        double box[4] = {kX0, kY0, kX0 + N * kCell, kY0 + N * kCell};
        const int h = grd_svr::CellLayerCreate(path.c_str(), 2, 1, 2, kCell, box);
        if (h < 0) return false;
        bool ok = true;
        for (int r = 0; r < N; ++r) ok = ok && grd_svr::PutWindowRow(h, r, cells.data() + static_cast<size_t>(r) * N) >= 0;
        return grd_svr::CellLyrClose(h) >= 0 && ok;
    }
    // As a GDAL user writes a GeoTIFF: default creation options (uncompressed, strips).
    bool write_tiff(const std::string& file) const {
        GDALDriverH drv = GDALGetDriverByName("GTiff");
        GDALDatasetH ds = GDALCreate(drv, file.c_str(), N, N, 1, GDT_Float32, nullptr);
        if (!ds) return false;
        double gt[6] = {kX0, kCell, 0, kY0 + N * kCell, 0, -kCell};
        GDALSetGeoTransform(ds, gt);
        GDALRasterBandH b = GDALGetRasterBand(ds, 1);
        GDALSetRasterNoDataValue(b, grd_svr::GIO_MissingFLT());
        const bool ok = GDALRasterIO(b, GF_Write, 0, 0, N, N, const_cast<float*>(cells.data()), N, N, GDT_Float32, 0, 0) ==
                        CE_None;
        GDALClose(ds);
        return ok;
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture;
    return *f;
}

// The whole band of a raster through GDAL, in one RasterIO.
bool gdal_read_whole(const std::string& target, const char* driver, std::vector<float>& buf) {
    const char* drivers[] = {driver, nullptr};
    GDALDatasetH ds = GDALOpenEx(target.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr);
    if (!ds) return false;
    GDALRasterBandH b = GDALGetRasterBand(ds, 1);
    const bool ok = GDALRasterIO(b, GF_Read, 0, 0, N, N, buf.data(), N, N, GDT_Float32, 0, 0) == CE_None;
    GDALClose(ds);
    return ok;
}

void BM_GdalWriteGeoTiff(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string file = f.dir + "/gdal_out.tif";
    for (auto _ : state) {
        if (!f.write_tiff(file)) state.SkipWithError("GeoTIFF write failed");
        state.PauseTiming();
        fs::remove(file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.cells.size()) * 4);
}

void BM_GridioWriteEsriRows(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string grid = f.dir + "/gridio_out";
    for (auto _ : state) {
        if (!f.write_ours(grid)) state.SkipWithError("row write failed");
        state.PauseTiming();
        std::vector<float> back(f.cells.size());
        if (!gdal_read_whole(grid, "AIG", back) || back != f.cells) state.SkipWithError("AIG reads other cells");
        grd_svr::CellLyrDelete(grid.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.cells.size()) * 4);
}

void BM_GdalReadGeoTiff(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<float> buf(f.cells.size());
    for (auto _ : state) {
        if (!gdal_read_whole(f.tiff, "GTiff", buf)) state.SkipWithError("RasterIO failed");
        benchmark::DoNotOptimize(buf.data());
    }
    if (buf != f.cells) state.SkipWithError("cells differ from what was written");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()) * 4);
}

void BM_AigReadOurs(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<float> buf(f.cells.size());
    for (auto _ : state) {
        if (!gdal_read_whole(f.grid, "AIG", buf)) state.SkipWithError("RasterIO failed");
        benchmark::DoNotOptimize(buf.data());
    }
    if (buf != f.cells) state.SkipWithError("cells differ from what was written");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()) * 4);
}

void BM_GridioReadRows(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<float> buf(static_cast<size_t>(N) * N);
    for (auto _ : state) {
        int type = 0;
        double cs = 0;
        const int h = grd_svr::CellLayerOpen(f.grid.c_str(), 1, 1, &type, &cs);
        Fixture::set_window();
        for (int r = 0; r < N; ++r)
            if (grd_svr::GetWindowRowFloat(h, r, buf.data() + static_cast<size_t>(r) * N) < 0)
                state.SkipWithError("row read failed");
        grd_svr::CellLyrClose(h);
        benchmark::DoNotOptimize(buf.data());
    }
    if (buf != f.cells) state.SkipWithError("cells differ from what was written");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()) * 4);
}

// A 10000 x 10000 float grid for the block updates, written once.
constexpr int kBig = 10000, kBlock = 256;

struct BigGrid {
    std::string path;
    BigGrid() {
        path = fixture().dir + "/big";
        double box[4] = {0, 0, kBig * 1.0, kBig * 1.0};
        grd_svr::AccessWindowSet(box, 1.0, box);
        const int h = grd_svr::CellLayerCreate(path.c_str(), 2, 1, 2, 1.0, box);
        if (h < 0) std::abort();
        std::vector<float> row(kBig);
        for (int r = 0; r < kBig; ++r) {
            for (int c = 0; c < kBig; ++c) row[c] = static_cast<float>((r * 31 + c * 17) % 10007) * 0.25f;
            if (grd_svr::PutWindowRow(h, r, row.data()) < 0) std::abort();
        }
        if (grd_svr::CellLyrClose(h) < 0) std::abort();
    }
};

BigGrid& big_grid() {
    static BigGrid* g = new BigGrid;
    return *g;
}

// Opens the grid for update, puts one block of `value` at (row, col), closes.
bool put_block(const std::string& path, int row, int col, float value) {
    double box[4] = {0, 0, kBig * 1.0, kBig * 1.0};
    grd_svr::AccessWindowSet(box, 1.0, box);
    int type = 0;
    double cs = 0;
    const int h = grd_svr::CellLayerOpen(path.c_str(), 2, 1, &type, &cs);
    if (h < 0) return false;
    std::vector<float> block(static_cast<size_t>(kBlock) * kBlock, value);
    const bool ok = grd_svr::PutWindowRectangle(h, row, col, kBlock, kBlock, block.data()) >= 0;
    return grd_svr::CellLyrClose(h) >= 0 && ok;
}

// GDAL's AIG driver reads the block back.
bool block_reads(const std::string& path, int row, int col, float value) {
    const char* drivers[] = {"AIG", nullptr};
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr);
    if (!ds) return false;
    std::vector<float> got(static_cast<size_t>(kBlock) * kBlock);
    const bool ok = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, col, row, kBlock, kBlock, got.data(), kBlock, kBlock,
                                 GDT_Float32, 0, 0) == CE_None;
    GDALClose(ds);
    return ok && std::all_of(got.begin(), got.end(), [&](float v) { return v == value; });
}

// The block moves and changes value every iteration, across tile edges.
void block_updates(benchmark::State& state, bool whole) {
    const std::string path = big_grid().path;
    int i = 0;
    for (auto _ : state) {
        ++i;
        const int row = (i * 1237) % (kBig - kBlock), col = (i * 3571) % (kBig - kBlock);
        const float value = 100000.0f + static_cast<float>(i);
        if (whole) {
            state.PauseTiming();
            fs::remove(path + "/tilestat.adf");
            state.ResumeTiming();
        }
        if (!put_block(path, row, col, value)) state.SkipWithError("block update failed");
        state.PauseTiming();
        if (!block_reads(path, row, col, value)) state.SkipWithError("AIG reads other cells in the block");
        state.ResumeTiming();
    }
}

void BM_BlockUpdateInPlace(benchmark::State& state) { block_updates(state, false); }
// The same, the library's syncs skipped: what durability costs is the difference.
void BM_BlockUpdateInPlaceNoSync(benchmark::State& state) {
    setenv("LORV_UNSAFE_NO_SYNC", "1", 1);
    block_updates(state, false);
    unsetenv("LORV_UNSAFE_NO_SYNC");
}
void BM_BlockUpdateWholeRewrite(benchmark::State& state) { block_updates(state, true); }

}  // namespace

BENCHMARK(BM_BlockUpdateInPlace)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BlockUpdateInPlaceNoSync)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BlockUpdateWholeRewrite)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_GdalWriteGeoTiff)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GridioWriteEsriRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GdalReadGeoTiff)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AigReadOurs)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GridioReadRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// On a shared machine the load moves between benchmarks; pairs of runs taken back to
// back, ours then GDAL's, give ratios that load changes hurt far less. Medians of 15.
void paired_runs() {
    Fixture& f = fixture();
    using clock = std::chrono::steady_clock;
    auto ms = [](clock::time_point a, clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    std::vector<double> ow, gw, rw, orr, gr, rr;
    std::vector<float> a(f.cells.size()), b(f.cells.size());
    const std::string grid = f.dir + "/paired", tif = f.dir + "/paired.tif";
    for (int i = 0; i < 15; ++i) {
        const auto t0 = clock::now();
        const bool ok1 = f.write_ours(grid);
        const auto t1 = clock::now();
        const bool ok2 = f.write_tiff(tif);
        const auto t2 = clock::now();
        const bool ok3 = gdal_read_whole(grid, "AIG", a);
        const auto t3 = clock::now();
        const bool ok4 = gdal_read_whole(tif, "GTiff", b);
        const auto t4 = clock::now();
        if (!(ok1 && ok2 && ok3 && ok4) || a != f.cells || b != f.cells) {
            std::printf("paired: a side failed or read other cells\n");
            return;
        }
        ow.push_back(ms(t0, t1));
        gw.push_back(ms(t1, t2));
        rw.push_back(ow.back() / gw.back());
        orr.push_back(ms(t2, t3));
        gr.push_back(ms(t3, t4));
        rr.push_back(orr.back() / gr.back());
        grd_svr::CellLyrDelete(grid.c_str());
        fs::remove(tif);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("paired write: ours %.1f ms, GDAL GeoTIFF %.1f ms, median ratio %.2f\n", median(ow), median(gw), median(rw));
    std::printf("paired read : AIG of ours %.1f ms, GDAL GeoTIFF %.1f ms, median ratio %.2f\n", median(orr), median(gr),
                median(rr));
}

int main(int argc, char** argv) {
    GDALAllRegister();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    paired_runs();
    std::error_code ec;
    fs::remove_all(fixture().dir, ec);  // the grids written, the 10000 x 10000 one included
    return 0;
}
