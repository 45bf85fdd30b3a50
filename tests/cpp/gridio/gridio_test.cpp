// gridio_gdal.so tested against GDAL's own reading of the same files.
#include <sys/resource.h>

#include <csignal>
#include <gdal.h>
#include <cpl_conv.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/cpp/gridio/gridio_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace gridio_test;

// The layer is opened before the window is set: a row read uses the window in force at the call,
// here the whole grid, so row r and column c mean the same cell as in GDAL's array.
TEST_F(GridioTest, RealGridsReadCellForCellAsGdalReadsThem) {
    for (const char* name : {"wind", "ndvi"}) {
        SCOPED_TRACE(name);
        const std::string path = data_dir() + "/" + name;
        const GdalGrid g = gdal_read(path);
        ASSERT_GT(g.nx, 0);
        ASSERT_EQ(GridExists(path.c_str()), 1);
        int type = 0;
        double cs = 0;
        const int h = CellLayerOpen(path.c_str(), 1, 1, &type, &cs);
        ASSERT_GE(h, 0);
        // The library knows two cell types, 1 for integer and 2 for float, whatever width GDAL
        // reports for the band.
        EXPECT_EQ(type, GDALDataTypeIsInteger(g.type) ? 1 : 2);
        EXPECT_EQ(cs, g.gt[1]);
        window_of_grid(path);
        std::vector<int> ri(g.nx);
        std::vector<float> rf(g.nx);
        long long missing = 0;
        for (int r = 0; r < g.ny; ++r) {
            // Each row is read in both types whatever the grid holds, so one of the two reads
            // converts on every grid.
            ASSERT_EQ(GetWindowRowInt(h, r, ri.data()), 1);
            ASSERT_EQ(GetWindowRowFloat(h, r, rf.data()), 1);
            for (int c = 0; c < g.nx; ++c) {
                // A missing cell has its own marker in each type: MI for int, MF for float.
                // Converting MF like a plain number would not give MI.
                if (g.missing(r, c)) {
                    ++missing;
                    ASSERT_EQ(ri[c], MI) << r << "," << c;
                    ASSERT_EQ(rf[c], MF) << r << "," << c;
                } else {
                    const float v = static_cast<float>(g.at(r, c));
                    ASSERT_EQ(rf[c], v) << r << "," << c;
                    // The expected integer is cut towards zero, not rounded: 2.7 gives 2 and -2.7
                    // gives -2.
                    ASSERT_EQ(ri[c], static_cast<int>(std::trunc(v))) << r << "," << c;
                }
            }
        }
        EXPECT_GT(missing, 0);  // both grids have missing cells (wind's nodata is GDAL's 255)
        EXPECT_EQ(CellLyrClose(h), 1);
    }
}

TEST_F(GridioTest, DescribeGivesGeometryTypeAndExactStatistics) {
    for (const char* name : {"wind", "ndvi"}) {
        SCOPED_TRACE(name);
        const std::string path = data_dir() + "/" + name;
        const GdalGrid g = gdal_read(path);
        double cs = 0, box[4], st[4];
        // nclass starts at -1 so that the check for 0 or more further down fails if the call
        // leaves it alone.
        int size[2], type = 0, nclass = -1, reclen = -1;
        ASSERT_EQ(DescribeGridDbl(path.c_str(), &cs, size, box, st, &type, &nclass, &reclen), 1);
        EXPECT_EQ(cs, g.gt[1]);
        EXPECT_EQ(size[0], g.ny);
        EXPECT_EQ(size[1], g.nx);
        EXPECT_DOUBLE_EQ(box[0], g.gt[0]);
        // The box runs xmin, ymin, xmax, ymax, while GDAL gives the top left corner and a negative
        // row height gt[5]. The bottom edge is therefore the top plus ny times gt[5].
        EXPECT_DOUBLE_EQ(box[1], g.gt[3] + g.ny * g.gt[5]);
        EXPECT_DOUBLE_EQ(box[2], g.gt[0] + g.nx * g.gt[1]);
        EXPECT_DOUBLE_EQ(box[3], g.gt[3]);
        EXPECT_EQ(type, GDALDataTypeIsInteger(g.type) ? 1 : 2);
        // Sums run in long double so that the rounding of the reference stays far below the 1e-9
        // tolerance used for the library's mean and deviation.
        long double sum = 0, n = 0, mn = INFINITY, mx = -INFINITY;
        for (double v : g.cells)
            if (!std::isnan(v)) {
                // Cells are narrowed to float first, because that is the precision in which the
                // library hands them out.
                const long double f = static_cast<float>(v);
                sum += f;
                n += 1;
                mn = std::min(mn, f);
                mx = std::max(mx, f);
            }
        const long double mean = sum / n;
        long double ss = 0;
        for (double v : g.cells)
            if (!std::isnan(v)) ss += (static_cast<float>(v) - mean) * (static_cast<float>(v) - mean);
        // What the grid's sta.adf holds, byte for byte: the vendor's sample standard
        // deviation, which the cells confirm.
        const std::vector<double> sta = sta_file(path);
        // Compared exactly: these are the stored numbers read back, not a new computation. The
        // order is minimum, maximum, mean, standard deviation.
        EXPECT_EQ(std::vector<double>(st, st + 4), sta);
        EXPECT_EQ(st[0], static_cast<double>(mn));
        EXPECT_EQ(st[1], static_cast<double>(mx));
        EXPECT_NEAR(st[2], static_cast<double>(mean), 1e-9 * std::fabs(static_cast<double>(mean)));
        EXPECT_NEAR(st[3], static_cast<double>(std::sqrt(ss / (n - 1))), 1e-9 * st[3]);
        // Dividing by n instead of n - 1 changes the deviation by about 1/(2n) of itself. The 1e-6
        // margin tells the two apart only for grids of fewer than about 500,000 valid cells, so a
        // larger sample grid would need a smaller margin.
        EXPECT_GT(std::fabs(st[3] - static_cast<double>(std::sqrt(ss / n))), 1e-6 * st[3]);  // not the population form
        if (std::string(name) == "wind") {
            EXPECT_EQ(st[3], 40.2162223095167);
        }
        EXPECT_GE(nclass, 0);
        double minmax[2], st2[4];
        ASSERT_EQ(StaGetMinmaxDbl(path.c_str(), minmax), 1);
        ASSERT_EQ(StaGetDbl(path.c_str(), st2), 1);
        // The two shorter calls read the same statistics by path, so they must agree to the last
        // bit with the describing call.
        EXPECT_EQ(minmax[0], st[0]);
        EXPECT_EQ(minmax[1], st[1]);
        EXPECT_EQ(st2[2], st[2]);
    }
    // Describing never writes beside the grids (no .aux.xml in the source tree).
    EXPECT_FALSE(fs::exists(data_dir() + "/wind.aux.xml"));
    EXPECT_FALSE(fs::exists(data_dir() + "/ndvi.aux.xml"));
}

// An ESRI grid opened for update but never written to keeps every byte.
TEST_F(GridioTest, EsriGridUpdatedWithoutWritesStaysByteForByte) {
    // Works on a copy, since an update that did write would otherwise alter the shared sample
    // grid.
    const std::string wind = copy_data("wind");
    const auto before = file_bytes(wind);
    int type = 0;
    double cs = 0;
    window_of_grid(wind);
    const int hu = CellLayerOpen(wind.c_str(), 2, 1, &type, &cs);
    ASSERT_GE(hu, 0);
    EXPECT_EQ(type, 1);
    // The buffer is sized from the window, so window_of_grid has to run before this line; with no
    // window set WindowCols gives 0 and the row read would be refused.
    std::vector<int> cells(WindowCols());
    ASSERT_EQ(GetWindowRowInt(hu, 100, cells.data()), 1);  // reading loads tiles, changes nothing
    ASSERT_EQ(CellLyrClose(hu), 1);
    EXPECT_EQ(file_bytes(wind), before);
    EXPECT_FALSE(fs::exists(wind + ".aux.xml"));
    // Writing through a read layer is refused too.
    const int h = CellLayerOpen(wind.c_str(), 1, 1, &type, &cs);
    ASSERT_GE(h, 0);
    window_of_grid(wind);
    std::vector<int> row(WindowCols(), 7);
    // The refusal must come at the put itself; the byte comparison after the close then shows that
    // nothing was kept back and written later.
    EXPECT_LT(PutWindowRow(h, 0, row.data()), 0);
    CellLyrClose(h);
    EXPECT_EQ(file_bytes(wind), before);
}

// Every file under `root`, recursively, with its bytes.
std::map<std::string, std::string> tree_bytes(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        // Keys are relative to the root, such as wind/hdr.adf, so equal file names in different
        // grids don't overwrite each other. Folders are skipped, so an empty folder left behind
        // would not show up.
        out[fs::relative(e.path(), root).string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

// Every way of reading a grid, through a read layer and by path.
void read_every_way(const std::string& path) {
    // The trace names the grid in each failure. A failed ASSERT leaves only this helper, and the
    // caller's loop goes on with the next grid.
    SCOPED_TRACE(path);
    ASSERT_EQ(GridExists(path.c_str()), 1);
    ASSERT_EQ(CellLyrExists(path.c_str()), 1);
    double cs = 0, box[4], st[4], mm[2];
    int size[2], type = 0, nc = 0, rl = 0;
    ASSERT_EQ(DescribeGridDbl(path.c_str(), &cs, size, box, st, &type, &nc, &rl), 1);
    ASSERT_EQ(StaGetDbl(path.c_str(), st), 1);
    ASSERT_EQ(StaGetMinmaxDbl(path.c_str(), mm), 1);
    // The box and cell size read here are the ones the window is built from on the next line, so a
    // wrong answer would also make the row reads below fail or miss the grid.
    ASSERT_EQ(BndCellRead(path.c_str(), box, &cs), 1);
    ASSERT_EQ(AccessWindowSet(box, cs, box), 1);
    const int h = CellLayerOpen(path.c_str(), 1, 1, &type, &cs);
    ASSERT_GE(h, 0);
    std::vector<int> ri(size[1]);
    std::vector<float> rf(size[1]);
    for (int r = 0; r < size[0]; ++r) {
        ASSERT_EQ(GetWindowRowInt(h, r, ri.data()), 1);
        ASSERT_EQ(GetWindowRowFloat(h, r, rf.data()), 1);
        // Only the answers matter in this loop. The float buffer has one four-byte cell per
        // column, the size of an int as well, so it serves for grids of both types.
        ASSERT_EQ(GetWindowRow(h, r, rf.data()), 1);
    }
    ASSERT_EQ(GetWindowCellFloat(h, 0, 0, rf.data()), 1);
    ASSERT_EQ(CellLyrSta(h, st), 1);
    int bx, by;
    ASSERT_EQ(CellLyrBlockSize(h, &bx, &by), 1);
    ASSERT_EQ(CellLyrClose(h), 1);
    // A layer still open when the library exits is closed by it.
    ASSERT_GE(CellLayerOpen(path.c_str(), 1, 1, &type, &cs), 0);
    // The library is shut down here while callers go on to the next grid and then to GridCopy
    // without a new GridIOSetup, so the entry points must keep working after an exit.
    ASSERT_EQ(GridIOExit(), 1);
}

// The two sample grids and one written by the library stand side by side, so a stray file beside a
// grid shows up as well as a change inside it.
TEST_F(GridioTest, ReadingAGridLeavesItsFolderAndItsNeighboursUnchanged) {
    copy_data("wind");
    copy_data("ndvi");
    double box[4] = {0, 0, 40, 30};
    set_window(0, 0, 40, 30, 10);
    const int h = CellLayerCreate((tmp + "/ours").c_str(), 2, 1, 2, 10, box);
    ASSERT_GE(h, 0);
    // Row 1 mixes fractions, a negative and a missing cell; the grid's other two rows are never
    // written, so reading also meets cells without data.
    const float row[4] = {1.5f, MF, -2.25f, 8.f};
    ASSERT_EQ(PutWindowRow(h, 1, row), 1);
    ASSERT_EQ(CellLyrClose(h), 1);
    const auto before = tree_bytes(tmp);
    // These two counts keep the final comparison from passing on nothing: if the snapshot had
    // missed the grids, before and after would be equal anyway.
    ASSERT_EQ(before.count("wind/hdr.adf"), 1u);
    ASSERT_EQ(before.count("ours/hdr.adf"), 1u);
    for (const char* name : {"wind", "ndvi", "ours"}) read_every_way(tmp + "/" + name);
    // Copying reads the source too; the copy goes to a folder of its own.
    char other[] = "/tmp/gridio_copy_XXXXXX";
    // The copies can't go under tmp, because the second snapshot of tmp would then list them as
    // new files.
    ASSERT_NE(mkdtemp(other), nullptr);
    for (const char* name : {"wind", "ours"})
        EXPECT_EQ(GridCopy((tmp + "/" + name).c_str(), (std::string(other) + "/" + name).c_str()), 1);
    std::error_code ec;
    fs::remove_all(other, ec);
    const auto after = tree_bytes(tmp);
    std::vector<std::string> names_before, names_after;
    for (const auto& [n, bytes] : before) names_before.push_back(n);
    for (const auto& [n, bytes] : after) names_after.push_back(n);
    // Names are compared on their own first, so that an added or lost file is reported by name.
    // The contents go through EXPECT_TRUE, which keeps the binary bytes of whole grids out of the
    // failure text.
    EXPECT_EQ(names_after, names_before);
    EXPECT_TRUE(after == before) << "a file changed";
}

// ---- writing ----

struct TypeCase {
    // The library's cell type: 1 writes and expects integers, 2 floats. The name only labels the
    // test.
    int celltype;
    const char* name;
};
// GoogleTest finds this by the argument's type and shows the name in its messages; without it the
// struct would be printed as raw bytes.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

// Each TEST_P below runs once per cell type with a fresh temporary folder, so both runs can use
// the same grid names.
class WriteReadBackTest : public GridioTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(WriteReadBackTest, WrittenGridOpensInGdalWithSameCellsBoxAndNodata) {
    const int type = GetParam().celltype;
    const std::string path = tmp + "/out";
    const int rows = 7, cols = 9;
    const double cs = 2.5, x0 = 500000, y0 = 4100000;
    double box[4] = {x0, y0, x0 + cols * cs, y0 + rows * cs};
    // Every fifth cell in a pattern shifted from row to row is missing, such as (0, 0), (0, 5) and
    // (1, 3). The others are fractions of both signs: (0, 1) is -30.75 + 1 = -29.75, stored as -29
    // in the integer grid and unchanged in the float one.
    auto value = [](int r, int c) { return (r * 7 + c) % 5 == 0 ? NAN : (r - 3) * 10.25 + c; };
    write_grid(path, type, rows, cols, cs, x0, y0, value);
    EXPECT_TRUE(fs::is_directory(path));
    ASSERT_EQ(GridExists(path.c_str()), 1);

    const GdalGrid g = gdal_read(path);
    // GDAL picks the smallest integer type holding sta.adf's range: these cells fit 16 bits.
    EXPECT_EQ(g.type, type == 1 ? GDT_Int16 : GDT_Float32);
    ASSERT_EQ(g.nx, cols);
    ASSERT_EQ(g.ny, rows);
    EXPECT_EQ(g.gt[0], x0);
    // Row 0 is the northern row, so GDAL's origin is the top of the box: 4100000 + 7 * 2.5 =
    // 4100017.5. With rows written from the south, the cell loop below would fail.
    EXPECT_EQ(g.gt[3], y0 + rows * cs);
    EXPECT_EQ(g.gt[1], cs);
    EXPECT_EQ(g.gt[5], -cs);
    ASSERT_TRUE(g.hasNoData);
    // GDAL's nodata follows the type it picked, not the library's marker: a 16-bit band can't hold
    // MI, so the integer grid shows -32768.
    EXPECT_EQ(g.noData, type == 1 ? -32768.0 : static_cast<double>(MF));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double v = value(r, c);
            if (std::isnan(v))
                EXPECT_TRUE(g.missing(r, c)) << r << "," << c;
            else
                EXPECT_EQ(g.at(r, c), type == 1 ? std::trunc(v) : static_cast<float>(v)) << r << "," << c;
        }

    // And through the library again, describing included.
    int t = 0;
    double c2 = 0;
    // No window is set again: the one write_grid made from the grid's own box is still in force,
    // so rows and columns line up with value(r, c).
    const int h2 = CellLayerOpen(path.c_str(), 1, 1, &t, &c2);
    ASSERT_GE(h2, 0);
    EXPECT_EQ(t, type);
    EXPECT_EQ(c2, cs);
    std::vector<float> rf(cols);
    for (int r = 0; r < rows; ++r) {
        ASSERT_EQ(GetWindowRowFloat(h2, r, rf.data()), 1);
        for (int c = 0; c < cols; ++c) {
            const double v = value(r, c);
            // An integer grid read as float gives the truncated number, so the fraction lost on
            // writing must not come back: -29.75 reads as -29.
            EXPECT_EQ(rf[c], std::isnan(v) ? MF : static_cast<float>(type == 1 ? std::trunc(v) : v));
        }
    }
    CellLyrClose(h2);
    double d_cs, d_box[4], st[4];
    int size[2], d_type, nclass, reclen;
    ASSERT_EQ(DescribeGridDbl(path.c_str(), &d_cs, size, d_box, st, &d_type, &nclass, &reclen), 1);
    EXPECT_EQ(d_type, type);
    EXPECT_EQ(size[0], rows);
    EXPECT_EQ(size[1], cols);
    // The edges must come back bit for bit. They are multiples of 2.5, which doubles hold exactly.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d_box[i], box[i]);
}

TEST_P(WriteReadBackTest, CellsNeverWrittenAreMissing) {
    const std::string path = tmp + "/empty";
    double box[4] = {0, 0, 300, 200};
    // Creating a layer needs no window: its box and cell size alone fix the shape, 300 / 10 = 30
    // columns and 200 / 10 = 20 rows. A window matters only once cells are read or put.
    const int h = CellLayerCreate(path.c_str(), 2, 1, GetParam().celltype, 10, box);
    ASSERT_GE(h, 0);
    ASSERT_EQ(CellLyrClose(h), 1);
    const GdalGrid g = gdal_read(path);
    ASSERT_EQ(g.nx, 30);
    ASSERT_EQ(g.ny, 20);
    for (double v : g.cells) ASSERT_TRUE(std::isnan(v));
    double cs, b[4], st[4];
    int size[2], t, nc, rl;
    ASSERT_EQ(DescribeGridDbl(path.c_str(), &cs, size, b, st, &t, &nc, &rl), 1);
    EXPECT_EQ(std::vector<double>(st, st + 4), std::vector<double>(4, 0.0));  // no cells to describe
}

// Rows reach the file only when the layer is flushed, so a disk that fills up shows
// at the close. A file size limit (which binds root too) stands in for the full disk.
TEST_P(WriteReadBackTest, CloseReportsCellsThatNeverReachedTheDisk) {
    const std::string path = tmp + "/big";
    const int rows = 1000, cols = 1000;
    double box[4] = {0, 0, cols * 1.0, rows * 1.0};
    set_window(box[0], box[1], box[2], box[3], 1);
    // The layer is created before the limit is in force, so the test reaches the writing of cells
    // and does not stop at the creation of the files.
    const int h = CellLayerCreate(path.c_str(), 2, 1, GetParam().celltype, 1, box);
    ASSERT_GE(h, 0);
    std::vector<int> ri(cols, 7);
    std::vector<float> rf(cols, 7.5f);
    // PutWindowRow takes untyped cells and reads them in the layer's own type, so the buffer has
    // to match the cell type. 7 and 7.5f differ in their bits.
    const void* row = GetParam().celltype == 1 ? static_cast<const void*>(ri.data()) : rf.data();
    int put = 1, closed = 1;
    {
        // The rows hold 1000 * 1000 cells of four bytes, 4,000,000 bytes in memory against a limit
        // of 65,536. The block ends the limit before the checks and before the second layer is
        // written.
        FileSizeLimit limit(64 * 1024);
        // The loop stops at the first refused row and put keeps that answer. The close still runs,
        // since an accepted row may only have been buffered.
        for (int r = 0; r < rows && put == 1; ++r) put = PutWindowRow(h, r, row);
        closed = CellLyrClose(h);
    }
    // Either a row is refused on the way or the close is; never both accepted.
    EXPECT_TRUE(put < 0 || closed < 0) << "put " << put << ", close " << closed;

    // The same layer without the limit closes cleanly.
    const int h2 = CellLayerCreate((tmp + "/big2").c_str(), 2, 1, GetParam().celltype, 1, box);
    ASSERT_GE(h2, 0);
    for (int r = 0; r < rows; ++r) ASSERT_EQ(PutWindowRow(h2, r, row), 1);
    EXPECT_EQ(CellLyrClose(h2), 1);
}

// The last argument turns the case name into the test's suffix, so a run reads
// Gridio/WriteReadBackTest.CellsNeverWrittenAreMissing/integer instead of ending in an index.
INSTANTIATE_TEST_SUITE_P(Gridio, WriteReadBackTest, ::testing::Values(TypeCase{1, "integer"}, TypeCase{2, "float"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GridioTest, CellsConvertBetweenIntegerAndFloatWithMissingTranslated) {
    double box[4] = {0, 0, 60, 10};
    set_window(0, 0, 60, 10, 10);
    const int hf = CellLayerCreate((tmp + "/f").c_str(), 2, 1, 2, 10, box);
    ASSERT_GE(hf, 0);
    // The cases are a positive and a negative fraction, the missing marker, two values outside the
    // range of int, since 3e9 is above 2147483647, and NaN. A plain cast of the last three would
    // be undefined behaviour.
    const float fr[6] = {2.7f, -2.7f, MF, 3e9f, -3e9f, NAN};
    ASSERT_EQ(PutWindowRow(hf, 0, fr), 1);
    int ri[6];
    ASSERT_EQ(GetWindowRowInt(hf, 0, ri), 1);
    // Fractions are cut towards zero; what has no int value is answered as missing rather than
    // clamped to the nearest limit.
    EXPECT_EQ(std::vector<int>(ri, ri + 6), (std::vector<int>{2, -2, MI, MI, MI, MI}));

    const int hi = CellLayerCreate((tmp + "/i").c_str(), 2, 1, 1, 10, box);
    ASSERT_GE(hi, 0);
    // MI is -2147483647, so -2147483646 right beside it is an ordinary value and must not be taken
    // for missing. As floats, it and INT_MAX round to -2147483648 and 2147483648.
    const int ir[6] = {5, -7, MI, INT_MAX, -2147483646, 0};
    ASSERT_EQ(PutWindowRow(hi, 0, ir), 1);
    float rf[6];
    ASSERT_EQ(GetWindowRowFloat(hi, 0, rf), 1);
    EXPECT_EQ(std::vector<float>(rf, rf + 6),
              (std::vector<float>{5.f, -7.f, MF, static_cast<float>(INT_MAX), -2147483646.f, 0.f}));
    // Single cells convert the same way on writing.
    ASSERT_EQ(PutWindowCellFloat(hi, 0, 5, -9.9f), 1);
    ASSERT_EQ(PutWindowCellInt(hf, 0, 5, MI), 1);
    int cell_i = 0;
    float cell_f = 0;
    ASSERT_EQ(GetWindowCellInt(hi, 0, 5, &cell_i), 1);
    ASSERT_EQ(GetWindowCellFloat(hf, 0, 5, &cell_f), 1);
    EXPECT_EQ(cell_i, -9);
    EXPECT_EQ(cell_f, MF);
}

// terra's view of rasters: for each (raster, output file) pair, a line "rows cols xmin
// ymin xmax ymax" and then the cells row by row from the north, NA for missing.
const char* const kTerraDump = R"(suppressMessages(library(terra))
a <- commandArgs(TRUE)
for (i in seq(1, length(a), by = 2)) {
  r <- rast(a[i]); e <- as.vector(ext(r)); v <- values(r, mat = FALSE)
  con <- file(a[i + 1], "w")
  writeLines(sprintf("%d %d %.17g %.17g %.17g %.17g", nrow(r), ncol(r), e[1], e[3], e[2], e[4]), con)
  writeLines(ifelse(is.na(v), "NA", sprintf("%.9g", v)), con)
  close(con)
})";

// One raster as the script dumped it. The script reorders terra's extent of xmin, xmax, ymin,
// ymax, so box has the library's order of xmin, ymin, xmax, ymax.
struct TerraGrid {
    int rows = 0, cols = 0;
    double box[4] = {0, 0, 0, 0};
    std::vector<double> cells;  // NaN for NA
};

// Runs the script once for all rasters and returns the grids in the order of the arguments. If the
// command fails, its error output is added to the test's failure and the vector is empty, so
// callers must check the size before they index it.
std::vector<TerraGrid> terra_read(const std::string& tmp, const std::vector<std::string>& rasters) {
    const std::string script = tmp + "/dump.R";
    std::ofstream(script) << kTerraDump;
    // Paths are put between single quotes, which covers spaces, but a path with a single quote in
    // it would break the command.
    std::string cmd = std::string("'") + LORV_RSCRIPT + "' '" + script + "'";
    for (size_t i = 0; i < rasters.size(); ++i)
        cmd += " '" + rasters[i] + "' '" + tmp + "/terra" + std::to_string(i) + ".txt'";
    cmd += " 2>'" + tmp + "/terra.err'";
    std::vector<TerraGrid> out;
    if (std::system(cmd.c_str()) != 0) {
        std::ifstream err(tmp + "/terra.err");
        ADD_FAILURE() << "terra failed: " << std::string(std::istreambuf_iterator<char>(err), {});
        return out;
    }
    for (size_t i = 0; i < rasters.size(); ++i) {
        std::ifstream in(tmp + "/terra" + std::to_string(i) + ".txt");
        TerraGrid g;
        in >> g.rows >> g.cols >> g.box[0] >> g.box[1] >> g.box[2] >> g.box[3];
        // Cells are read as words because NA is no number: reading straight into a double would
        // stop at the first missing cell and drop the rest.
        std::string v;
        while (in >> v) g.cells.push_back(v == "NA" ? NAN : std::strtod(v.c_str(), nullptr));
        out.push_back(g);
    }
    return out;
}

// What we write, terra reads with the same cells, box and missing cells; the real
// grids terra reads as our library does.
TEST_F(GridioTest, TerraReadsOurGridsAndTheRealOnesAsWeDo) {
    // A shape of its own, 6 by 11, and a negative x origin, so swapped rows and columns or a lost
    // sign would show in terra's answer.
    const int rows = 6, cols = 11;
    const double cs = 30, x0 = -1500, y0 = 700;
    double box[4] = {x0, y0, x0 + cols * cs, y0 + rows * cs};
    set_window(box[0], box[1], box[2], box[3], cs);
    // The values are multiples of 0.125 up to about 3000. Both a float and the nine digits the
    // script prints hold them exactly, so the comparison below needs no tolerance. Cell (0, 1) is
    // -2001 + 0.125 = -2000.875, or -2000 as an integer.
    auto value = [](int r, int c) { return (r + 2 * c) % 7 == 0 ? NAN : (r - 2) * 1000.5 + c * 0.125; };
    for (int type : {1, 2}) write_grid(tmp + "/t" + std::to_string(type), type, rows, cols, cs, x0, y0, value);
    // terra is given copies, so whatever it might leave beside a grid lands in the test's folder.
    const std::string wind = copy_data("wind"), ndvi = copy_data("ndvi");
    const auto t = terra_read(tmp, {tmp + "/t1", tmp + "/t2", wind, ndvi});
    ASSERT_EQ(t.size(), 4u);
    for (int type : {1, 2}) {
        SCOPED_TRACE(type == 1 ? "integer" : "float");
        // Relies on the order of the list given to terra_read: t1 and t2 come first, then wind and
        // ndvi at 2 and 3.
        const TerraGrid& g = t[type - 1];
        ASSERT_EQ(g.rows, rows);
        ASSERT_EQ(g.cols, cols);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(g.box[i], box[i]) << i;
        ASSERT_EQ(g.cells.size(), static_cast<size_t>(rows * cols));
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const double v = value(r, c), got = g.cells[r * cols + c];
                if (std::isnan(v))
                    EXPECT_TRUE(std::isnan(got)) << r << "," << c;
                else
                    EXPECT_EQ(got, type == 1 ? std::trunc(v) : static_cast<float>(v)) << r << "," << c;
            }
    }
    for (int k = 2; k < 4; ++k) {
        const std::string path = k == 2 ? wind : ndvi;
        SCOPED_TRACE(path);
        const TerraGrid& g = t[k];
        // The window is moved to each grid in turn; it is shared by the layers, so without this
        // the second grid would be read through the window of the first.
        window_of_grid(path);
        double wbox[4];
        ASSERT_EQ(WindowBox(wbox), 1);
        ASSERT_EQ(g.rows, WindowRows());
        ASSERT_EQ(g.cols, WindowCols());
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(g.box[i], wbox[i], 1e-6) << i;
        int type = 0;
        double lcs = 0;
        const int h = CellLayerOpen(path.c_str(), 1, 1, &type, &lcs);
        ASSERT_GE(h, 0);
        std::vector<float> rf(g.cols);
        long long missing = 0;
        for (int r = 0; r < g.rows; ++r) {
            ASSERT_EQ(GetWindowRowFloat(h, r, rf.data()), 1);
            for (int c = 0; c < g.cols; ++c) {
                const double want = g.cells[static_cast<size_t>(r) * g.cols + c];
                if (std::isnan(want)) {
                    ++missing;
                    ASSERT_EQ(rf[c], MF) << r << "," << c;
                } else {
                    // Nine significant digits are enough to bring back any float, so casting the
                    // parsed double to float undoes the rounding of the text and the comparison
                    // can be exact.
                    ASSERT_EQ(rf[c], static_cast<float>(want)) << r << "," << c;
                }
            }
        }
        // Without a missing cell the NA branch above would never have been tried.
        EXPECT_GT(missing, 0);
        CellLyrClose(h);
    }
}

// ---- windows against the grid ----

// A 4 x 5 integer grid of cell size 10 from (1000, 2000); cell (r, c) holds r * 10 + c + 1,
// cell (1, 2) is missing.
class WindowGeometryTest : public GridioTest {
protected:
    // The base SetUp comes first because it makes the folder that path points into. The window set
    // here stays in force after the layer is closed, but the tests set their own before they read
    // or write.
    void SetUp() override {
        GridioTest::SetUp();
        path = tmp + "/base";
        double box[4] = {1000, 2000, 1050, 2040};
        set_window(1000, 2000, 1050, 2040, 10);
        const int h = CellLayerCreate(path.c_str(), 2, 1, 1, 10, box);
        ASSERT_GE(h, 0);
        for (int r = 0; r < 4; ++r) {
            int row[5];
            // Values name their place: 35 is row 3, column 4. Row 0 is the northern row, with y
            // from 2030 to 2040, so a test can tell from a value alone which cell was read.
            for (int c = 0; c < 5; ++c) row[c] = (r == 1 && c == 2) ? MI : r * 10 + c + 1;
            ASSERT_EQ(PutWindowRow(h, r, row), 1);
        }
        ASSERT_EQ(CellLyrClose(h), 1);
    }
    std::string path;
};

// A window to lay over the base grid: the box and cell size asked for, and the rows and columns it
// must have once the box is grown to whole cells.
struct WindowCase {
    const char* name;
    double box[4];
    double cs;
    int rows, cols;  // the window's whole cells
};
// Shows the case by name in failure messages instead of as the bytes of the struct.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class WindowCaseTest : public WindowGeometryTest, public ::testing::WithParamInterface<WindowCase> {};

// Value GDAL finds at a point (as gdallocationinfo -geoloc does), NaN off the grid or missing.
double gdal_value_at(const GdalGrid& g, double x, double y) {
    double inv[6];
    EXPECT_TRUE(GDALInvGeoTransform(const_cast<double*>(g.gt), inv));
    double px, py;
    GDALApplyGeoTransform(inv, x, y, &px, &py);
    // floor and not a plain cast: a point just left of the grid gives -0.3, which a cast would
    // turn into column 0, while floor gives -1 and the test below rejects it.
    const int c = static_cast<int>(std::floor(px)), r = static_cast<int>(std::floor(py));
    if (c < 0 || r < 0 || c >= g.nx || r >= g.ny) return NAN;
    return g.at(r, c);
}

// GDAL serves as the reference: every window cell must hold what GDAL finds at the point in its
// middle. In the shifted case the first centre is (1011, 2029), which lies 1.1 cells right of and
// below the grid's corner, so it reads cell (1, 1), the value 12.
TEST_P(WindowCaseTest, ReadsTheCellUnderEachWindowCentre) {
    const WindowCase& w = GetParam();
    double box[4] = {w.box[0], w.box[1], w.box[2], w.box[3]};
    ASSERT_EQ(AccessWindowSet(box, w.cs, box), 1);
    ASSERT_EQ(WindowRows(), w.rows);
    ASSERT_EQ(WindowCols(), w.cols);
    // The lower left corner stays where it was asked for; only the right and top edges move out to
    // whole cells. Later code must count rows down from the box that came back, not from the one
    // requested.
    EXPECT_EQ(box[0], w.box[0]);
    EXPECT_EQ(box[1], w.box[1]);
    EXPECT_DOUBLE_EQ(box[2], w.box[0] + w.cols * w.cs);
    EXPECT_DOUBLE_EQ(box[3], w.box[1] + w.rows * w.cs);
    const GdalGrid g = gdal_read(path);
    int type;
    double cs;
    const int h = CellLayerOpen(path.c_str(), 1, 1, &type, &cs);
    ASSERT_GE(h, 0);
    std::vector<int> row(w.cols);
    std::vector<int> all;
    for (int r = 0; r < w.rows; ++r) {
        ASSERT_EQ(GetWindowRowInt(h, r, row.data()), 1);
        all.insert(all.end(), row.begin(), row.end());
        for (int c = 0; c < w.cols; ++c) {
            // In the coarser case the first centre, (1010, 2030), is a corner shared by four grid
            // cells. floor settles such ties towards the right and lower cell, here (1, 1), and
            // the library has to settle them the same way.
            const double v = gdal_value_at(g, box[0] + (c + 0.5) * w.cs, box[3] - (r + 0.5) * w.cs);
            EXPECT_EQ(row[c], std::isnan(v) ? MI : static_cast<int>(v)) << "row " << r << " col " << c;
        }
    }
    // Bands, rectangles and cells agree with the rows.
    std::vector<int> band(static_cast<size_t>(w.rows) * w.cols);
    ASSERT_EQ(GetWindowBandInt(h, 0, w.rows, band.data()), 1);
    EXPECT_EQ(band, all);
    // Starting at row 1 and column 1 makes the rectangle's offsets count; from 0, 0 a call that
    // ignored them would pass. The fallback to 0 keeps the size above zero for a window one cell
    // wide or high.
    const int rr = w.rows > 1 ? 1 : 0, cc = w.cols > 1 ? 1 : 0;
    std::vector<int> rect(static_cast<size_t>(w.rows - rr) * (w.cols - cc));
    ASSERT_EQ(GetWindowRectangleInt(h, rr, cc, w.rows - rr, w.cols - cc, rect.data()), 1);
    for (int r = rr; r < w.rows; ++r)
        for (int c = cc; c < w.cols; ++c) {
            // The rectangle is packed by its own width, not the window's, so its first cell is at
            // index 0 and stands for window cell (rr, cc).
            ASSERT_EQ(rect[(r - rr) * (w.cols - cc) + (c - cc)], all[r * w.cols + c]);
            int cell;
            ASSERT_EQ(GetWindowCellInt(h, r, c, &cell), 1);
            ASSERT_EQ(cell, all[r * w.cols + c]);
        }
    CellLyrClose(h);
}

// The same writes are played into a copy of the grid in memory and into the layer, and the two
// must match at the end.
TEST_P(WindowCaseTest, WritesOnlyTheCellsUnderWindowCentres) {
    const WindowCase& w = GetParam();
    double box[4] = {w.box[0], w.box[1], w.box[2], w.box[3]};
    ASSERT_EQ(AccessWindowSet(box, w.cs, box), 1);
    // Read before the layer is opened for update, so cells that no window centre falls on keep
    // their old values in the model and the final check shows that they weren't touched.
    GdalGrid model = gdal_read(path);
    int type;
    double cs;
    const int h = CellLayerOpen(path.c_str(), 2, 1, &type, &cs);
    ASSERT_GE(h, 0);
    double inv[6];
    ASSERT_TRUE(GDALInvGeoTransform(model.gt, inv));
    std::vector<int> row(w.cols);
    for (int r = 0; r < w.rows; ++r) {
        for (int c = 0; c < w.cols; ++c) {
            // Numbers from 500 up differ from the grid's 1 to 35 and from each other, so each
            // result tells which window cell wrote it. Some window cells are missing, to check
            // that a put can also erase.
            row[c] = (r + c) % 4 == 3 ? MI : 500 + r * w.cols + c;
            double px, py;
            GDALApplyGeoTransform(inv, box[0] + (c + 0.5) * w.cs, box[3] - (r + 0.5) * w.cs, &px, &py);
            const int lc = static_cast<int>(std::floor(px)), lr = static_cast<int>(std::floor(py));
            // In the finer case four window cells fall on each grid cell. Grid cell (0, 0) gets
            // 500, 501, 510 and at last 511 from window cell (1, 1), and 511 must remain. Centres
            // off the grid are dropped.
            if (lc >= 0 && lr >= 0 && lc < model.nx && lr < model.ny)  // the last write to a cell wins
                model.cells[lr * model.nx + lc] = row[c] == MI ? NAN : row[c];
        }
        ASSERT_EQ(PutWindowRow(h, r, row.data()), 1);
    }
    ASSERT_EQ(CellLyrClose(h), 1);
    const GdalGrid g = gdal_read(path);
    // Compares the whole grid and not just the written part. In the outside case no centre hits
    // the grid, so it must be the same as before.
    for (int r = 0; r < g.ny; ++r)
        for (int c = 0; c < g.nx; ++c) {
            if (std::isnan(model.at(r, c)))
                EXPECT_TRUE(g.missing(r, c)) << r << "," << c;
            else
                EXPECT_EQ(g.at(r, c), model.at(r, c)) << r << "," << c;
        }
}

// Rows and columns are the box divided by the cell size and rounded up. For finer_shifted, 55 /
// 3.7 = 14.9 gives 15 columns and 38 / 3.7 = 10.3 gives 11 rows. The larger and outside windows
// reach past the grid, where reads must give missing cells.
INSTANTIATE_TEST_SUITE_P(
    Gridio, WindowCaseTest,
    ::testing::Values(WindowCase{"same", {1000, 2000, 1050, 2040}, 10, 4, 5},
                      WindowCase{"smaller", {1010, 2010, 1040, 2030}, 10, 2, 3},
                      WindowCase{"larger", {980, 1980, 1070, 2060}, 10, 8, 9},
                      WindowCase{"shifted", {1006, 1994, 1056, 2034}, 10, 4, 5},
                      WindowCase{"finer", {1000, 2000, 1050, 2040}, 5, 8, 10},
                      WindowCase{"finer_shifted", {997, 2003, 1052, 2041}, 3.7, 11, 15},
                      WindowCase{"coarser", {1000, 2000, 1060, 2040}, 20, 2, 3},
                      WindowCase{"outside", {5000, 5000, 5030, 5020}, 10, 2, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GridioTest, AccessWindowSnapsToWholeCellsAndRefusesBadBoxes) {
    // 25 / 10 is two and a half columns, so the window takes three and its right edge moves to 30;
    // the height is already one whole cell.
    double box[4] = {0, 0, 25, 10};
    ASSERT_EQ(AccessWindowSet(box, 10, box), 1);  // the same array in and out
    EXPECT_EQ(WindowCols(), 3);
    EXPECT_EQ(WindowRows(), 1);
    EXPECT_EQ(box[2], 30);
    EXPECT_EQ(box[3], 10);
    // Sizes within a tiny error of whole cells are taken as whole: 30.0000000001 / 10 must give 3
    // columns, not 4, and 9.9999999999 / 10 one row.
    double nearly[4] = {0, 0, 30.0000000001, 9.9999999999}, out[4];
    ASSERT_EQ(AccessWindowSet(nearly, 10, out), 1);
    EXPECT_EQ(WindowCols(), 3);
    EXPECT_EQ(WindowRows(), 1);
    double wb[4];
    ASSERT_EQ(WindowBox(wb), 1);
    // The box handed back by the setter and the one the window keeps must be the same numbers,
    // since callers compute cell centres from either.
    EXPECT_EQ(std::vector<double>(wb, wb + 4), std::vector<double>(out, out + 4));
    int col = -9, row = -9;
    // x = 25 lies in the third column, from 20 to 30, which is column 2. x = 35 is past the right
    // edge and gets a negative answer instead of the nearest column.
    EXPECT_EQ(XY2WindowColRow(25, 1, &col, &row), 1);
    EXPECT_EQ(col, 2);
    EXPECT_EQ(row, 0);
    EXPECT_LT(XY2WindowColRow(35, 1, &col, &row), 0);

    // In turn: a cell size of zero, a negative one and NaN, x reversed, y reversed, no width, an
    // infinite edge, and 1e12 / 1e-3 = 1e15 columns, far more than an int can count.
    const std::vector<std::vector<double>> bad = {
        {0, 0, 10, 10, 0}, {0, 0, 10, 10, -1}, {0, 0, 10, 10, NAN}, {10, 0, 0, 10, 1},
        {0, 10, 10, 0, 1}, {0, 0, 0, 10, 1},   {0, 0, INFINITY, 10, 1}, {0, 0, 1e12, 1e12, 1e-3}};
    for (const auto& b : bad) {
        double in[4] = {b[0], b[1], b[2], b[3]};
        EXPECT_LT(AccessWindowSet(in, b[4], in), 0) << b[0] << " " << b[1] << " " << b[2] << " " << b[3] << " " << b[4];
        // A refused box also drops the window that was there: three columns were set before the
        // loop, and none may be left. Callers can't go on with the old window after a failure.
        EXPECT_EQ(WindowRows(), 0);
        EXPECT_EQ(WindowCols(), 0);
    }
    // Set again because the refused boxes left no window, and the clear below needs one to remove.
    ASSERT_EQ(AccessWindowSet(box, 10, box), 1);
    ASSERT_EQ(AccessWindowClear(), 1);
    EXPECT_EQ(WindowRows(), 0);
    EXPECT_LT(WindowBox(wb), 0);
}

TEST_F(WindowGeometryTest, PrivateWindowReplacesTheSharedOneForItsLayer) {
    int type;
    double cs;
    // Two layers on one grid, so that a window given to the first can be seen not to affect the
    // second.
    const int a = CellLayerOpen(path.c_str(), 1, 1, &type, &cs);
    const int b = CellLayerOpen(path.c_str(), 1, 1, &type, &cs);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    set_window(1000, 2000, 1050, 2040, 10);
    // The box covers the top row's last two cells, columns 3 and 4, which hold 4 and 5.
    double pbox[4] = {1030, 2030, 1050, 2040};
    ASSERT_EQ(PrivateAccessWindowSet(a, pbox, 10, pbox), 1);
    EXPECT_EQ(PrivateWindowRows(a), 1);
    EXPECT_EQ(PrivateWindowCols(a), 2);
    // A layer without a private window reports 0 rows rather than those of the shared window,
    // though its reads do go through the shared one.
    EXPECT_EQ(PrivateWindowRows(b), 0);
    int ra[2], rb[5];
    ASSERT_EQ(GetWindowRowInt(a, 0, ra), 1);
    ASSERT_EQ(GetWindowRowInt(b, 0, rb), 1);
    EXPECT_EQ(std::vector<int>(ra, ra + 2), (std::vector<int>{4, 5}));
    EXPECT_EQ(std::vector<int>(rb, rb + 5), (std::vector<int>{1, 2, 3, 4, 5}));
    // The shared window has a row 1, but the private one has a single row and alone decides the
    // range for this layer.
    EXPECT_LT(GetWindowRowInt(a, 1, ra), 0);  // beyond the private window
    ASSERT_EQ(PrivateAccessWindowClear(a), 1);
    int again[5];
    // After the clear the same handle is back on the shared window: row 3 is valid again and five
    // cells wide, hence the larger buffer.
    ASSERT_EQ(GetWindowRowInt(a, 3, again), 1);
    EXPECT_EQ(std::vector<int>(again, again + 5), (std::vector<int>{31, 32, 33, 34, 35}));
}

TEST_F(WindowGeometryTest, RectanglesBandsAndCellsWriteInPlace) {
    set_window(1000, 2000, 1050, 2040, 10);
    int type;
    double cs;
    const int h = CellLayerOpen(path.c_str(), 2, 1, &type, &cs);
    ASSERT_GE(h, 0);
    // Four cells row by row for rows 1 to 2 and columns 2 to 3. They fill the missing cell (1, 2)
    // with -1 and make (2, 2) missing, so both changes are covered.
    const int rect[4] = {-1, -2, MI, -4};
    ASSERT_EQ(PutWindowRectangle(h, 1, 2, 2, 2, rect), 1);
    const int band[5] = {90, 91, 92, 93, 94};
    ASSERT_EQ(PutWindowBand(h, 3, 1, band), 1);
    const int cell = 77;
    ASSERT_EQ(PutWindowCell(h, 0, 0, &cell), 1);
    // Starts at the last cell, (3, 4), which does lie in the window. The expected 94 there shows
    // that the part that would fit was not written either.
    EXPECT_LT(PutWindowRectangle(h, 3, 4, 2, 2, rect), 0);  // reaches past the window: refused whole
    ASSERT_EQ(CellLyrClose(h), 1);
    const GdalGrid g = gdal_read(path);
    const std::vector<double> expected = {77, 2,  3,   4,  5,   //
                                          11, 12, -1,  -2, 15,  //
                                          21, 22, NAN, -4, 25,  //
                                          90, 91, 92,  93, 94};
    // NaN never equals itself, so the missing cell has to be checked on its own.
    for (int i = 0; i < 20; ++i) {
        if (std::isnan(expected[i]))
            EXPECT_TRUE(std::isnan(g.cells[i])) << i;
        else
            EXPECT_EQ(g.cells[i], expected[i]) << i;
    }
}

// A tiled layer is an ESRI grid like any other: its tiles are the format's 256 x 16,
// whatever block the caller asked for, and GDAL reports the same blocks.
TEST_F(GridioTest, TiledLayerWritesTheGridsOwnTiles) {
    // 64 columns by 32 rows, narrower than a single tile, and the block size asked for, 32 by 16,
    // differs from the tiles' width of 256.
    double box[4] = {0, 0, 640, 320};
    const int h = CellLayerCreateTiled((tmp + "/tiled").c_str(), 2, 1, 2, 10, box, 32, 16);
    ASSERT_GE(h, 0);
    int bx = 0, by = 0;
    ASSERT_EQ(CellLyrBlockSize(h, &bx, &by), 1);
    EXPECT_EQ(bx, 256);
    EXPECT_EQ(by, 16);
    set_window(0, 0, 640, 320, 10);
    std::vector<float> row(64, 2.5f);
    // Row 31 is the last row of the second band of tiles, rows 16 to 31. Row 30 shares its tile
    // but was never put, so it must read as missing and not as zero or a neighbour's value.
    ASSERT_EQ(PutWindowRow(h, 31, row.data()), 1);
    ASSERT_EQ(CellLyrClose(h), 1);
    const GdalGrid g = gdal_read(tmp + "/tiled");
    ASSERT_EQ(g.nx, 64);
    EXPECT_EQ(g.at(31, 63), 2.5);
    EXPECT_TRUE(g.missing(30, 63));
    int type = 0;
    double cs = 0;
    // Opened again for reading to see that the block size comes from the grid itself and not from
    // the layer that created it.
    const int r = CellLayerOpen((tmp + "/tiled").c_str(), 1, 1, &type, &cs);
    ASSERT_GE(r, 0);
    ASSERT_EQ(CellLyrBlockSize(r, &bx, &by), 1);
    EXPECT_EQ(bx, 256);
    EXPECT_EQ(by, 16);
    CellLyrClose(r);
}

// ---- grids as a whole ----

TEST_F(GridioTest, CopyMakesTheSameGridAndDeleteRemovesIt) {
    const std::string wind = copy_data("wind");
    const std::string copy = tmp + "/wind_copy";
    ASSERT_EQ(GridCopy(wind.c_str(), copy.c_str()), 1);
    EXPECT_EQ(GridExists(copy.c_str()), 1);
    EXPECT_EQ(file_bytes(copy), file_bytes(wind));  // an ESRI grid is copied as its files
    EXPECT_EQ(gdal_read(copy).cells.size(), gdal_read(wind).cells.size());

    // The target exists now: refused, nothing changed.
    const auto before = file_bytes(copy);
    // Copying never replaces a grid: a caller who wants that has to delete the target first. The
    // byte comparison shows that the refusal comes before anything is written.
    EXPECT_LT(GridCopy(wind.c_str(), copy.c_str()), 0);
    EXPECT_EQ(file_bytes(copy), before);
    EXPECT_LT(GridCopy((tmp + "/absent").c_str(), (tmp + "/x").c_str()), 0);
    // A failed copy must not leave a folder behind, since that would stand in the way of the next
    // attempt under this name.
    EXPECT_FALSE(fs::exists(tmp + "/x"));

    ASSERT_EQ(CellLyrDelete(copy.c_str()), 1);
    EXPECT_EQ(GridExists(copy.c_str()), 0);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_LT(CellLyrDelete(copy.c_str()), 0);
    EXPECT_EQ(GridExists(wind.c_str()), 1);  // the source is untouched

    // Our own grids too, with cells still unflushed in an open layer.
    double box[4] = {0, 0, 40, 20};
    set_window(0, 0, 40, 20, 10);
    const std::string ours = tmp + "/ours";
    const int h = CellLayerCreate(ours.c_str(), 2, 1, 2, 10, box);
    ASSERT_GE(h, 0);
    const float row[4] = {1.5f, 2.5f, MF, 4.5f};
    ASSERT_EQ(PutWindowRow(h, 1, row), 1);
    // The layer is still open here, so the copy has to include the row just put, even if it has
    // not reached the files yet. Row 0 was never put and must be missing in the copy.
    ASSERT_EQ(GridCopy(ours.c_str(), (tmp + "/ours2").c_str()), 1);
    const GdalGrid g = gdal_read(tmp + "/ours2");
    ASSERT_EQ(g.nx, 4);
    EXPECT_EQ(g.at(1, 0), 1.5);
    EXPECT_EQ(g.at(1, 3), 4.5);
    EXPECT_TRUE(g.missing(1, 2));
    EXPECT_TRUE(g.missing(0, 0));
    ASSERT_EQ(GridDelete(ours.c_str()), 1);  // closes the open layer first
    EXPECT_FALSE(fs::exists(ours));
    // The handle died with the grid. A put through it is refused, and so can't bring the deleted
    // files back.
    EXPECT_LT(PutWindowRow(h, 0, row), 0);
    // Renaming moves the grid: the new name exists and the old one is gone.
    ASSERT_EQ(GridRename((tmp + "/ours2").c_str(), (tmp + "/ours3").c_str()), 1);
    EXPECT_EQ(GridExists((tmp + "/ours3").c_str()), 1);
    EXPECT_EQ(GridExists((tmp + "/ours2").c_str()), 0);
}

TEST_F(GridioTest, DeleteKeepsFilesThatAreNotTheGrids) {
    const std::string wind = copy_data("wind");
    // A file of the user's inside the grid's folder. The delete has to choose the grid's own files
    // and can't remove the folder as a whole; the name stays on disk but no longer counts as a
    // grid.
    std::ofstream(wind + "/notes.txt") << "mine";
    ASSERT_EQ(GridKill(wind.c_str()), 1);
    EXPECT_EQ(GridExists(wind.c_str()), 0);
    EXPECT_TRUE(fs::exists(wind + "/notes.txt"));
    EXPECT_FALSE(fs::exists(wind + "/hdr.adf"));
}

TEST_F(GridioTest, GridExistsOnlyForFoldersGdalOpensAsRasters) {
    fs::create_directory(tmp + "/empty");
    std::ofstream(tmp + "/file") << "x";
    fs::create_directory(tmp + "/junk");
    // A header file of the right name with useless content: the answer must depend on the grid
    // being readable, not on which files are present.
    std::ofstream(tmp + "/junk/hdr.adf") << "not a header";
    EXPECT_EQ(GridExists((data_dir() + "/wind").c_str()), 1);
    // A trailing slash is accepted, while the path of a file inside the grid, on the next line, is
    // not: a grid is named by its folder.
    EXPECT_EQ(GridExists((data_dir() + "/ndvi/").c_str()), 1);
    EXPECT_EQ(GridExists((data_dir() + "/wind/hdr.adf").c_str()), 0);
    EXPECT_EQ(GridExists((tmp + "/empty").c_str()), 0);
    EXPECT_EQ(GridExists((tmp + "/file").c_str()), 0);
    EXPECT_EQ(GridExists((tmp + "/junk").c_str()), 0);
    EXPECT_EQ(GridExists((tmp + "/absent").c_str()), 0);
    EXPECT_EQ(GridExists(""), 0);
    EXPECT_EQ(GridExists(nullptr), 0);
    EXPECT_EQ(CellLyrExists((data_dir() + "/wind").c_str()), 1);
    // A grid is not created over an existing one, nor inside a missing folder.
    double box[4] = {0, 0, 10, 10};
    // copy_data runs first and returns the path of a grid that now exists, so this create meets a
    // taken name. The next one has no parent folder, and the check after it shows that none is
    // made.
    EXPECT_LT(CellLayerCreate(copy_data("ndvi").c_str(), 2, 1, 1, 1, box), 0);
    EXPECT_LT(CellLayerCreate((tmp + "/no/such/grid").c_str(), 2, 1, 1, 1, box), 0);
    EXPECT_FALSE(fs::exists(tmp + "/no"));
}

TEST_F(GridioTest, BadArgumentsAnswerNegativeWithoutCrashing) {
    double box[4] = {0, 0, 10, 10}, cs = 0, st[4];
    // The buffers have 16 cells, which is the width of the window set further down; widening that
    // window means enlarging them too.
    int size[2], t = 0, nc = 0, rl = 0, ibuf[16];
    float fbuf[16];
    char name[8];
    // Each entry pairs the text for the failure message with a call. The lambdas hold references
    // to the locals above and run only in the loop below, in order, so these locals must outlive
    // the list.
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"DescribeGridDbl null path", [&] { return DescribeGridDbl(nullptr, &cs, size, box, st, &t, &nc, &rl); }},
        {"DescribeGridDbl absent", [&] { return DescribeGridDbl("/no/such", &cs, size, box, st, &t, &nc, &rl); }},
        {"CellLayerOpen null", [&] { return CellLayerOpen(nullptr, 1, 1, &t, &cs); }},
        {"CellLayerOpen mode 3", [&] { return CellLayerOpen((data_dir() + "/wind").c_str(), 3, 1, &t, &cs); }},
        {"CellLayerCreate null box", [&] { return CellLayerCreate((tmp + "/g").c_str(), 2, 1, 1, 1, nullptr); }},
        {"CellLayerCreate null path", [&] { return CellLayerCreate(nullptr, 2, 1, 1, 1, box); }},
        {"CellLayerCreate zero cell", [&] { return CellLayerCreate((tmp + "/g").c_str(), 2, 1, 1, 0, box); }},
        {"CellLayerCreate cell type 0", [&] { return CellLayerCreate((tmp + "/g").c_str(), 2, 1, 0, 1, box); }},
        {"CellLayerCreate cell type 99", [&] { return CellLayerCreate((tmp + "/g").c_str(), 2, 1, 99, 1, box); }},
        {"CellLayerCreateTiled bad block", [&] { return CellLayerCreateTiled((tmp + "/g").c_str(), 2, 1, 1, 1, box, 7, 7); }},
        {"AccessWindowSet null", [&] { return AccessWindowSet(nullptr, 1, box); }},
        {"GetWindowRowInt bad handle", [&] { return GetWindowRowInt(12345, 0, ibuf); }},
        {"GetWindowRowFloat negative handle", [&] { return GetWindowRowFloat(-1, 0, fbuf); }},
        {"PutWindowRow bad handle", [&] { return PutWindowRow(99, 0, ibuf); }},
        {"GetWindowRow bad handle", [&] { return GetWindowRow(99, 0, ibuf); }},
        {"CellLyrClose bad handle", [&] { return CellLyrClose(77); }},
        {"CellLyrName bad handle", [&] { return CellLyrName(77, name, 8); }},
        {"CellLyrSta bad handle", [&] { return CellLyrSta(77, st); }},
        {"GridCopy null", [&] { return GridCopy(nullptr, nullptr); }},
        {"GridRename null", [&] { return GridRename(nullptr, "x"); }},
        {"CellLyrDelete null", [&] { return CellLyrDelete(nullptr); }},
        {"GridDelete absent", [&] { return GridDelete("/no/such"); }},
        {"StaGetDbl null", [&] { return StaGetDbl((data_dir() + "/wind").c_str(), nullptr); }},
        {"BndCellRead null path", [&] { return BndCellRead(nullptr, box, &cs); }},
        {"GetMissingFloat null", [&] { return GetMissingFloat(nullptr); }},
        {"WindowBox null", [&] { return WindowBox(nullptr); }},
        {"PrivateWindowBox bad handle", [&] { return PrivateWindowBox(5, box); }},
    };
    for (const auto& [what, call] : calls) EXPECT_LT(call(), 0) << what;
    // All refused creates with a usable path aimed at this folder, so its absence shows that the
    // arguments are checked before anything is made on disk.
    EXPECT_FALSE(fs::exists(tmp + "/g"));

    // A real layer with null buffers, rows outside the window, no window.
    const int h = CellLayerOpen((data_dir() + "/ndvi").c_str(), 1, 1, &t, &cs);
    ASSERT_GE(h, 0);
    // The steps from here depend on their order: the first read must find no window at all, and
    // the ones after it use a window of one row and 16 columns.
    ASSERT_EQ(AccessWindowClear(), 1);
    EXPECT_LT(GetWindowRowFloat(h, 0, fbuf), 0);  // no window
    set_window(0, 0, 16, 1, 1);
    EXPECT_EQ(GetWindowRowFloat(h, 0, fbuf), 1);  // window far from the grid: all missing
    for (float v : fbuf) EXPECT_EQ(v, MF);
    EXPECT_LT(GetWindowRowFloat(h, 0, nullptr), 0);
    // Row 1 is the first row past the one-row window. The rectangle two lines on asks for columns
    // 10 to 16, one more than the window has.
    EXPECT_LT(GetWindowRowInt(h, 1, ibuf), 0);
    EXPECT_LT(GetWindowRowInt(h, -1, ibuf), 0);
    EXPECT_LT(GetWindowRectangleInt(h, 0, 10, 1, 7, ibuf), 0);
    EXPECT_LT(GetWindowCellInt(h, 0, 0, nullptr), 0);
    EXPECT_LT(CellLyrName(h, nullptr, 8), 0);
    EXPECT_LT(CellLyrName(h, name, 0), 0);
    // Four bytes hold three characters and the closing zero. The caller gets that start of the
    // name as a valid string along with the negative answer.
    EXPECT_LT(CellLyrName(h, name, 4), 0);  // too short: truncated, reported
    EXPECT_EQ(std::string(name), (data_dir() + "/ndvi").substr(0, 3));
    EXPECT_EQ(CellLyrClose(h), 1);
    // A handle is good for one close; the second gets an error instead of closing something else.
    EXPECT_LT(CellLyrClose(h), 0);
}

// Every entry point that takes a handle or a pointer, given a stale handle or a null
// pointer next to a live layer of ours opened for update: a negative answer, the grid
// untouched.
TEST_F(GridioTest, NullPointersAndStaleHandlesReachNoEntryPoint) {
    double box[4] = {0, 0, 40, 20};
    set_window(0, 0, 40, 20, 10);
    const std::string grid = tmp + "/g";
    int h = CellLayerCreate(grid.c_str(), 2, 1, 2, 10, box);
    ASSERT_GE(h, 0);
    const float row[4] = {1, 2, 3, 4};
    // Only the first of the two rows is put, so at the end a stray write into either row would
    // show: the first by its values, the second by no longer being missing.
    ASSERT_EQ(PutWindowRow(h, 0, row), 1);
    ASSERT_EQ(CellLyrClose(h), 1);
    int type = 0;
    double cs = 0;
    // Open for update, so that a bad call that went through could really change the grid.
    h = CellLayerOpen(grid.c_str(), 2, 1, &type, &cs);
    ASSERT_GE(h, 0);
    // Far above the one open handle, so it belongs to no layer.
    const int stale = h + 1000;
    double d[4], st[4];
    int i2[2];
    const char* g = grid.c_str();
    // The grid is 4 columns by 2 rows, which fixes the outside cases: column 4, row 2, and a band
    // of 2 rows from row 1. The overflowing rectangle starts at column 1 with INT_MAX columns, so
    // a check that added the two as ints would overflow. The unset case counts on the private
    // window calls before it having been refused, which leaves the layer without one.
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"GridCopy to null", [&] { return GridCopy(g, nullptr); }},
        {"GridRename to null", [&] { return GridRename(g, nullptr); }},
        {"GridDelete null", [&] { return GridDelete(nullptr); }},
        {"GridKill null", [&] { return GridKill(nullptr); }},
        {"CellLayerCreateTiled null path", [&] { return CellLayerCreateTiled(nullptr, 2, 1, 2, 10, box, 16, 16); }},
        {"CellLayerCreateTiled null box", [&] { return CellLayerCreateTiled((tmp + "/t").c_str(), 2, 1, 2, 10, nullptr, 16, 16); }},
        {"CellLyrCloseNoVat stale", [&] { return CellLyrCloseNoVat(stale); }},
        {"CellLyrGetIO stale", [&] { return CellLyrGetIO(stale); }},
        {"CellLyrSetIO stale", [&] { return CellLyrSetIO(stale, 1); }},
        {"CellLyrSetIO bad type", [&] { return CellLyrSetIO(h, 0); }},
        {"CellLyrItem null", [&] { return CellLyrItem(h, nullptr, 8); }},
        {"CellLyrItem stale", [&] { char t[8]; return CellLyrItem(stale, t, 8); }},
        {"CellLyrEvalType stale", [&] { return CellLyrEvalType(stale); }},
        {"CellLyrBlockSize stale", [&] { return CellLyrBlockSize(stale, i2, i2 + 1); }},
        {"CellLyrSta null", [&] { return CellLyrSta(h, nullptr); }},
        {"XY2WindowColRow NaN", [&] { return XY2WindowColRow(NAN, 5, i2, i2 + 1); }},
        {"PrivateAccessWindowSet null box", [&] { return PrivateAccessWindowSet(h, nullptr, 10, d); }},
        {"PrivateAccessWindowSet stale", [&] { return PrivateAccessWindowSet(stale, box, 10, d); }},
        {"PrivateWindowCols stale", [&] { return PrivateWindowCols(stale); }},
        {"PrivateWindowRows stale", [&] { return PrivateWindowRows(stale); }},
        {"PrivateWindowBox null", [&] { return PrivateWindowBox(h, nullptr); }},
        {"XY2PrivateWindowColRow stale", [&] { return XY2PrivateWindowColRow(stale, 5, 5, i2, i2 + 1); }},
        {"XY2PrivateWindowColRow unset", [&] { return XY2PrivateWindowColRow(h, 5, 5, nullptr, nullptr); }},
        {"PrivateAccessWindowClear stale", [&] { return PrivateAccessWindowClear(stale); }},
        {"GetWindowRow null", [&] { return GetWindowRow(h, 0, nullptr); }},
        {"GetWindowRowInt null", [&] { return GetWindowRowInt(h, 0, nullptr); }},
        {"PutWindowRow null", [&] { return PutWindowRow(h, 0, nullptr); }},
        {"GetWindowBand null", [&] { return GetWindowBand(h, 0, 1, nullptr); }},
        {"GetWindowBandFloat null", [&] { return GetWindowBandFloat(h, 0, 1, nullptr); }},
        {"GetWindowBandInt null", [&] { return GetWindowBandInt(h, 0, 1, nullptr); }},
        {"GetWindowBandInt too many rows", [&] { int b[8]; return GetWindowBandInt(h, 1, 2, b); }},
        {"PutWindowBand null", [&] { return PutWindowBand(h, 0, 1, nullptr); }},
        {"PutWindowBand stale", [&] { return PutWindowBand(stale, 0, 1, row); }},
        {"GetWindowRectangle null", [&] { return GetWindowRectangle(h, 0, 0, 1, 1, nullptr); }},
        {"GetWindowRectangleFloat null", [&] { return GetWindowRectangleFloat(h, 0, 0, 1, 1, nullptr); }},
        {"GetWindowRectangleInt negative size", [&] { int b[4]; return GetWindowRectangleInt(h, 0, 0, -1, 1, b); }},
        {"PutWindowRectangle null", [&] { return PutWindowRectangle(h, 0, 0, 1, 1, nullptr); }},
        {"PutWindowRectangle overflowing", [&] { return PutWindowRectangle(h, 0, 1, 1, INT_MAX, row); }},
        {"GetWindowCell null", [&] { return GetWindowCell(h, 0, 0, nullptr); }},
        {"GetWindowCellFloat null", [&] { return GetWindowCellFloat(h, 0, 0, nullptr); }},
        {"GetWindowCellInt outside", [&] { int c; return GetWindowCellInt(h, 0, 4, &c); }},
        {"PutWindowCellFloat stale", [&] { return PutWindowCellFloat(stale, 0, 0, 1.f); }},
        {"PutWindowCellInt outside", [&] { return PutWindowCellInt(h, 2, 0, 1); }},
        {"PutWindowCell null", [&] { return PutWindowCell(h, 0, 0, nullptr); }},
        {"StaGetDbl null path", [&] { return StaGetDbl(nullptr, st); }},
        {"StaGetMinmaxDbl null", [&] { return StaGetMinmaxDbl(g, nullptr); }},
        {"DescribeGridDbl not a grid", [&] { return DescribeGridDbl(tmp.c_str(), d, i2, d, st, i2, i2, i2); }},
    };
    for (const auto& [what, call] : calls) EXPECT_LT(call(), 0) << what;
    // The close must still succeed: none of the refused calls may have closed or damaged the live
    // layer.
    ASSERT_EQ(CellLyrClose(h), 1);
    EXPECT_FALSE(fs::exists(tmp + "/t"));
    const GdalGrid back = gdal_read(grid);
    ASSERT_EQ(back.cells.size(), 8u);
    EXPECT_EQ(std::vector<double>(back.cells.begin(), back.cells.begin() + 4), (std::vector<double>{1, 2, 3, 4}));
    for (int i = 4; i < 8; ++i) EXPECT_TRUE(back.missing(1, i - 4));
}

TEST_F(GridioTest, LayerFactsAndMissingFloat) {
    float mf = 0;
    ASSERT_EQ(GetMissingFloat(&mf), 1);
    // The float marker is the lowest finite float, the same number as MF, so a real cell of that
    // value can't be told from a missing one.
    EXPECT_EQ(mf, -FLT_MAX);
    const std::string ndvi = data_dir() + "/ndvi";
    int t = 0;
    double cs = 0;
    const int h = CellLayerOpen(ndvi.c_str(), 1, 1, &t, &cs);
    ASSERT_GE(h, 0);
    EXPECT_EQ(CellLyrEvalType(h), 2);
    EXPECT_EQ(CellLyrGetIO(h), 1);
    // The setting can be changed on a layer opened for reading, and the getter must report the new
    // value. The test only asks for it back and puts no cells, so the sample grid stays as it is.
    EXPECT_EQ(CellLyrSetIO(h, 2), 1);
    EXPECT_EQ(CellLyrGetIO(h), 2);
    char name[512];
    ASSERT_EQ(CellLyrName(h, name, sizeof name), 1);
    // The name is the path exactly as it was given to the open call; with 512 bytes there is room
    // for it, and the answer is 1 and not the truncation error.
    EXPECT_EQ(std::string(name), ndvi);
    ASSERT_EQ(CellLyrItem(h, name, sizeof name), 1);
    EXPECT_EQ(std::string(name), "VALUE");
    int bx = 0, by = 0;
    ASSERT_EQ(CellLyrBlockSize(h, &bx, &by), 1);
    EXPECT_GT(bx, 0);
    EXPECT_GT(by, 0);
    double lst[4], gst[4];
    ASSERT_EQ(CellLyrSta(h, lst), 1);  // computed from the cells
    ASSERT_EQ(StaGetDbl(ndvi.c_str(), gst), 1);  // what sta.adf holds
    // The tolerance is relative to each stored number, so small and large statistics are held to
    // the same number of digits.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(lst[i], gst[i], 1e-9 * std::fabs(gst[i])) << i;
    double box[4], bcs = 0;
    ASSERT_EQ(BndCellRead(ndvi.c_str(), box, &bcs), 1);
    // The cell size by path must equal the one the open layer gave, without any tolerance.
    EXPECT_EQ(bcs, cs);
    // This variant of the close has to accept a live handle and answer like CellLyrClose.
    EXPECT_EQ(CellLyrCloseNoVat(h), 1);
}

// A layer being written answers from the cells it holds so far, the cells never
// written counting as missing, and its grid's sta.adf holds the same on close.
TEST_F(GridioTest, StatisticsOfALayerBeingWrittenComeFromItsCells) {
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        const std::string path = tmp + "/sta" + std::to_string(type);
        set_window(0, 0, 300, 20, 10);
        double box[4] = {0, 0, 300, 20};
        const int h = CellLayerCreate(path.c_str(), 2, 1, type, 10, box);
        ASSERT_GE(h, 0);
        std::vector<double> values;
        // 1 to 30 and 100 are 31 values with the sum 565, so the mean is about 18.226 and the
        // sample deviation about 17.47. Counting the 29 unwritten cells of row 1 as zeros would
        // make the minimum 0 and the mean about 9.4.
        for (int c = 0; c < 30; ++c) values.push_back(c + 1);
        values.push_back(100);
        // Both kinds of single-cell put go to both layer types, so in each run one of them has to
        // convert.
        for (int c = 0; c < 30; ++c) ASSERT_EQ(PutWindowCellInt(h, 0, c, c + 1), 1);
        ASSERT_EQ(PutWindowCellFloat(h, 1, 0, 100.0f), 1);  // the rest of row 1 stays unwritten
        long double sum = 0, ss = 0;
        for (double v : values) sum += v;
        const long double mean = sum / values.size();
        for (double v : values) ss += (v - mean) * (v - mean);
        double st[4];
        // Asked while the layer is still open, so the answer has to include cells that may not
        // have reached the files.
        ASSERT_EQ(CellLyrSta(h, st), 1);
        EXPECT_EQ(st[0], 1.0);
        EXPECT_EQ(st[1], 100.0);
        EXPECT_NEAR(st[2], static_cast<double>(mean), 1e-12 * static_cast<double>(mean));
        // Divides by one less than the number of values, the same sample form that the sample
        // grids' sta.adf uses.
        const double sd = static_cast<double>(std::sqrt(ss / (values.size() - 1)));
        EXPECT_NEAR(st[3], sd, 1e-12 * sd);
        ASSERT_EQ(CellLyrClose(h), 1);
        // Exact equality: the close must store the very doubles that the open layer answered, with
        // no loss on the way through the file.
        EXPECT_EQ(sta_file(path), std::vector<double>(st, st + 4));
    }
}

}  // namespace
