// The ESRI binary grids the library writes and updates, checked against GDAL's AIG
// driver reading them by their folder: cells, corner, cell size, nodata, band type,
// statistics, projection; and the rasters it reads but never writes.
#include <sys/resource.h>

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_srs_api.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/cpp/gridio/gridio_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace gridio_test;

// The band type GDAL gives an integer ESRI grid of that value range.
GDALDataType int_band_type(double lo, double hi) {
    // The byte range stops at 254 and the short range at -32767 because GDAL keeps 255 and -32768
    // for missing cells in those band types. A grid of 0 to 255 is therefore expected as
    // GDT_Int16, and one that reaches -32768 as GDT_Int32.
    if (lo >= 0 && hi <= 254) return GDT_Byte;
    if (lo >= -32767 && hi <= 32767) return GDT_Int16;
    return GDT_Int32;
}

// Adds up the sizes of the folder's direct entries; the iterator does not go into subfolders, and
// a grid folder is flat.
std::uintmax_t folder_bytes(const std::string& folder) {
    std::uintmax_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += fs::file_size(e.path());
    return n;
}

// One grid to write and read back. type is 1 for integer and 2 for float cells, cs is the cell
// size, and value gives the cell at (row, column), with NaN, or the type's own missing value MI or
// MF, for a missing cell.
struct RoundTrip {
    const char* name;
    int type, rows, cols;
    double cs;
    CellFn value;
};
// googletest finds this overload by argument-dependent lookup and prints the case name in
// failures; without it the struct would be dumped as raw bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class RoundTripTest : public GridioTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTripTest, GdalReadsBackEveryCellByTheFolder) {
    const RoundTrip& t = GetParam();
    const std::string path = tmp + "/g";
    const double x0 = -123456.5, y0 = 4000000.25;
    // Lays the grid out from its lower left corner (x0, y0). GDAL's geotransform starts at the
    // upper left, so the y expected below is raised by the grid's height: 17 rows of 2.5 give
    // 4000000.25 + 42.5 = 4000042.75.
    write_grid(path, t.type, t.rows, t.cols, t.cs, x0, y0, t.value);
    for (const char* f : {"hdr.adf", "w001001.adf", "w001001x.adf", "dblbnd.adf", "sta.adf"})
        EXPECT_TRUE(fs::exists(path + "/" + f)) << f;
    EXPECT_FALSE(fs::exists(path + "/prj.adf"));  // a window from parameters has no projection

    const GdalGrid g = gdal_read(path);
    EXPECT_EQ(g.driver, "AIG");
    ASSERT_EQ(g.nx, t.cols);
    ASSERT_EQ(g.ny, t.rows);
    EXPECT_DOUBLE_EQ(g.gt[0], x0);
    EXPECT_DOUBLE_EQ(g.gt[3], y0 + t.rows * t.cs);
    EXPECT_EQ(g.gt[1], t.cs);
    EXPECT_EQ(g.gt[5], -t.cs);
    ASSERT_TRUE(g.hasNoData);
    // The true statistics of the valid cells, in sample form, as sta.adf must hold them.
    double lo = INFINITY, hi = -INFINITY, sum = 0, n = 0;
    // The statistics take two passes, since the deviations in the second need the mean from the
    // first. Both must skip and convert cells in the same way, or ss and n would describe
    // different cells.
    for (int r = 0; r < t.rows; ++r)
        for (int c = 0; c < t.cols; ++c) {
            double v = t.value(r, c);
            // The float case narrows v before comparing with MF because the file holds 32-bit
            // cells: a double that rounds to MF is missing once stored.
            if (std::isnan(v) || (t.type == 1 && v == MI) || (t.type == 2 && static_cast<float>(v) == MF)) continue;
            // Integer cells are expected cut toward zero, so -2.9 counts as -2, and float cells
            // rounded to 32 bits. The sums use these stored values, not the doubles the case
            // function returned.
            v = t.type == 1 ? std::trunc(v) : static_cast<float>(v);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            sum += v;
            n += 1;
        }
    double ss = 0;
    for (int r = 0; r < t.rows; ++r)
        for (int c = 0; c < t.cols; ++c) {
            double v = t.value(r, c);
            if (std::isnan(v) || (t.type == 1 && v == MI) || (t.type == 2 && static_cast<float>(v) == MF)) continue;
            v = t.type == 1 ? std::trunc(v) : static_cast<float>(v);
            ss += (v - sum / n) * (v - sum / n);
        }
    const std::vector<double> sta = sta_file(path);
    // The four doubles are minimum, maximum, mean and standard deviation, in that order. This is
    // an ASSERT because the indexing below would run past a shorter vector.
    ASSERT_EQ(sta.size(), 4u);
    // With no valid cell, lo and hi are still infinite and sum / n is 0 / 0, so the all-missing
    // cases check just the number of values here.
    if (n > 0) {
        EXPECT_EQ(sta[0], lo);
        EXPECT_EQ(sta[1], hi);
        EXPECT_NEAR(sta[2], sum / n, 1e-9 * std::max(1.0, std::fabs(sum / n)));
        // The sample form divides by n - 1, which is zero for a single cell; the 1x1 grids expect
        // a deviation of 0 instead.
        EXPECT_NEAR(sta[3], n > 1 ? std::sqrt(ss / (n - 1)) : 0.0, 1e-9 * std::max(1.0, sta[3]));
        if (t.type == 1) {
            // The band type follows from the range of the cells, so an integer grid of small
            // values comes back as bytes or shorts even though it was written as 32-bit integers.
            EXPECT_EQ(g.type, int_band_type(lo, hi));
        }
    }
    if (t.type == 2) {
        EXPECT_EQ(g.type, GDT_Float32);
        EXPECT_EQ(static_cast<float>(g.noData), MF);
    }
    for (int r = 0; r < t.rows; ++r)
        for (int c = 0; c < t.cols; ++c) {
            const double v = t.value(r, c);
            const bool missing = std::isnan(v) || (t.type == 1 && v == MI) || (t.type == 2 && static_cast<float>(v) == MF);
            if (missing) {
                ASSERT_TRUE(g.missing(r, c)) << r << "," << c;
            } else {
                const double want = t.type == 1 ? std::trunc(v) : static_cast<float>(v);
                ASSERT_EQ(g.at(r, c), want) << r << "," << c;
                // The comparison above treats -0.0 and 0.0 as equal, so the sign bit needs its own
                // check. float_1x1 is a single -0.0 cell for this reason.
                ASSERT_EQ(std::signbit(g.at(r, c)), std::signbit(want)) << r << "," << c;  // -0 stays -0
            }
        }
    // The library reads back the same cells.
    int type = 0;
    double cs = 0;
    // Row reads fill one row of the access window. The buffers below are sized by the grid, so the
    // window must still be the grid's own, with t.cols columns.
    const int h = CellLayerOpen(path.c_str(), 1, 1, &type, &cs);
    ASSERT_GE(h, 0);
    EXPECT_EQ(type, t.type);
    std::vector<float> rf(t.cols);
    std::vector<int> ri(t.cols);
    // Samples the rows of large grids to keep the test quick: 5000 rows give a step of 135, while
    // 17 rows give 17 / 37 = 0, raised to 1 so that the loop moves on and reads each row.
    for (int r = 0; r < t.rows; r += std::max(1, t.rows / 37)) {
        ASSERT_EQ(t.type == 1 ? GetWindowRowInt(h, r, ri.data()) : GetWindowRowFloat(h, r, rf.data()), 1);
        for (int c = 0; c < t.cols; ++c) {
            // Both missing markers become NaN, so one comparison with GDAL's reading serves
            // integer and float grids. Floats widen to double exactly, which allows ASSERT_EQ.
            const double got = t.type == 1 ? (ri[c] == MI ? NAN : static_cast<double>(ri[c]))
                                           : (rf[c] == MF ? NAN : static_cast<double>(rf[c]));
            if (g.missing(r, c))
                ASSERT_TRUE(std::isnan(got)) << r << "," << c;
            else
                ASSERT_EQ(got, g.at(r, c)) << std::setprecision(17) << r << "," << c;
        }
    }
    CellLyrClose(h);
}

// Repeatable noise in [0, 1): the same cell has the same value on each call, which the tests need
// because they call the cell function again to get the expected value. Unsigned arithmetic wraps
// by definition, and the largest x, 2^32 - 1, still divides to below 1. Swapping the arguments
// gives a second pattern, so holes and values do not follow each other off the diagonal.
double hash01(int r, int c) {
    std::uint32_t x = static_cast<std::uint32_t>(r) * 73856093u ^ static_cast<std::uint32_t>(c) * 19349663u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return x / 4294967296.0;
}

// Floats at the edges of the format: the largest, the neighbour of -FLT_MAX, the smallest normal,
// three subnormals that a flush to zero would lose, both zeros, and a fraction with no exact
// binary form. The case below indexes this array with k < 9, so a change in its length must change
// that bound and the modulus too.
const float kFloatSpecials[] = {FLT_MAX, -3.4028232e38f, FLT_MIN, 1e-45f, 1e-40f, -1e-42f, -0.0f, 0.0f, 1.0f / 3};

INSTANTIATE_TEST_SUITE_P(
    Esri, RoundTripTest,
    ::testing::Values(
        RoundTrip{"int_1x1", 1, 1, 1, 30, [](int, int) { return 42.0; }},
        RoundTrip{"float_1x1", 2, 1, 1, 30, [](int, int) { return -0.0; }},
        RoundTrip{"int_17x300_extremes", 1, 17, 300, 2.5,
                  [](int r, int c) {
                      // 300 is a multiple of 6, so k is simply c % 6 and each column keeps one
                      // kind of value in every row. k = 1 gives -2147483646 and k = 3 gives
                      // -2147483647; a value equal to MI is expected as missing. Cell (0, 4) takes
                      // the last branch: -8 * 1000 + 4 = -7996.
                      const int k = (r * 300 + c) % 6;
                      return k == 0 ? static_cast<double>(INT_MAX) : k == 1 ? -2147483646.0 : k == 2 ? NAN
                             : k == 3 ? static_cast<double>(INT_MIN + 1) : (r - 8) * 1000.0 + c;
                  }},
        RoundTrip{"float_17x300_extremes", 2, 17, 300, 2.5,
                  [](int r, int c) {
                      // 300 % 11 is 3, so the pattern moves by three columns from row to row: cell
                      // (0, 0) has k = 0 and cell (1, 0) has k = 3, the subnormal 1e-45. k = 9 is
                      // missing and k = 10 a large negative number that changes with the row.
                      const int k = (r * 300 + c) % 11;
                      return k < 9 ? static_cast<double>(kFloatSpecials[k]) : k == 9 ? NAN : -1e30 * (r + 1);
                  }},
        RoundTrip{"int_366x556_bytes_with_holes", 1, 366, 556, 7569.261227256191,
                  [](int r, int c) { return hash01(r, c) < 0.2 ? NAN : std::floor(hash01(c, r) * 250); }},
        RoundTrip{"int_366x556_shorts", 1, 366, 556, 10,
                  [](int r, int c) { return (r < 100 && c < 300) ? 7.0 : std::floor(hash01(r, c) * 60000) - 30000; }},
        RoundTrip{"float_366x556", 2, 366, 556, 0.001,
                  [](int r, int c) { return hash01(r, c) < 0.05 ? NAN : hash01(c, r) * 2 - 1; }},
        RoundTrip{"int_5000x3000_edges", 1, 5000, 3000, 25,
                  [](int r, int c) { return (r / 16 + c / 256) % 5 == 0 ? NAN : (r * 7919.0 + c * 104729.0) - 3e8; }},
        RoundTrip{"float_5000x3000_edges", 2, 5000, 3000, 25,
                  [](int r, int c) { return (r / 16 + c / 256) % 5 == 0 ? NAN : r * 0.5 - c * 0.25; }},
        // Tiles without a valid cell between tiles with some, and after the last.
        RoundTrip{"int_missing_tiles", 1, 100, 1000, 5,
                  [](int r, int c) { return (r == 40 && c == 700) || (r == 3 && c == 2) ? r * 10.0 + c : NAN; }},
        RoundTrip{"float_missing_tiles", 2, 100, 1000, 5,
                  [](int r, int c) { return (r == 40 && c == 700) || (r == 3 && c == 2) ? r * 0.5 + c : NAN; }},
        RoundTrip{"int_all_missing", 1, 40, 600, 5, [](int, int) { return NAN; }},
        RoundTrip{"float_all_missing", 2, 40, 600, 5, [](int, int) { return NAN; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A layer over an absurd window must not fill the disk: empty tiles are not written,
// and a grid whose index alone would pass 1 GiB is refused at once.
TEST_F(GridioTest, AbsurdWindowsCostKilobytesOrAreRefused) {
    FileSizeLimit limit(8 << 20);  // a runaway writer fails instead of filling the disk
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        const std::string path = tmp + "/huge" + std::to_string(type);
        double box[4] = {0, 0, 1e4, 1e7};  // 10^7 rows of 10^4 cells
        ASSERT_EQ(AccessWindowSet(box, 1, box), 1);
        const int h = CellLayerCreate(path.c_str(), 2, 1, type, 1, box);
        ASSERT_GE(h, 0);
        std::vector<int> ri(10000, 5);
        std::vector<float> rf(10000, 5.5f);
        // This is the one row written, out of 10^7. Written in full, the grid would take 10^11
        // cells, or 400 GB at four bytes each.
        ASSERT_EQ(PutWindowRow(h, 1000, type == 1 ? static_cast<const void*>(ri.data()) : rf.data()), 1);
        ASSERT_EQ(CellLyrClose(h), 1);
        // One band of tiles holds cells; the index stops after it.
        EXPECT_LT(folder_bytes(path), (type == 1 ? 1u : 3u) * 1024 * 1024 / 2);
        GDALAllRegister();
        GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr);
        EXPECT_EQ(GDALGetRasterXSize(ds), 10000);
        EXPECT_EQ(GDALGetRasterYSize(ds), 10000000);
        std::vector<double> row(10000);
        GDALRasterBandH b = GDALGetRasterBand(ds, 1);
        int has = 0;
        const double nd = GDALGetRasterNoDataValue(b, &has);
        // Row 999 lies just before the written row, row 1000 is the written one, and row 9999999
        // is the last, far past the end of the index. Unwritten rows must still read as nodata,
        // not as an error or zeros.
        for (int r : {999, 1000, 9999999}) {
            ASSERT_EQ(GDALRasterIO(b, GF_Read, 0, r, 10000, 1, row.data(), 10000, 1, GDT_Float64, 0, 0), CE_None);
            for (double v : row) ASSERT_EQ(v, r == 1000 ? (type == 1 ? 5.0 : 5.5) : nd) << r;
        }
        // The dataset is closed before the delete so that GDAL holds none of the grid's files open
        // when the folder goes.
        GDALClose(ds);
        EXPECT_EQ(CellLyrDelete(path.c_str()), 1);
    }
    // 10^7 x 10^7 cells: the index of 2.4 * 10^9 tiles is refused before anything is made.
    double big[4] = {0, 0, 1e7, 1e7};
    // A refusal must come as a negative handle and leave no folder behind, not even an empty one.
    EXPECT_LT(CellLayerCreate((tmp + "/absurd").c_str(), 2, 1, 2, 1, big), 0);
    EXPECT_FALSE(fs::exists(tmp + "/absurd"));
}

// Compares what the two definitions mean, not their text, since ESRI and OGC WKT spell the same
// system differently. WKT that does not parse gives a null handle and so false; destroying a null
// handle does nothing.
bool same_srs(const std::string& a, const std::string& b) {
    OGRSpatialReferenceH sa = OSRNewSpatialReference(a.c_str()), sb = OSRNewSpatialReference(b.c_str());
    const bool same = sa && sb && OSRIsSame(sa, sb);
    OSRDestroySpatialReference(sa);
    OSRDestroySpatialReference(sb);
    return same;
}

// A UTM GeoTIFF of 30 x 20 float cells, the lower half missing as nodata -9999.
std::string make_geotiff(const std::string& file) {
    GDALAllRegister();
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), file.c_str(), 30, 20, 1, GDT_Float32, nullptr);
    // The origin is the upper left corner and the cell height is negative, so rows run from north
    // to south. The raster covers x from 500000 to 500300 and y from 4100000 to 4100200.
    double gt[6] = {500000, 10, 0, 4100200, 0, -10};
    GDALSetGeoTransform(ds, gt);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 32634);
    char* wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    GDALSetProjection(ds, wkt);
    // The text is copied before CPLFree releases GDAL's buffer; the caller compares projections
    // with this copy.
    const std::string out = wkt;
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    GDALRasterBandH b = GDALGetRasterBand(ds, 1);
    GDALSetRasterNoDataValue(b, -9999);
    std::vector<float> cells(600);
    // From cell 300 on, the first cell of row 10, the odd cells are nodata and the even ones keep
    // their value. Cell 450 holds 450 * 0.25 - 20 = 92.5 and cell 451 is missing. Quarters are
    // exact in 32-bit floats, so tests can compare with equality.
    for (int i = 0; i < 600; ++i) cells[i] = i >= 300 && i % 2 ? -9999.f : i * 0.25f - 20;
    EXPECT_EQ(GDALRasterIO(b, GF_Write, 0, 0, 30, 20, cells.data(), 30, 20, GDT_Float32, 0, 0), CE_None);
    // Closing writes the cached blocks to disk; until then the file may be incomplete for another
    // reader.
    GDALClose(ds);
    return out;
}

TEST_F(GridioTest, AGridWrittenThroughAGridsWindowTakesItsProjection) {
    const std::string wind = copy_data("wind");
    // A new layer gets its projection from the grid the window was taken from, so this call
    // decides what prj.adf will hold.
    window_of_grid(wind);
    double box[4];
    ASSERT_EQ(WindowBox(box), 1);
    // The cell size is worked out from the window's width, so the new grid has the same layout as
    // the source without a size written into the test.
    const double windCell = (box[2] - box[0]) / WindowCols();
    const int h = CellLayerCreate((tmp + "/through").c_str(), 2, 1, 2, windCell, box);
    ASSERT_GE(h, 0);
    ASSERT_EQ(CellLyrClose(h), 1);
    // From an ESRI grid the projection file is carried over byte for byte. The GeoTIFF further
    // down has no such file, so there the systems are compared by meaning.
    EXPECT_EQ(file_bytes(tmp + "/through").at("prj.adf"), file_bytes(wind).at("prj.adf"));
    const GdalGrid a = gdal_read(wind), b = gdal_read(tmp + "/through");
    ASSERT_FALSE(a.wkt.empty());
    EXPECT_TRUE(same_srs(a.wkt, b.wkt)) << a.wkt << "\n" << b.wkt;

    // From another raster: ESRI WKT of GDAL's spatial reference.
    const std::string wkt = make_geotiff(tmp + "/utm.tif");
    window_of_grid(tmp + "/utm.tif");
    ASSERT_EQ(WindowBox(box), 1);
    const int h2 = CellLayerCreate((tmp + "/fromtif").c_str(), 2, 1, 1, 10, box);
    ASSERT_GE(h2, 0);
    ASSERT_EQ(CellLyrClose(h2), 1);
    ASSERT_TRUE(fs::exists(tmp + "/fromtif/prj.adf"));
    EXPECT_TRUE(same_srs(gdal_read(tmp + "/fromtif").wkt, wkt));

    // A window from parameters, even after a grid was described, has none.
    double cs, b2[4], st[4];
    int size[2], t, nc, rl;
    // Describing a grid reads its projection too; this checks that it does not become the
    // projection of the next window.
    ASSERT_EQ(DescribeGridDbl(wind.c_str(), &cs, size, b2, st, &t, &nc, &rl), 1);
    set_window(0, 0, 100, 100, 10);
    const int h3 = CellLayerCreate((tmp + "/plain").c_str(), 2, 1, 1, 10, box);
    ASSERT_GE(h3, 0);
    ASSERT_EQ(CellLyrClose(h3), 1);
    EXPECT_FALSE(fs::exists(tmp + "/plain/prj.adf"));
    EXPECT_TRUE(gdal_read(tmp + "/plain").wkt.empty());
}

TEST_F(GridioTest, StatisticsComeFromStaWhenSoundAndAreComputedOtherwise) {
    const std::string ndvi = copy_data("ndvi");
    double st[4];
    ASSERT_EQ(StaGetDbl(ndvi.c_str(), st), 1);
    // Equality to the last bit shows that the values come straight from sta.adf; a fresh
    // computation could differ in the last digits.
    EXPECT_EQ(std::vector<double>(st, st + 4), sta_file(ndvi));
    // An unsound sta.adf (minimum above maximum, a NaN mean): computed, sample form.
    // (GDAL opens no ESRI grid without a sta.adf of 32 bytes.)
    const GdalGrid g = gdal_read(ndvi);
    double sum = 0, n = 0;
    for (double v : g.cells)
        if (!std::isnan(v)) sum += v, n += 1;
    double ss = 0;
    for (double v : g.cells)
        if (!std::isnan(v)) ss += (v - sum / n) * (v - sum / n);
    const auto sta = file_bytes(ndvi).at("sta.adf");
    std::string bad = sta;
    // The first two doubles are minimum and maximum, eight bytes each, so swapping the two blocks
    // puts the minimum above the maximum.
    std::swap_ranges(bad.begin(), bad.begin() + 8, bad.begin() + 8);
    std::string nan = sta;
    // Bytes 16 to 23 are the third double, the mean. With each bit set it is a NaN in either byte
    // order.
    for (int i = 16; i < 24; ++i) nan[i] = static_cast<char>(0xFF);
    for (const std::string& content : {bad, nan}) {
        // The unnamed stream is destroyed at the end of this statement, which closes the file, so
        // the next call reads the new bytes.
        std::ofstream(ndvi + "/sta.adf", std::ios::binary) << content;
        ASSERT_EQ(StaGetDbl(ndvi.c_str(), st), 1);
        EXPECT_NEAR(st[2], sum / n, 1e-12);
        EXPECT_NEAR(st[3], std::sqrt(ss / (n - 1)), 1e-12);
    }
}

// The grid.tif folders earlier versions wrote: read, described, copied as ESRI grids,
// and replaced by an ESRI grid when written to.
TEST_F(GridioTest, OldGridTifFoldersReadCopyAndTurnIntoEsriGridsWhenWritten) {
    const std::string old = tmp + "/old";
    fs::create_directory(old);
    GDALAllRegister();
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), (old + "/grid.tif").c_str(), 5, 4, 1, GDT_Int32, nullptr);
    // With 4 rows of 10 below y = 2040 and 5 columns right of x = 1000, the grid covers (1000,
    // 2000) to (1050, 2040), the same box as the window set for the update further down.
    double gt[6] = {1000, 10, 0, 2040, 0, -10};
    GDALSetGeoTransform(ds, gt);
    GDALSetRasterNoDataValue(GDALGetRasterBand(ds, 1), MI);
    std::vector<int> cells(20);
    // Cell 7, row 1 and column 2, is missing. The others run from -50 at cell 0 to 19 * 11 - 50 =
    // 159 at cell 19, which are the minimum and maximum checked below.
    for (int i = 0; i < 20; ++i) cells[i] = i == 7 ? MI : i * 11 - 50;
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, 5, 4, cells.data(), 5, 4, GDT_Int32, 0, 0), CE_None);
    GDALClose(ds);

    ASSERT_EQ(GridExists(old.c_str()), 1);
    double cs, box[4], st[4];
    int size[2], t, nc, rl;
    ASSERT_EQ(DescribeGridDbl(old.c_str(), &cs, size, box, st, &t, &nc, &rl), 1);
    EXPECT_EQ(size[0], 4);
    EXPECT_EQ(size[1], 5);
    EXPECT_EQ(t, 1);
    EXPECT_EQ(st[0], -50);
    EXPECT_EQ(st[1], 159);
    ASSERT_EQ(GridCopy(old.c_str(), (tmp + "/copy").c_str()), 1);
    const GdalGrid c = gdal_read(tmp + "/copy");
    EXPECT_EQ(c.driver, "AIG");
    for (int i = 0; i < 20; ++i) {
        if (i == 7)
            EXPECT_TRUE(c.missing(i / 5, i % 5));
        else
            EXPECT_EQ(c.at(i / 5, i % 5), i * 11 - 50) << i;
    }
    // A whole-grid write (delete, then create, as the service does) leaves an ESRI grid.
    const std::string old2 = tmp + "/old2";
    fs::create_directory(old2);
    fs::copy_file(old + "/grid.tif", old2 + "/grid.tif");
    // The folder is deleted first so that the new grid does not share it with grid.tif; the check
    // after the write makes sure the old file is gone.
    ASSERT_EQ(CellLyrDelete(old2.c_str()), 1);
    write_grid(old2, 1, 4, 5, 10, 1000, 2000, [](int r, int c) { return r * 5.0 + c; });
    EXPECT_FALSE(fs::exists(old2 + "/grid.tif"));
    EXPECT_EQ(gdal_read(old2).driver, "AIG");
    EXPECT_EQ(gdal_read(old2).at(3, 4), 19);
    // An update rewrites it as an ESRI grid; the other cells stay.
    set_window(1000, 2000, 1050, 2040, 10);
    const int h = CellLayerOpen(old.c_str(), 2, 1, &t, &cs);
    ASSERT_GE(h, 0);
    const int row[5] = {1, 2, 3, MI, 5};
    ASSERT_EQ(PutWindowRow(h, 2, row), 1);
    // The replacement happens at the close, so the files are examined only after it.
    ASSERT_EQ(CellLyrClose(h), 1);
    EXPECT_FALSE(fs::exists(old + "/grid.tif"));
    const GdalGrid u = gdal_read(old);
    EXPECT_EQ(u.driver, "AIG");
    for (int i = 0; i < 20; ++i) {
        const int r = i / 5, col = i % 5;
        // Row 2 must hold the new values, the rest the old ones. Cell 12 is row 2, column 2 and
        // becomes 3; cell 13 was written as MI and becomes missing; cell 7 was missing before and
        // stays so.
        const double want = r == 2 ? (col == 3 ? NAN : row[col]) : (i == 7 ? NAN : i * 11 - 50);
        if (std::isnan(want))
            EXPECT_TRUE(u.missing(r, col)) << i;
        else
            EXPECT_EQ(u.at(r, col), want) << i;
    }
}

// A single raster file is a grid to read, describe, take a window from and copy, but
// never one to write: the file stays as it was.
TEST_F(GridioTest, APlainGeoTiffIsReadAndCopiedButNeverWritten) {
    const std::string tif = tmp + "/plain.tif";
    make_geotiff(tif);
    std::ifstream in0(tif, std::ios::binary);
    // Keeps each byte of the file, so that the comparison after the refused calls would also catch
    // a change in the header or tags.
    const std::string before((std::istreambuf_iterator<char>(in0)), {});
    ASSERT_EQ(GridExists(tif.c_str()), 1);
    window_of_grid(tif);
    EXPECT_EQ(WindowRows(), 20);
    EXPECT_EQ(WindowCols(), 30);
    int type = 0;
    double cs = 0;
    const int h = CellLayerOpen(tif.c_str(), 1, 1, &type, &cs);
    ASSERT_GE(h, 0);
    EXPECT_EQ(type, 2);
    float row[30];
    ASSERT_EQ(GetWindowRowFloat(h, 15, row), 1);
    // Row 15 starts at cell 15 * 30 = 450, so its first value is 92.5 and its second, cell 451, is
    // nodata.
    EXPECT_EQ(row[0], 450 * 0.25f - 20);
    EXPECT_EQ(row[1], MF);  // the file's nodata reads as missing
    // The layer was opened for reading, so the put must fail; the open for update, the create, the
    // delete and the rename below must each fail as well.
    EXPECT_LT(PutWindowRow(h, 0, row), 0);
    CellLyrClose(h);
    EXPECT_LT(CellLayerOpen(tif.c_str(), 2, 1, &type, &cs), 0);
    double box[4] = {500000, 4100000, 500300, 4100200};
    EXPECT_LT(CellLayerCreate(tif.c_str(), 2, 1, 2, 10, box), 0);
    EXPECT_LT(CellLyrDelete(tif.c_str()), 0);
    EXPECT_LT(GridDelete(tif.c_str()), 0);
    EXPECT_LT(GridRename(tif.c_str(), (tmp + "/moved.tif").c_str()), 0);
    std::ifstream in1(tif, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in1)), {}), before);
    // The copy is an ESRI grid with the same cells and projection.
    ASSERT_EQ(GridCopy(tif.c_str(), (tmp + "/esri").c_str()), 1);
    const GdalGrid a = gdal_read(tif), b = gdal_read(tmp + "/esri");
    EXPECT_EQ(b.driver, "AIG");
    EXPECT_TRUE(same_srs(a.wkt, b.wkt));
    ASSERT_EQ(a.cells.size(), b.cells.size());
    for (std::size_t i = 0; i < a.cells.size(); ++i) {
        if (std::isnan(a.cells[i]))
            EXPECT_TRUE(std::isnan(b.cells[i])) << i;
        else
            EXPECT_EQ(a.cells[i], b.cells[i]) << i;
    }
    double st[4];
    ASSERT_EQ(StaGetDbl(tif.c_str(), st), 1);
    // The GeoTIFF has no sta.adf, so its statistics are worked out from the cells, as were those
    // in the copy. The small tolerance allows for rounding.
    const std::vector<double> copied = sta_file(tmp + "/esri");  // computed alike
    ASSERT_EQ(copied.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(copied[i], st[i], 1e-12 * std::max(1.0, std::fabs(st[i]))) << i;
}

// Layers opened for update on the vendor's grids: cells written reach the files when
// the layer closes, everything else stays, and the projection is kept.
TEST_F(GridioTest, VendorGridsUpdateInPlace) {
    for (const char* name : {"wind", "ndvi"}) {
        SCOPED_TRACE(name);
        const std::string path = copy_data(name);
        const GdalGrid before = gdal_read(path);
        const std::string prj = file_bytes(path).at("prj.adf");
        window_of_grid(path);
        int type = 0;
        double cs = 0;
        const int h = CellLayerOpen(path.c_str(), 2, 1, &type, &cs);
        ASSERT_GE(h, 0);
        const int cols = WindowCols();
        std::vector<int> ri(cols);
        std::vector<float> rf(cols);
        for (int r = 5; r < 25; ++r) {
            for (int c = 0; c < cols; ++c) {
                // Columns 0, 9, 18 and so on become missing. The other values lie between 0 and
                // 199 for integers, or from -0.5 to about -0.301 for floats. Only the buffer that
                // fits the grid's type is passed on.
                ri[c] = c % 9 == 0 ? MI : (r * 3 + c) % 200;
                rf[c] = c % 9 == 0 ? MF : static_cast<float>((r * 3 + c) % 200) / 1000.0f - 0.5f;
            }
            ASSERT_EQ(PutWindowRow(h, r, type == 1 ? static_cast<const void*>(ri.data()) : rf.data()), 1);
        }
        // A single integer cell outside rows 5 to 24. It goes into both grids, so the float grid
        // must convert it to 77.0.
        ASSERT_EQ(PutWindowCellInt(h, 30, 3, 77), 1);
        ASSERT_EQ(CellLyrClose(h), 1);
        const GdalGrid after = gdal_read(path);
        EXPECT_EQ(after.driver, "AIG");
        ASSERT_EQ(after.nx, before.nx);
        ASSERT_EQ(after.ny, before.ny);
        for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(after.gt[i], before.gt[i]);
        EXPECT_EQ(file_bytes(path).at("prj.adf"), prj);
        double lo = INFINITY, hi = -INFINITY;
        for (int r = 0; r < after.ny; ++r)
            for (int c = 0; c < after.nx; ++c) {
                // Starts from the value before the update and replaces it where the test wrote.
                // The float formula is the same 32-bit expression as in the write, so the results
                // can be compared exactly.
                double want = before.at(r, c);
                if (r >= 5 && r < 25)
                    want = c % 9 == 0 ? NAN : type == 1 ? (r * 3 + c) % 200 : static_cast<float>((r * 3 + c) % 200) / 1000.0f - 0.5f;
                if (r == 30 && c == 3) want = 77;
                if (std::isnan(want)) {
                    ASSERT_TRUE(after.missing(r, c)) << r << "," << c;
                } else {
                    ASSERT_EQ(after.at(r, c), want) << r << "," << c;
                    lo = std::min(lo, want);
                    hi = std::max(hi, want);
                }
            }
        const std::vector<double> sta = sta_file(path);
        // The minimum and maximum must cover the whole updated grid, old and new cells together,
        // not the old statistics or those of the written rows alone.
        EXPECT_EQ(sta[0], lo);
        EXPECT_EQ(sta[1], hi);
        // No folder is left beside the grid.
        for (const auto& e : fs::directory_iterator(tmp))
            EXPECT_EQ(e.path().filename().string().find(std::string(name) + "."), std::string::npos) << e.path();
    }
}

// One update layer per grid at a time: each writes the whole grid when it closes.
TEST_F(GridioTest, ASecondUpdateLayerOnAGridIsRefused) {
    const std::string ndvi = copy_data("ndvi");
    window_of_grid(ndvi);
    int type = 0;
    double cs = 0;
    const int a = CellLayerOpen(ndvi.c_str(), 2, 1, &type, &cs);
    ASSERT_GE(a, 0);
    EXPECT_LT(CellLayerOpen(ndvi.c_str(), 2, 1, &type, &cs), 0);
    // Readers are not held back by the open update layer; just a second writer is.
    const int reader = CellLayerOpen(ndvi.c_str(), 1, 1, &type, &cs);
    EXPECT_GE(reader, 0);
    CellLyrClose(reader);
    ASSERT_EQ(PutWindowCellFloat(a, 0, 0, 0.5f), 1);
    // The close stores the grid and gives up the claim on it, so the next open for update succeeds
    // and reads the cell written here.
    ASSERT_EQ(CellLyrClose(a), 1);
    const int b = CellLayerOpen(ndvi.c_str(), 2, 1, &type, &cs);
    ASSERT_GE(b, 0);
    float cell = 0;
    ASSERT_EQ(GetWindowCellFloat(b, 0, 0, &cell), 1);
    EXPECT_EQ(cell, 0.5f);
    EXPECT_EQ(CellLyrClose(b), 1);
}

// The whole grid is written beside and swapped in: when that write fails (a file size
// limit stands in for a full disk), the close says so and the old grid is untouched.
TEST_F(GridioTest, AFailedUpdateLeavesTheOldGrid) {
    const std::string wind = copy_data("wind");
    // The content of each file by name; the comparison after the failed close also notices a file
    // added or removed.
    const auto before = file_bytes(wind);
    window_of_grid(wind);
    int type = 0;
    double cs = 0;
    const int h = CellLayerOpen(wind.c_str(), 2, 1, &type, &cs);
    ASSERT_GE(h, 0);
    std::vector<int> row(WindowCols());
    for (int r = 0; r < WindowRows(); ++r) {  // values 32-bit tiles hold: the grid grows
        // Neighbouring cells differ by 100000, so the row cannot be packed into bytes or shorts.
        // With 556 columns the largest value is about 55.5 million, well inside an int.
        for (int c = 0; c < WindowCols(); ++c) row[c] = 100000 * c + r;
        ASSERT_EQ(PutWindowRow(h, r, row.data()), 1);
    }
    int closed = 1;
    {
        // The limit covers just the close, so the puts above succeed and the failure falls in the
        // final write. 366 x 556 cells at four bytes are 813984 bytes, far above the 204800
        // allowed.
        FileSizeLimit limit(200 * 1024);
        closed = CellLyrClose(h);
    }
    EXPECT_LT(closed, 0);
    EXPECT_TRUE(file_bytes(wind) == before) << "the old grid changed";
    // The half-written folder must be cleaned up as well, so wind is the one entry left.
    for (const auto& e : fs::directory_iterator(tmp)) EXPECT_EQ(e.path().filename(), "wind") << e.path();
}

// One way to damage a grid: change edits the bytes of the named file in the grid's folder, in
// memory, before they are written back.
struct Corruption {
    const char* name;
    const char* file;
    std::function<void(std::string&)> change;
};
void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }

class CorruptGridTest : public GridioTest, public ::testing::WithParamInterface<Corruption> {};

// Reads every row through a read layer and through an update layer; true when all of
// it succeeded.
bool read_all(const std::string& path, int mode) {
    // The window must be set beforehand, because it gives the row length and the number of rows. A
    // refused open and a failed row both count as false, since damage may show at either point.
    // The layer is closed in both modes, and reading stops at the first bad row.
    int type = 0;
    double cs = 0;
    const int h = CellLayerOpen(path.c_str(), mode, 1, &type, &cs);
    if (h < 0) return false;
    std::vector<float> row(WindowCols());
    bool ok = true;
    for (int r = 0; r < WindowRows() && ok; ++r) ok = GetWindowRowFloat(h, r, row.data()) == 1;
    CellLyrClose(h);
    return ok;
}

TEST_P(CorruptGridTest, ReadsAsAnErrorNeverACrash) {
    for (const char* name : {"wind", "ndvi"}) {
        SCOPED_TRACE(name);
        const std::string path = copy_data(name);
        // The window is taken from the intact grid, so the damage can show up only in the layer
        // calls being tested.
        window_of_grid(path);
        // Proves that the undamaged copy reads well, so a later false comes from the damage and
        // not from the setup.
        ASSERT_TRUE(read_all(path, 1));
        const std::string file = path + "/" + GetParam().file;
        std::string bytes = file_bytes(path).at(GetParam().file);
        GetParam().change(bytes);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_FALSE(read_all(path, 1));
        EXPECT_FALSE(read_all(path, 2));
    }
}

// Writes v with its highest byte first, the order the ESRI files use: 0x00FFFFFF becomes 00 FF FF
// FF. The string must already have four bytes from at on; it is not extended.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// In the index file byte 100, after the header, starts the first tile's entry: four bytes for its
// place, then four for its size. Cutting the file to 104 bytes leaves half an entry, put32 at 100
// moves the tile out of the file, and put32 at 104 makes it longer than the file.
INSTANTIATE_TEST_SUITE_P(
    Esri, CorruptGridTest,
    ::testing::Values(Corruption{"tiles_cut_short", "w001001.adf", [](std::string& b) { b.resize(b.size() / 3); }},
                      Corruption{"tiles_header_only", "w001001.adf", [](std::string& b) { b.resize(100); }},
                      Corruption{"index_cut_short", "w001001x.adf", [](std::string& b) { b.resize(104); }},
                      Corruption{"index_points_past_the_end", "w001001x.adf",
                                 [](std::string& b) { put32(b, 100, 0x7FFFFFF0u); }},
                      Corruption{"tile_larger_than_the_file", "w001001x.adf",
                                 [](std::string& b) { put32(b, 104, 0x00FFFFFFu); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A grid written through a window finer or coarser than its source holds, in each
// cell, the source cell under that cell's centre.
TEST_F(GridioTest, GridsWrittenThroughFinerAndCoarserWindowsResampleTheSource) {
    const std::string src = tmp + "/src";
    // The source covers (1000, 2000) to (1400, 2300). Each value tells its place, r * 100 + c with
    // c below 40, so a cell taken from the wrong row or column shows up.
    write_grid(src, 1, 30, 40, 10, 1000, 2000, [](int r, int c) { return (r + c) % 7 == 0 ? NAN : r * 100.0 + c; });
    const GdalGrid s = gdal_read(src);
    // 25 divides both sides of the box evenly, into 12 rows and 16 columns, while 3 divides 300
    // but not 400, so the window's right edge cannot fall on the source's.
    for (double cs : {3.0, 25.0}) {
        SCOPED_TRACE(cs);
        double box[4] = {1000, 2000, 1400, 2300};
        ASSERT_EQ(AccessWindowSet(box, cs, box), 1);
        const int rows = WindowRows(), cols = WindowCols();
        int type = 0;
        double lcs = 0;
        const int in = CellLayerOpen(src.c_str(), 1, 1, &type, &lcs);
        const std::string out = tmp + "/out" + std::to_string(static_cast<int>(cs));
        const int o = CellLayerCreate(out.c_str(), 2, 1, 1, cs, box);
        ASSERT_GE(in, 0);
        ASSERT_GE(o, 0);
        std::vector<int> row(cols);
        for (int r = 0; r < rows; ++r) {
            ASSERT_EQ(GetWindowRowInt(in, r, row.data()), 1);
            ASSERT_EQ(PutWindowRow(o, r, row.data()), 1);
        }
        CellLyrClose(in);
        ASSERT_EQ(CellLyrClose(o), 1);
        const GdalGrid g = gdal_read(out);
        ASSERT_EQ(g.nx, cols);
        ASSERT_EQ(g.ny, rows);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                // The centre of the output cell picks the source cell. With cs = 25, cell (0, 1)
                // has its centre at x = 1037.5, y = 2287.5, which is source column 3 and row 1,
                // value 103.
                const double x = box[0] + (c + 0.5) * cs, y = box[3] - (r + 0.5) * cs;
                const int sc = static_cast<int>(std::floor((x - 1000) / 10)), sr = static_cast<int>(std::floor((2300 - y) / 10));
                // A centre past the source's right or lower edge has no source cell and must read
                // as missing. With cs = 3, a 134th column would have its centre at 1000 + 133.5 *
                // 3 = 1400.5, which is column 40 of a source that ends at 39.
                const double want = sc < 40 && sr < 30 ? s.at(sr, sc) : NAN;
                if (std::isnan(want))
                    ASSERT_TRUE(g.missing(r, c)) << r << "," << c;
                else
                    ASSERT_EQ(g.at(r, c), want) << r << "," << c;
            }
    }
}

}  // namespace

namespace {

// The same cells give the same files whatever the order the rows came in, whether rows
// were written again after their tiles went to disk, and whatever the thread count.
TEST_F(GridioTest, SameCellsGiveTheSameFilesInAnyOrderAndThreadCount) {
    const int rows = 300, cols = 700;
    // About one cell in 23 is missing, spread over the tiles. Cell (1, 2), read back in one of the
    // cases, is valid: 31 + 34 = 65 leaves 19.
    auto value = [](int r, int c) { return (r * 31 + c * 17) % 23 == 0 ? MF : (r - 150) * 0.37f + c * 1e-3f; };
    double box[4] = {0, 0, cols * 2.0, rows * 2.0};
    struct Way {
        const char* name;
        const char* threads;
        std::function<void(int h)> write;
    };
    // Returns the row by value. The temporary lives until the end of the PutWindowRow call that
    // uses its data(), which is long enough.
    auto row_of = [&](int r) {
        std::vector<float> v(cols);
        for (int c = 0; c < cols; ++c) v[c] = value(r, c);
        return v;
    };
    const std::vector<Way> ways = {
        {"in_order", "4", [&](int h) { for (int r = 0; r < rows; ++r) ASSERT_EQ(PutWindowRow(h, r, row_of(r).data()), 1); }},
        {"one_thread", "1", [&](int h) { for (int r = 0; r < rows; ++r) ASSERT_EQ(PutWindowRow(h, r, row_of(r).data()), 1); }},
        {"reversed", "3", [&](int h) { for (int r = rows - 1; r >= 0; --r) ASSERT_EQ(PutWindowRow(h, r, row_of(r).data()), 1); }},
        // Early rows again after later ones completed their tiles, and a cell read back.
        {"rewritten", "4", [&](int h) {
             for (int r = 0; r < rows; ++r) {
                 std::vector<float> junk(cols, 12345.f);
                 // Rows 7, 57, 107, 157, 207 and 257 first get junk, which must leave no trace in
                 // the files or the statistics once they are written again below.
                 ASSERT_EQ(PutWindowRow(h, r, (r % 50 == 7 ? junk : row_of(r)).data()), 1);
             }
             for (int r = 7; r < rows; r += 50) ASSERT_EQ(PutWindowRow(h, r, row_of(r).data()), 1);
             float cell = 0;
             // Reads an early row back from a layer still open for writing, after the later rows
             // have gone in; this must not disturb the cells either.
             ASSERT_EQ(GetWindowCellFloat(h, 1, 2, &cell), 1);
             EXPECT_EQ(cell, value(1, 2));
         }},
    };
    std::map<std::string, std::string> first;
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        // Set before the layer is made and removed after it is closed, so the whole write runs
        // with this thread count.
        setenv("LORV_THREADS", w.threads, 1);
        ASSERT_EQ(AccessWindowSet(box, 2, box), 1);
        const std::string path = tmp + "/" + w.name;
        const int h = CellLayerCreate(path.c_str(), 2, 1, 2, 2, box);
        ASSERT_GE(h, 0);
        // A failed ASSERT inside the lambda ends just the lambda; the failure is recorded and the
        // layer is still closed below.
        w.write(h);
        ASSERT_EQ(CellLyrClose(h), 1);
        unsetenv("LORV_THREADS");
        const auto files = file_bytes(path);
        // The first way becomes the reference, so its own comparison is trivial and the other
        // three are held against it.
        if (first.empty()) first = files;
        for (const char* f : {"w001001.adf", "w001001x.adf", "sta.adf", "hdr.adf", "dblbnd.adf"})
            EXPECT_TRUE(files.at(f) == first.at(f)) << f;
        // Equal files could still be equally wrong, so a sample of rows is also checked against
        // the cell function.
        const GdalGrid g = gdal_read(path);
        for (int r = 0; r < rows; r += 37)
            for (int c = 0; c < cols; ++c) {
                const float v = value(r, c);
                if (v == MF)
                    ASSERT_TRUE(g.missing(r, c));
                else
                    ASSERT_EQ(g.at(r, c), v) << r << "," << c;
            }
    }
}

// The library's worker threads do not come with a fork (R's parallel workers fork
// the session): a child writes grids with threads of its own instead of waiting for
// the parent's forever.
TEST_F(GridioTest, AForkedChildWritesWithWorkersOfItsOwn) {
    const int rows = 512, cols = 4096;
    double box[4] = {0, 0, cols * 1.0, rows * 1.0};
    // Reports failure by its return value instead of an assertion, because the child process can
    // pass on nothing but its exit code.
    auto write = [&](const std::string& name) {
        if (AccessWindowSet(box, 1, box) != 1) return false;
        const int h = CellLayerCreate((tmp + "/" + name).c_str(), 2, 1, 1, 1, box);
        if (h < 0) return false;
        std::vector<float> row(cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) row[c] = static_cast<float>(r * 3 + c);
            if (PutWindowRow(h, r, row.data()) != 1) return false;
        }
        return CellLyrClose(h) == 1;
    };
    setenv("LORV_THREADS", "4", 1);
    ASSERT_TRUE(write("parent"));  // the parent's workers are running now
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a child stuck waiting for workers is killed, and the test fails
        // _exit skips the exit handlers and the test's own tear-down, which belong to the parent;
        // run in the child, they could remove files the parent still has to compare. Code 3 means
        // that a library call failed, whereas a hang ends in the alarm's signal.
        _exit(write("child") ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    unsetenv("LORV_THREADS");
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Parent and child wrote the same rows, so their tile files must match byte for byte.
    EXPECT_EQ(file_bytes(tmp + "/child").at("w001001.adf"), file_bytes(tmp + "/parent").at("w001001.adf"));
}

// A grid copied while its layer is still being written holds the rows written so far,
// and the layer goes on to write the rest.
TEST_F(GridioTest, CopyingAGridBeingWrittenTakesTheRowsSoFar) {
    const int rows = 100, cols = 300;
    double box[4] = {0, 0, cols * 1.0, rows * 1.0};
    ASSERT_EQ(AccessWindowSet(box, 1, box), 1);
    const std::string path = tmp + "/growing";
    const int h = CellLayerCreate(path.c_str(), 2, 1, 1, 1, box);
    ASSERT_GE(h, 0);
    std::vector<int> row(cols);
    for (int r = 0; r < 60; ++r) {
        // With 300 columns, r * 1000 + c is different for each cell, so a shifted row or column
        // cannot go unnoticed.
        for (int c = 0; c < cols; ++c) row[c] = r * 1000 + c;
        ASSERT_EQ(PutWindowRow(h, r, row.data()), 1);
    }
    // The copy is made while h is open with 60 of its 100 rows written; it has to include rows the
    // layer may still hold in memory.
    ASSERT_EQ(GridCopy(path.c_str(), (tmp + "/snapshot").c_str()), 1);
    for (int r = 60; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) row[c] = r * 1000 + c;
        ASSERT_EQ(PutWindowRow(h, r, row.data()), 1);
    }
    ASSERT_EQ(CellLyrClose(h), 1);
    const GdalGrid snap = gdal_read(tmp + "/snapshot"), full = gdal_read(path);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; c += 7) {
            if (r < 60)
                ASSERT_EQ(snap.at(r, c), r * 1000 + c) << r;
            else
                ASSERT_TRUE(snap.missing(r, c)) << r;
            // The layer was not cut off by the copy: the grid it closes holds the rows from before
            // the copy and those from after it.
            ASSERT_EQ(full.at(r, c), r * 1000 + c) << r;
        }
}

}  // namespace
