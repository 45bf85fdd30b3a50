// A 4000 x 4000 float GeoTIFF grid read and written row by row through an access
// window equal to the grid (the way the in-process service moves a whole grid), side
// by side with GDAL moving the same band in one RasterIO call. Every iteration opens
// and closes its dataset, so both sides pay the same open, block cache and flush.
#include <benchmark/benchmark.h>
#include <gdal.h>
#include <cpl_string.h>

#include <cstdlib>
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
    std::string grid;  // a grid folder written by gridio_gdal.so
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
        set_window();
        double box[4] = {kX0, kY0, kX0 + N * kCell, kY0 + N * kCell};
        const int h = grd_svr::CellLayerCreate(grid.c_str(), 2, 1, 2, kCell, box);
        for (int r = 0; r < N; ++r) grd_svr::PutWindowRow(h, r, cells.data() + static_cast<size_t>(r) * N);
        grd_svr::CellLyrClose(h);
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
};

Fixture& fixture() {
    static Fixture* f = new Fixture;
    return *f;
}

void BM_GdalReadWhole(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<float> buf(static_cast<size_t>(N) * N);
    const std::string file = f.grid + "/grid.tif";
    for (auto _ : state) {
        GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
        GDALRasterBandH b = GDALGetRasterBand(ds, 1);
        if (GDALRasterIO(b, GF_Read, 0, 0, N, N, buf.data(), N, N, GDT_Float32, 0, 0) != CE_None)
            state.SkipWithError("RasterIO failed");
        GDALClose(ds);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()) * 4);
}

void BM_GdalReadRowByRow(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<float> buf(static_cast<size_t>(N) * N);
    const std::string file = f.grid + "/grid.tif";
    for (auto _ : state) {
        GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
        GDALRasterBandH b = GDALGetRasterBand(ds, 1);
        for (int r = 0; r < N; ++r)
            if (GDALRasterIO(b, GF_Read, 0, r, N, 1, buf.data() + static_cast<size_t>(r) * N, N, 1, GDT_Float32, 0,
                             0) != CE_None)
                state.SkipWithError("RasterIO failed");
        GDALClose(ds);
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_GdalReadRowByRow)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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

void BM_GdalWriteWhole(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string file = f.dir + "/gdal_out.tif";
    GDALDriverH drv = GDALGetDriverByName("GTiff");
    for (auto _ : state) {
        char** opts = CSLSetNameValue(nullptr, "BIGTIFF", "IF_SAFER");
        GDALDatasetH ds = GDALCreate(drv, file.c_str(), N, N, 1, GDT_Float32, opts);
        CSLDestroy(opts);
        double gt[6] = {kX0, kCell, 0, kY0 + N * kCell, 0, -kCell};
        GDALSetGeoTransform(ds, gt);
        GDALRasterBandH b = GDALGetRasterBand(ds, 1);
        GDALSetRasterNoDataValue(b, grd_svr::GIO_MissingFLT());
        if (GDALRasterIO(b, GF_Write, 0, 0, N, N, f.cells.data(), N, N, GDT_Float32, 0, 0) != CE_None)
            state.SkipWithError("RasterIO failed");
        GDALClose(ds);
        state.PauseTiming();
        fs::remove(file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.cells.size()) * 4);
}

void BM_GridioWriteRows(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string grid = f.dir + "/gridio_out";
    for (auto _ : state) {
        Fixture::set_window();
        double box[4] = {kX0, kY0, kX0 + N * kCell, kY0 + N * kCell};
        const int h = grd_svr::CellLayerCreate(grid.c_str(), 2, 1, 2, kCell, box);
        for (int r = 0; r < N; ++r)
            if (grd_svr::PutWindowRow(h, r, f.cells.data() + static_cast<size_t>(r) * N) < 0)
                state.SkipWithError("row write failed");
        grd_svr::CellLyrClose(h);
        state.PauseTiming();
        grd_svr::CellLyrDelete(grid.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.cells.size()) * 4);
}

}  // namespace

BENCHMARK(BM_GdalReadWhole)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GridioReadRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GdalWriteWhole)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GridioWriteRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
