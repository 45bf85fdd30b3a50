// Edges of the format and of the paths the library writes to: integer tiles at the
// boundaries between tile types, infinities in float grids, cells below a grid's last
// row inside its last band of tiles, the tile file's length field, folders of the user
// named like grid files, and grid names that are dangling links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "gridio/esri_files.h"
#include "gridio/esri_tilestat.h"
#include "tests/cpp/gridio/gridio_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace gridio_test;

std::string bytes_of(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
std::uint32_t be32(const std::string& b, size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<unsigned char>(b[at + 3]);
}
// Offset (bytes) of tile t's size field in the tile file.
size_t tile_at(const std::string& folder, int t) {
    return 2 * size_t{be32(bytes_of(folder + "/w001001x.adf"), 100 + 8 * static_cast<size_t>(t))};
}

class EsriEdgesTest : public GridioTest {};

// A rectangle of float values through a layer of cell type `type` (integers truncated).
int put_float_rect(int h, int type, int r0, int c0, int nr, int nc, const std::vector<float>& v) {
    if (type == 2) return PutWindowRectangle(h, r0, c0, nr, nc, v.data());
    std::vector<int> i(v.begin(), v.end());
    return PutWindowRectangle(h, r0, c0, nr, nc, i.data());
}

// One tile of 256 x 16 integer cells from `lo` spanning `span` (lo and lo + span both
// present), with or without a missing cell: the type byte the encoder picks, and GDAL
// and the library read every cell back.
struct Span {
    std::int64_t lo, span;
    bool missing;
    unsigned char type;
};

TEST_F(EsriEdgesTest, IntegerTilesAtTheBoundariesBetweenTileTypesReadBackExactly) {
    const Span cases[] = {
        {0, 0, false, 0x00},        {7, 255, false, 0x08},          {7, 256, false, 0x10},
        {-300, 65535, false, 0x10}, {-300, 65536, false, 0x20},     {100, 255, true, 0xD7},
        {100, 256, true, 0x20},     {-2147483646, 4294967293LL, false, 0x20},
    };
    int k = 0;
    for (const Span& s : cases) {
        SCOPED_TRACE(testing::Message() << "from " << s.lo << " spanning " << s.span << (s.missing ? ", a missing cell" : ""));
        const std::string g = tmp + "/t" + std::to_string(k++);
        auto value = [&](int r, int c) -> double {
            if (s.missing && r == 3 && c == 3) return NAN;
            if (r == 0 && c == 0) return static_cast<double>(s.lo + s.span);
            if (r == 0 && c == 1) return static_cast<double>(s.lo);
            return static_cast<double>(s.lo + (static_cast<std::int64_t>(r) * 256 + c) % (s.span + 1));
        };
        write_grid(g, 1, 16, 256, 1, 0, 0, value);
        const std::string tiles = bytes_of(g + "/w001001.adf");
        EXPECT_EQ(static_cast<unsigned char>(tiles[tile_at(g, 0) + 2]), s.type);
        const GdalGrid r = gdal_read(g);
        ASSERT_EQ(r.nx, 256);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 256; ++x) {
                const double want = value(y, x);
                if (std::isnan(want)) ASSERT_TRUE(r.missing(y, x));
                else ASSERT_EQ(r.at(y, x), want) << y << "," << x;
            }
        const std::vector<double> sta = sta_file(g);
        EXPECT_EQ(sta[0], static_cast<double>(s.lo));
        EXPECT_EQ(sta[1], static_cast<double>(s.lo + s.span));
    }
}

// Infinities are cells of a float grid, not missing values: GDAL and the library read
// them back, and the statistics count them.
TEST_F(EsriEdgesTest, InfinitiesInAFloatGridAreCellsNotMissing) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::string g = tmp + "/inf";
    auto value = [&](int r, int c) -> double {
        if (r == 1 && c == 2) return inf;
        if (r == 5 && c == 300) return NAN;
        return r * 0.5 + c;
    };
    write_grid(g, 2, 20, 400, 1, 0, 0, value);
    GdalGrid r = gdal_read(g);
    ASSERT_EQ(r.nx, 400);
    EXPECT_EQ(r.at(1, 2), inf);
    EXPECT_TRUE(r.missing(5, 300));
    EXPECT_EQ(sta_file(g)[1], inf);
    double cs, box[4], st[4];
    int size[2], type, nc, rl;
    ASSERT_EQ(DescribeGridDbl(g.c_str(), &cs, size, box, st, &type, &nc, &rl), 1);
    EXPECT_EQ(st[1], inf);
    EXPECT_EQ(st[0], 0.0);
    // An update in place keeps them, and adds a negative one.
    ASSERT_EQ(AccessWindowSet(box, cs, box), 1);
    int h = CellLayerOpen(g.c_str(), 2, 1, &type, &cs);
    ASSERT_GE(h, 0);
    ASSERT_EQ(PutWindowCellFloat(h, 19, 399, -std::numeric_limits<float>::infinity()), 1);
    ASSERT_EQ(CellLyrClose(h), 1);
    r = gdal_read(g);
    EXPECT_EQ(r.at(1, 2), inf);
    EXPECT_EQ(r.at(19, 399), -inf);
    EXPECT_EQ(sta_file(g)[0], -inf);
    EXPECT_EQ(sta_file(g)[1], inf);
    h = CellLayerOpen(g.c_str(), 1, 1, &type, &cs);
    ASSERT_GE(h, 0);
    float cell = 0;
    ASSERT_EQ(GetWindowCellFloat(h, 19, 399, &cell), 1);
    EXPECT_EQ(cell, -std::numeric_limits<float>::infinity());
    CellLyrClose(h);
}

// Cells stored in the last band of tiles below the grid's last row (another tool may
// leave anything there) are no cells: an update, in place or whole, neither counts
// nor keeps them.
TEST_F(EsriEdgesTest, CellsBelowTheLastRowOfATileAreNoCells) {
    for (bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "in place" : "written whole");
        const std::string g = tmp + (inPlace ? "/below_in" : "/below_whole");
        write_grid(g, 2, 20, 300, 1, 0, 0, [](int r, int c) { return r + c * 0.25; });
        gridio::esri::TileStats ts;
        ASSERT_TRUE(gridio::esri::load_tile_stats(g, 2, ts));
        // Tile 2 (band 1, column 0) holds rows 16..31; rows 20.. lie below the grid.
        const size_t at = tile_at(g, 2);
        {
            std::fstream f(g + "/w001001.adf", std::ios::in | std::ios::out | std::ios::binary);
            const unsigned char big[4] = {0x44, 0x79, 0xC0, 0x00};  // 999.0f
            for (int row = 4; row < 16; ++row) {
                f.seekp(static_cast<std::streamoff>(at + 2 + 4 * (row * 256 + 10)));
                f.write(reinterpret_cast<const char*>(big), 4);
            }
        }
        if (inPlace) ASSERT_TRUE(gridio::esri::save_tile_stats(g, ts));  // still vouched for
        double box[4] = {0, 0, 300, 20};
        ASSERT_EQ(AccessWindowSet(box, 1, box), 1);
        int type = 0;
        double cs = 0;
        const int h = CellLayerOpen(g.c_str(), 2, 1, &type, &cs);
        ASSERT_GE(h, 0);
        ASSERT_EQ(PutWindowCellFloat(h, 18, 11, 5.5f), 1);  // in tile 2
        ASSERT_EQ(CellLyrClose(h), 1);
        const std::vector<double> sta = sta_file(g);
        EXPECT_EQ(sta[1], 19 + 299 * 0.25) << "cells below the last row counted";
        gridio::esri::TileSource src;
        ASSERT_TRUE(src.open(g));
        std::vector<std::int32_t> cells(256 * 16);
        ASSERT_EQ(src.read(2, cells.data()), gridio::esri::TileStatus::Ok);
        float below;
        std::memcpy(&below, &cells[static_cast<size_t>(8 * 256 + 10)], 4);
        EXPECT_EQ(below, MF) << "a cell below the last row kept";
        float written;
        std::memcpy(&written, &cells[static_cast<size_t>(2 * 256 + 11)], 4);
        EXPECT_EQ(written, 5.5f);
    }
}

// The tile file's length field says the file's length after every write that appends.
TEST_F(EsriEdgesTest, TheTileFileLengthFieldFollowsAppends) {
    for (int type : {1, 2}) {
        const std::string g = tmp + "/len" + std::to_string(type);
        write_grid(g, type, 40, 600, 1, 0, 0, [](int r, int c) { return r < 16 ? (r + c) % 50 : NAN; });
        std::string b = bytes_of(g + "/w001001.adf");
        EXPECT_EQ(be32(b, 24), b.size() / 2) << "after the create";
        double box[4] = {0, 0, 600, 40};
        ASSERT_EQ(AccessWindowSet(box, 1, box), 1);
        int t = 0;
        double cs = 0;
        for (int round = 0; round < 3; ++round) {
            const int h = CellLayerOpen(g.c_str(), 2, 1, &t, &cs);
            ASSERT_GE(h, 0);
            ASSERT_EQ(PutWindowCellInt(h, 20 + round, 500 - round, 70000 + round), 1);
            ASSERT_EQ(CellLyrClose(h), 1);
            b = bytes_of(g + "/w001001.adf");
            EXPECT_EQ(be32(b, 24), b.size() / 2) << "after update " << round;
            EXPECT_EQ(be32(bytes_of(g + "/w001001x.adf"), 24), fs::file_size(g + "/w001001x.adf") / 2);
        }
        EXPECT_EQ(gdal_read(g).at(22, 498), 70002);
    }
}

// Updates append; the bytes no index entry reaches any more are dead. Once they
// outweigh the live ones (and a floor of 2 MiB), the next update writes the grid anew,
// compact: the tile file never grows without bound, and the cells stay.
TEST_F(EsriEdgesTest, DeadBytesAreCompactedAway) {
    const std::string g = tmp + "/dead";
    write_grid(g, 2, 32, 512, 1, 0, 0, [](int r, int c) { return r * 512.0 + c; });
    const std::uintmax_t fresh = fs::file_size(g + "/w001001.adf");
    double box[4] = {0, 0, 512, 32};
    ASSERT_EQ(AccessWindowSet(box, 1, box), 1);
    std::uintmax_t largest = 0;
    int compactions = 0;
    ino_t ino = 0;
    {
        struct stat st {};
        ASSERT_EQ(::stat((g + "/w001001.adf").c_str(), &st), 0);
        ino = st.st_ino;
    }
    for (int i = 0; i < 400; ++i) {
        int type = 0;
        double cs = 0;
        const int h = CellLayerOpen(g.c_str(), 2, 1, &type, &cs);
        ASSERT_GE(h, 0);
        std::vector<float> block(16 * 512, static_cast<float>(i));
        ASSERT_EQ(PutWindowRectangle(h, 0, 0, 16, 512, block.data()), 1);  // two tiles, 32 KiB
        ASSERT_EQ(CellLyrClose(h), 1);
        largest = std::max(largest, fs::file_size(g + "/w001001.adf"));
        struct stat st {};
        ASSERT_EQ(::stat((g + "/w001001.adf").c_str(), &st), 0);
        if (st.st_ino != ino) ++compactions, ino = st.st_ino;
    }
    EXPECT_GT(compactions, 0);
    EXPECT_LE(largest, 2 * fresh + (2u << 20) + (64u << 10)) << "the tile file grew past the compaction share";
    const GdalGrid r = gdal_read(g);
    EXPECT_EQ(r.at(3, 300), 399);
    EXPECT_EQ(r.at(20, 7), 20 * 512 + 7);
}

// Rectangles of part of a row, through windows that map one to one onto the layer,
// shifted off its edges, and through a coarser window (whole rows merged instead): the
// cells under the rectangle change, every other stays, in both cell types.
TEST_F(EsriEdgesTest, RectanglesOfPartRowsTouchTheirCellsAlone) {
    struct Win {
        const char* name;
        double x0, y0, x1, y1, cs;
    } wins[] = {{"equal", 0, 0, 600, 40, 1}, {"shifted", -5, -3, 595, 37, 1}, {"coarser", 0, 0, 600, 40, 2}};
    for (int type : {1, 2})
        for (const Win& w : wins) {
            SCOPED_TRACE(testing::Message() << w.name << " type " << type);
            const std::string g = tmp + "/rect_" + w.name + std::to_string(type);
            auto value = [](int r, int c) { return static_cast<double>((r * 17 + c * 3) % 500); };
            write_grid(g, type, 40, 600, 1, 0, 0, value);
            double box[4] = {w.x0, w.y0, w.x1, w.y1};
            ASSERT_EQ(AccessWindowSet(box, w.cs, box), 1);
            int t = 0;
            double cs = 0;
            const int h = CellLayerOpen(g.c_str(), 2, 1, &t, &cs);
            ASSERT_GE(h, 0);
            const int r0 = 2, c0 = 250, nr = 9, nc = 13;
            std::vector<float> rect(nr * nc);
            for (int i = 0; i < nr * nc; ++i) rect[i] = 1000.0f + i;
            ASSERT_EQ(put_float_rect(h, t, r0, c0, nr, nc, rect), 1);
            // Read back through the same window: the rectangle, and a cell beside it.
            std::vector<float> back(nr * nc);
            ASSERT_EQ(GetWindowRectangleFloat(h, r0, c0, nr, nc, back.data()), 1);
            EXPECT_EQ(back, rect);
            ASSERT_EQ(CellLyrClose(h), 1);
            // In layer cells: window cell (r, c) covers layer cells from the window's
            // corner, cs at a time.
            const GdalGrid got = gdal_read(g);
            const int lr0 = static_cast<int>(40 - w.y1), lc0 = static_cast<int>(w.x0);
            const int k = static_cast<int>(w.cs);
            for (int r = 0; r < 40; ++r)
                for (int c = 0; c < 600; ++c) {
                    // The window cell whose centre this layer cell lies under, if any.
                    const int wr = (r - lr0) / k, wc = (c - lc0) / k;
                    const bool centre = (r - lr0) % k == k / 2 && (c - lc0) % k == k / 2;
                    const bool under = r - lr0 >= 0 && c - lc0 >= 0 && centre && wr >= r0 && wr < r0 + nr && wc >= c0 &&
                                       wc < c0 + nc;
                    const double want = under ? 1000.0 + (wr - r0) * nc + (wc - c0) : value(r, c);
                    ASSERT_EQ(got.at(r, c), want) << r << "," << c;
                }
        }
}

// An update that runs out of room part way through its appends takes them back: the
// tile file is its old length again, byte for byte, and the next update (with room)
// still goes in place, not whole.
TEST_F(EsriEdgesTest, AnUpdateCutShortByAFullDiskTakesItsAppendsBack) {
    const std::string g = tmp + "/cut";
    write_grid(g, 2, 64, 512, 1, 0, 0, [](int r, int c) { return r + c * 0.5; });
    const std::string before = bytes_of(g + "/w001001.adf");
    struct stat st {};
    ASSERT_EQ(::stat((g + "/w001001.adf").c_str(), &st), 0);
    const ino_t ino = st.st_ino;
    double box[4] = {0, 0, 512, 64};
    ASSERT_EQ(AccessWindowSet(box, 1, box), 1);
    int type = 0;
    double cs = 0;
    int h = CellLayerOpen(g.c_str(), 2, 1, &type, &cs);
    ASSERT_GE(h, 0);
    std::vector<float> block(64 * 512, 7.5f);  // 8 tiles of 16 KiB to append
    ASSERT_EQ(PutWindowRectangle(h, 0, 0, 64, 512, block.data()), 1);
    int closed = 1;
    {
        FileSizeLimit limit(before.size() + 40000);  // room for two of them
        closed = CellLyrClose(h);
    }
    EXPECT_LT(closed, 0);
    EXPECT_EQ(bytes_of(g + "/w001001.adf"), before) << "the appends were not taken back";
    EXPECT_EQ(gdal_read(g).at(10, 10), 10 + 5.0);
    h = CellLayerOpen(g.c_str(), 2, 1, &type, &cs);
    ASSERT_GE(h, 0);
    ASSERT_EQ(PutWindowCellFloat(h, 1, 1, -3.0f), 1);
    ASSERT_EQ(CellLyrClose(h), 1);
    ASSERT_EQ(::stat((g + "/w001001.adf").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, ino) << "written whole after the failed update";
    EXPECT_EQ(gdal_read(g).at(1, 1), -3.0);
}

// tilestat.adf is a cache of moments: one vouched for afresh but holding other
// records' figures (rooms stretched to the end of the file, moments exchanged) never
// decides which bytes an update writes, or where: the cells GDAL reads are the cells
// written, tile for tile.
TEST_F(EsriEdgesTest, AForgedTileStatFileNeverMovesCells) {
    const std::string g = tmp + "/forged";
    auto value = [](int r, int c) { return static_cast<double>((r * 13 + c) % 251); };
    write_grid(g, 1, 48, 768, 1, 0, 0, value);
    gridio::esri::TileStats ts;
    ASSERT_TRUE(gridio::esri::load_tile_stats(g, 1, ts));
    ASSERT_GE(ts.recs.size(), 3u);
    std::swap(ts.recs[0].m, ts.recs[1].m);
    const std::uint64_t words = fs::file_size(g + "/w001001.adf") / 2;
    // The tile stored last may claim every word up to the end of the file.
    std::size_t lastSlot = 0;
    for (std::size_t i = 0; i < ts.recs.size(); ++i)
        if (be32(bytes_of(g + "/w001001x.adf"), 100 + 8 * static_cast<size_t>(ts.recs[i].id)) >
            be32(bytes_of(g + "/w001001x.adf"), 100 + 8 * static_cast<size_t>(ts.recs[lastSlot].id)))
            lastSlot = i;
    const std::uint32_t off = be32(bytes_of(g + "/w001001x.adf"), 100 + 8 * static_cast<size_t>(ts.recs[lastSlot].id));
    ts.recs[lastSlot].room = static_cast<std::uint32_t>(words - off - 1);
    ASSERT_TRUE(gridio::esri::save_tile_stats(g, ts));
    ASSERT_TRUE(gridio::esri::load_tile_stats(g, 1, ts)) << "the forged file is not taken for sound";
    double box[4] = {0, 0, 768, 48};
    ASSERT_EQ(AccessWindowSet(box, 1, box), 1);
    int type = 0;
    double cs = 0;
    const int h = CellLayerOpen(g.c_str(), 2, 1, &type, &cs);
    ASSERT_GE(h, 0);
    // Every tile changes, growing to 32-bit cells: in the old slots they would not fit.
    std::vector<int> block(48 * 768);
    for (int r = 0; r < 48; ++r)
        for (int c = 0; c < 768; ++c) block[static_cast<size_t>(r) * 768 + c] = 1000000 + r * 1000 + c;
    ASSERT_EQ(PutWindowRectangle(h, 0, 0, 48, 768, block.data()), 1);
    ASSERT_EQ(CellLyrClose(h), 1);
    const GdalGrid got = gdal_read(g);
    for (int r = 0; r < 48; ++r)
        for (int c = 0; c < 768; ++c) ASSERT_EQ(got.at(r, c), 1000000 + r * 1000 + c) << r << "," << c;
}

// A folder of the user's named like a grid file, inside a folder that holds no grid
// (a leftover) or inside a grid, is never removed: not by a create that fails on it,
// not by a delete, not by a copy.
TEST_F(EsriEdgesTest, AFolderNamedLikeAGridFileIsNeverRemoved) {
    double box[4] = {0, 0, 30, 20};
    ASSERT_EQ(AccessWindowSet(box, 1, box), 1);
    for (const char* leaf : {"w001001.adf", "w001001x.adf", "sta.adf", "hdr.adf"}) {
        SCOPED_TRACE(leaf);
        const std::string left = tmp + "/left_" + std::string(leaf).substr(0, std::string(leaf).size() - 4);
        fs::create_directories(left + "/" + leaf);  // empty: the easiest to remove by mistake
        const int h = CellLayerCreate(left.c_str(), 2, 1, 1, 1, box);
        if (h >= 0) CellLyrClose(h);
        EXPECT_TRUE(fs::is_directory(left + "/" + leaf)) << "the user's folder was removed";
        EXPECT_EQ(GridKill(left.c_str()) == 1, h >= 0 && std::string(leaf) != "hdr.adf");
        EXPECT_TRUE(fs::is_directory(left + "/" + leaf)) << "the user's folder was removed";
    }
    // Inside a grid: deleting the grid leaves the folder (and the folder holding it).
    const std::string g = tmp + "/grid";
    write_grid(g, 1, 20, 30, 1, 0, 0, [](int r, int c) { return r + c; });
    fs::create_directories(g + "/old.adf");
    std::ofstream(g + "/old.adf/notes.txt") << "mine";
    fs::create_directories(g + "/empty.adf");
    ASSERT_EQ(GridKill(g.c_str()), 1);
    EXPECT_TRUE(fs::exists(g + "/old.adf/notes.txt"));
    EXPECT_TRUE(fs::is_directory(g + "/empty.adf"));
    EXPECT_FALSE(fs::exists(g + "/hdr.adf"));
    EXPECT_FALSE(fs::exists(g + "/w001001.adf"));
}

// A grid name that is itself a dangling link: no grid there, and nothing writes
// through it, replaces it or creates its target.
TEST_F(EsriEdgesTest, AGridNameThatIsADanglingLinkIsLeftAlone) {
    const std::string link = tmp + "/dangling", target = tmp + "/nowhere";
    fs::create_symlink(target, link);
    const std::string src = tmp + "/src";
    write_grid(src, 1, 20, 30, 1, 0, 0, [](int r, int c) { return r * c; });
    double box[4] = {0, 0, 30, 20};
    ASSERT_EQ(AccessWindowSet(box, 1, box), 1);
    EXPECT_EQ(GridExists(link.c_str()), 0);
    EXPECT_LT(CellLayerCreate(link.c_str(), 2, 1, 1, 1, box), 0);
    EXPECT_LT(GridCopy(src.c_str(), link.c_str()), 0);
    EXPECT_LT(GridRename(src.c_str(), link.c_str()), 0);
    EXPECT_LT(GridKill(link.c_str()), 0);
    int type = 0;
    double cs = 0;
    EXPECT_LT(CellLayerOpen(link.c_str(), 2, 1, &type, &cs), 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_EQ(GridExists(src.c_str()), 1);  // the source is where it was
}

}  // namespace
