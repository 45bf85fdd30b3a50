// GridWriteProjection: a grid's prj.adf in ESRI WKT, written all or nothing.
#include <ogr_srs_api.h>

#include <fstream>
#include <sstream>

#include "tests/cpp/gridio/gridio_fixture.h"

// Checks a grid's projection file by two routes: written into an existing grid folder by
// GridWriteProjection, or set on the window first so that grids created afterwards carry it. The
// tests make their rasters in the fixture's temporary folder, call the C entry points, then
// compare return codes, the raw bytes of prj.adf and what GDAL reads back. The window's projection
// is state shared between calls, so the order of setting the window, setting the projection and
// creating a grid matters.
extern "C" int GridWriteProjection(const char* path, const char* text);
extern "C" int GridSetWindowProjection(const char* text);

namespace gridio_test {
namespace {

std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Compares by meaning, not by text, since ESRI and EPSG spell the same system differently. Input
// that OGR cannot parse gives false, and both handles are destroyed on that path too.
bool same_srs(const std::string& a_wkt, const char* b_user) {
    OGRSpatialReferenceH a = OSRNewSpatialReference(nullptr);
    OGRSpatialReferenceH b = OSRNewSpatialReference(nullptr);
    const bool ok = OSRSetFromUserInput(a, a_wkt.c_str()) == OGRERR_NONE &&
                    OSRSetFromUserInput(b, b_user) == OGRERR_NONE && OSRIsSame(a, b);
    OSRDestroySpatialReference(a);
    OSRDestroySpatialReference(b);
    return ok;
}

class ProjectionTest : public GridioTest {
protected:
    std::string grid() {
        const std::string path = tmp + "/g";
        // Cells count up by row, 0 to 11, so a cell read back shows its own position: row 2,
        // column 3 holds 2 * 4 + 3 = 11.
        write_grid(path, 1, 3, 4, 10, 500000, 4000000, [](int r, int c) { return r * 4 + c; });
        return path;
    }
};

TEST_F(ProjectionTest, WritesEsriWktThatGdalReadsAsTheSameProjection) {
    const std::string g = grid();
    ASSERT_EQ(GridWriteProjection(g.c_str(), "EPSG:32633"), 1);
    const std::string prj = slurp(g + "/prj.adf");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(prj.rfind("PROJCS[\"WGS_1984_UTM_Zone_33N\"", 0), 0u) << prj;
    const GdalGrid back = gdal_read(g);
    EXPECT_EQ(back.driver, "AIG");
    EXPECT_TRUE(same_srs(back.wkt, "EPSG:32633")) << back.wkt;
    EXPECT_EQ(back.at(2, 3), 11);
    // No file of the write is left beside it.
    EXPECT_EQ(file_bytes(g).count("prjnew.adf"), 0u);
}

TEST_F(ProjectionTest, EsriTextIsWrittenAsItIsAndBadTextChangesNothing) {
    const std::string g = grid();
    // Keyword lines rather than WKT: they must come back byte for byte, yet GDAL has to understand
    // them as UTM zone 34.
    const std::string old_style =
        "Projection    UTM\nZone          34\nDatum         WGS84\nSpheroid      WGS84\nUnits         METERS\n"
        "Zunits        NO\nParameters    \n";
    ASSERT_EQ(GridWriteProjection(g.c_str(), old_style.c_str()), 1);
    EXPECT_EQ(slurp(g + "/prj.adf"), old_style);
    EXPECT_TRUE(same_srs(gdal_read(g).wkt, "EPSG:32634"));
    // Taken after the good write, so a refused call that truncated or replaced prj.adf would show
    // up in the comparison below.
    const auto before = file_bytes(g);
    struct Case {
        const char* path;
        const char* text;
        int code;
    };
    const std::string missing = tmp + "/none";
    const Case cases[] = {{g.c_str(), "not a projection at all", -1},
                          {g.c_str(), "", -1},
                          {g.c_str(), nullptr, -1},
                          {nullptr, "EPSG:32633", -1},
                          {missing.c_str(), "EPSG:32633", -2}};
    // The null text is swapped for a word because streaming a null char pointer is undefined.
    for (const auto& c : cases) EXPECT_EQ(GridWriteProjection(c.path, c.text), c.code) << (c.text ? c.text : "null");
    EXPECT_EQ(file_bytes(g), before);
}

TEST_F(ProjectionTest, RastersNotOursAreRefused) {
    const std::string src = copy_data("ndvi");
    // A GeoTIFF file beside the grids: read by the library, never written.
    const std::string tif = tmp + "/r.tif";
    GDALDriverH drv = GDALGetDriverByName("GTiff");
    GDALDatasetH ds = GDALCreate(drv, tif.c_str(), 2, 2, 1, GDT_Byte, nullptr);
    ASSERT_NE(ds, nullptr);
    // Closing flushes the dataset, so the file is complete on disk before the library looks at it.
    GDALClose(ds);
    EXPECT_EQ(GridWriteProjection(tif.c_str(), "EPSG:32633"), -4);
    // An ESRI grid of another tool takes the file like ours.
    EXPECT_EQ(GridWriteProjection(src.c_str(), "EPSG:32634"), 1);
    EXPECT_TRUE(same_srs(gdal_read(src).wkt, "EPSG:32634"));
}

TEST_F(ProjectionTest, AGridCreatedThroughTheWindowGetsItsProjectionWithItsCells) {
    // Clears whatever window an earlier test left, so that the -6 below does not depend on test
    // order.
    EXPECT_EQ(AccessWindowClear(), 1);
    EXPECT_EQ(GridSetWindowProjection("EPSG:32633"), -6);  // no window
    set_window(0, 0, 40, 30, 10);
    EXPECT_EQ(GridSetWindowProjection("not a projection"), -1);
    EXPECT_EQ(GridSetWindowProjection(nullptr), -1);
    ASSERT_EQ(GridSetWindowProjection("EPSG:32633"), 1);
    double box[4] = {0, 0, 40, 30};
    const std::string g = tmp + "/made";
    const int h = CellLayerCreate(g.c_str(), 2, 1, 1, 10, box);
    ASSERT_GE(h, 0);
    const int row[4] = {1, 2, 3, 4};
    // The 40 by 30 box at cell size 10 gives 4 columns and 3 rows.
    for (int r = 0; r < 3; ++r) ASSERT_EQ(PutWindowRow(h, r, row), 1);
    ASSERT_EQ(CellLyrClose(h), 1);
    EXPECT_TRUE(same_srs(slurp(g + "/prj.adf"), "EPSG:32633"));
    EXPECT_TRUE(same_srs(gdal_read(g).wkt, "EPSG:32633"));
    // "" takes it away for the grids created next; setting the window does too.
    ASSERT_EQ(GridSetWindowProjection(""), 1);
    const std::string bare = tmp + "/bare";
    const int h2 = CellLayerCreate(bare.c_str(), 2, 1, 1, 10, box);
    ASSERT_GE(h2, 0);
    ASSERT_EQ(CellLyrClose(h2), 1);
    EXPECT_EQ(file_bytes(bare).count("prj.adf"), 0u);
    ASSERT_EQ(GridSetWindowProjection("EPSG:32634"), 1);
    // The same window set again still drops the projection, so a caller must set the window first
    // and the projection after it.
    set_window(0, 0, 40, 30, 10);
    const std::string again = tmp + "/again";
    const int h3 = CellLayerCreate(again.c_str(), 2, 1, 1, 10, box);
    ASSERT_GE(h3, 0);
    ASSERT_EQ(CellLyrClose(h3), 1);
    EXPECT_EQ(file_bytes(again).count("prj.adf"), 0u);
}

}  // namespace
}  // namespace gridio_test
