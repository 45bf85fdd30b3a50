// Shared pieces of the grid IO library tests (see gridio_fixture.h).
#include "tests/cpp/gridio/gridio_fixture.h"

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

namespace gridio_test {

// Without LORV_SOURCE_DIR the path is the relative ./tests/data, so the tests must then be started
// from the source root.
std::string data_dir() {
    const char* s = std::getenv("LORV_SOURCE_DIR");
    return std::string(s ? s : ".") + "/tests/data";
}

// A target GDAL can't open is a non-fatal failure: the test goes on with an empty grid whose nx
// and ny are 0 and whose gt is not filled, so callers check the size before they index cells.
GdalGrid gdal_read(const std::string& target) {
    GdalGrid g;
    GDALAllRegister();
    GDALDatasetH ds = GDALOpenEx(target.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    EXPECT_NE(ds, nullptr) << target;
    if (!ds) return g;
    g.driver = GDALGetDriverShortName(GDALGetDatasetDriver(ds));
    if (const char* w = GDALGetProjectionRef(ds)) g.wkt = w;
    g.nx = GDALGetRasterXSize(ds);
    g.ny = GDALGetRasterYSize(ds);
    GDALGetGeoTransform(ds, g.gt);
    GDALRasterBandH b = GDALGetRasterBand(ds, 1);
    int has = 0;
    g.noData = GDALGetRasterNoDataValue(b, &has);
    g.hasNoData = has != 0;
    g.type = GDALGetRasterDataType(b);
    g.cells.resize(static_cast<size_t>(g.nx) * g.ny);
    EXPECT_EQ(GDALRasterIO(b, GF_Read, 0, 0, g.nx, g.ny, g.cells.data(), g.nx, g.ny, GDT_Float64, 0, 0), CE_None);
    // A float band's nodata is a float; integer bands compare exactly.
    const bool isInt = GDALDataTypeIsInteger(g.type);
    // Missing cells become NaN here so that callers need one test for them. Float bands compare
    // after narrowing because a nodata value held as a double can differ in its last digits from
    // the float stored in the cells.
    for (double& v : g.cells)
        if (g.hasNoData && (v == g.noData || (!isInt && static_cast<float>(v) == static_cast<float>(g.noData))))
            v = NAN;
    GDALClose(ds);
    return g;
}

void GridioTest::SetUp() {
    ASSERT_EQ(GridIOSetup(), 1);
    char tmpl[] = "/tmp/gridio_test_XXXXXX";
    // mkdtemp rewrites the X characters of its argument, hence a writable array and not a string
    // literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp = tmpl;
}

void GridioTest::TearDown() {
    // The library goes first: it closes layers a test left open, and they may still have cells to
    // write into the folder removed next.
    GridIOExit();
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

std::string GridioTest::copy_data(const std::string& name) {
    const std::string dst = tmp + "/" + name;
    fs::copy(data_dir() + "/" + name, dst, fs::copy_options::recursive);
    // A source tree may be read-only and the copy takes over its permissions; without owner write
    // the update and delete tests would fail on them.
    for (const auto& e : fs::recursive_directory_iterator(dst))
        fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    return dst;
}

void GridioTest::set_window(double x0, double y0, double x1, double y1, double cs) {
    double box[4] = {x0, y0, x1, y1};
    ASSERT_EQ(AccessWindowSet(box, cs, box), 1);
}

void GridioTest::window_of_grid(const std::string& path) {
    double cs, box[4], st[4];
    int size[2], t, nc, rl;
    // The size comes back as rows, then columns, and the asserts below hold the window to it, so
    // window row r is grid row r.
    ASSERT_EQ(DescribeGridDbl(path.c_str(), &cs, size, box, st, &t, &nc, &rl), 1);
    ASSERT_EQ(AccessWindowSet(box, cs, box), 1);
    ASSERT_EQ(WindowRows(), size[0]);
    ASSERT_EQ(WindowCols(), size[1]);
}

std::map<std::string, std::string> file_bytes(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

std::vector<double> sta_file(const std::string& folder) {
    std::ifstream in(folder + "/sta.adf", std::ios::binary);
    std::vector<double> out;
    unsigned char b[8];
    // Stops after 32 bytes or at the first short read; an absent file gives an empty vector, which
    // no caller's four values equal.
    while (out.size() < 4 && in.read(reinterpret_cast<char*>(b), 8)) {
        std::uint64_t v = 0;
        // The first byte ends up highest: 3F F0 and six zero bytes give 0x3FF0000000000000, which
        // is 1.0.
        for (unsigned char x : b) v = v << 8 | x;
        double d;
        std::memcpy(&d, &v, 8);
        out.push_back(d);
    }
    return out;
}

void write_grid(const std::string& path, int type, int rows, int cols, double cs, double x0, double y0,
                const CellFn& value) {
    double box[4] = {x0, y0, x0 + cols * cs, y0 + rows * cs};
    ASSERT_EQ(AccessWindowSet(box, cs, box), 1);
    const int h = CellLayerCreate(path.c_str(), 2, 1, type, cs, box);
    ASSERT_GE(h, 0);
    std::vector<int> ri(cols);
    std::vector<float> rf(cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double v = value(r, c);
            // The cast drops the fraction towards zero, so -29.75 is written as -29 to an integer
            // grid.
            ri[c] = std::isnan(v) ? MI : static_cast<int>(v);
            rf[c] = std::isnan(v) ? MF : static_cast<float>(v);
        }
        ASSERT_EQ(PutWindowRow(h, r, type == 1 ? static_cast<const void*>(ri.data()) : rf.data()), 1);
    }
    ASSERT_EQ(CellLyrClose(h), 1);
}


// SIGXFSZ is ignored before the limit is lowered; the other way round, a write in between could
// end the process.
FileSizeLimit::FileSizeLimit(unsigned long bytes) : oldHandler_(std::signal(SIGXFSZ, SIG_IGN)) {
    rlimit l{};
    getrlimit(RLIMIT_FSIZE, &l);
    oldCur_ = l.rlim_cur;
    l.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &l), 0);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit l{};
    // Only the soft limit was lowered, so it can go back up without privileges; the handler
    // returns last, once writes are no longer limited.
    getrlimit(RLIMIT_FSIZE, &l);
    l.rlim_cur = oldCur_;
    setrlimit(RLIMIT_FSIZE, &l);
    std::signal(SIGXFSZ, oldHandler_);
}

}  // namespace gridio_test
