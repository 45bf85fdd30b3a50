// Updates of grids in our own layout go in place: only the tiles whose cells changed
// are written, appended past the end of the tile file (no byte a reader may be using is
// overwritten but the file's length field), the index is replaced, and sta.adf stays
// byte for byte what a fresh write of the same cells gives.
// A tilestat.adf that no longer describes the grid is caught, and the grid is then
// written whole (and updates go in place again afterwards).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/cpp/gridio/gridio_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace gridio_test;

// 40 x 700 cells: tiles of 256 x 16 make 3 bands of 3 tiles, the last column and the
// last band partial.
constexpr int kRows = 40, kCols = 700, kTpr = 3;
constexpr double kX0 = 1000, kY0 = 2000, kCs = 1;

struct Model {
    int type;
    std::vector<double> cells = std::vector<double>(static_cast<size_t>(kRows) * kCols, NAN);
    double& at(int r, int c) { return cells[static_cast<size_t>(r) * kCols + c]; }
    double get(int r, int c) const { return cells[static_cast<size_t>(r) * kCols + c]; }
};

struct FileFacts {
    ino_t ino = 0;
    std::uintmax_t size = 0;
};
FileFacts facts(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return {st.st_ino, static_cast<std::uintmax_t>(st.st_size)};
}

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

// Index entries: offset and size in 16-bit words.
std::vector<std::pair<std::uint32_t, std::uint32_t>> index_of(const std::string& folder) {
    const std::string b = bytes_of(folder + "/w001001x.adf");
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (size_t at = 100; at + 8 <= b.size(); at += 8) out.emplace_back(be32(b, at), be32(b, at + 4));
    return out;
}

std::vector<int> tiles_of(int r0, int c0, int nr, int nc) {
    std::vector<int> t;
    for (int ty = r0 / 16; ty <= (r0 + nr - 1) / 16; ++ty)
        for (int tx = c0 / 256; tx <= (c0 + nc - 1) / 256; ++tx) t.push_back(ty * kTpr + tx);
    return t;
}

class EsriUpdateTest : public GridioTest {
public:
    std::string grid;  // the grid under test (the stale cases may point it at a copy)

protected:
    int fresh = 0;

    void create(Model& m, const CellFn& value) {
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c) m.at(r, c) = value(r, c);
        grid = tmp + "/g";
        write_grid(grid, m.type, kRows, kCols, kCs, kX0, kY0, value);
    }

    // A layer on the grid through a window equal to it; negative when refused.
    int open_grid(int mode) {
        double box[4] = {kX0, kY0, kX0 + kCols * kCs, kY0 + kRows * kCs};
        if (AccessWindowSet(box, kCs, box) != 1) return -1;
        int type = 0;
        double cs = 0;
        return CellLayerOpen(grid.c_str(), mode, 1, &type, &cs);
    }

    // Writes the block through a layer opened for update, as one rectangle.
    void put_block(Model& m, int r0, int c0, int nr, int nc, const CellFn& value) {
        const int h = open_grid(2);
        ASSERT_GE(h, 0);
        std::vector<int> bi(static_cast<size_t>(nr) * nc);
        std::vector<float> bf(bi.size());
        for (int r = 0; r < nr; ++r)
            for (int c = 0; c < nc; ++c) {
                const double v = value(r0 + r, c0 + c);
                m.at(r0 + r, c0 + c) = v;
                bi[static_cast<size_t>(r) * nc + c] = std::isnan(v) ? MI : static_cast<int>(v);
                bf[static_cast<size_t>(r) * nc + c] = std::isnan(v) ? MF : static_cast<float>(v);
            }
        ASSERT_EQ(PutWindowRectangle(h, r0, c0, nr, nc, m.type == 1 ? static_cast<const void*>(bi.data()) : bf.data()),
                  1);
        ASSERT_EQ(CellLyrClose(h), 1);
    }

    // Writes one cell the way the service's hollow block write does: every row of the
    // block read back and written whole.
    void put_cell_by_rows(Model& m, int r0, int nr, int row, int col, double v) {
        const int h = open_grid(2);
        ASSERT_GE(h, 0);
        std::vector<int> ri(kCols);
        std::vector<float> rf(kCols);
        for (int r = r0; r < r0 + nr; ++r) {
            void* buf = m.type == 1 ? static_cast<void*>(ri.data()) : rf.data();
            ASSERT_EQ(GetWindowRow(h, r, buf), 1);
            if (r == row) {
                ri[col] = static_cast<int>(v);
                rf[col] = static_cast<float>(v);
            }
            ASSERT_EQ(PutWindowRow(h, r, buf), 1);
        }
        m.at(row, col) = v;
        ASSERT_EQ(CellLyrClose(h), 1);
    }

    // GDAL reads the model's cells by the folder, and sta.adf is a fresh write's (and,
    // with sideFile, tilestat.adf is there for the next update).
    void expect_grid_holds(const Model& m, bool sideFile = true) {
        const GdalGrid g = gdal_read(grid);
        ASSERT_EQ(g.driver, "AIG");
        ASSERT_EQ(g.nx, kCols);
        ASSERT_EQ(g.ny, kRows);
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c) {
                const double want = m.get(r, c);
                if (std::isnan(want))
                    ASSERT_TRUE(g.missing(r, c)) << r << "," << c;
                else
                    ASSERT_EQ(g.at(r, c), m.type == 1 ? want : static_cast<float>(want)) << r << "," << c;
            }
        const std::string other = tmp + "/fresh" + std::to_string(++fresh);
        write_grid(other, m.type, kRows, kCols, kCs, kX0, kY0, [&](int r, int c) { return m.get(r, c); });
        EXPECT_EQ(bytes_of(grid + "/sta.adf"), bytes_of(other + "/sta.adf")) << "not the statistics of the cells";
        if (sideFile) {
            EXPECT_TRUE(fs::exists(grid + "/tilestat.adf"));
        }
    }
};

struct Step {
    const char* name;
    int r0, c0, nr, nc;
    CellFn value;
};

double small(int r, int c) { return (r * 7 + c) % 200; }
double big(int r, int c) { return 1000000000.0 + r * 100003.0 + c * 7919.0; }
double none(int, int) { return NAN; }

const std::vector<Step>& steps() {
    static const std::vector<Step> s = {
        {"a block across four tiles' edges", 10, 250, 12, 12, small},
        {"a block leaving a tile without a valid cell", 16, 256, 16, 256, none},
        {"a block filling an empty edge tile", 0, 512, 16, 188, small},
        {"a tile outgrowing its slot (integers: 8-bit to 32-bit cells)", 0, 0, 16, 256, big},
        {"the emptied tile filled again", 16, 256, 16, 256, small},
        {"a tile past the index's end", 32, 300, 8, 20, small},
        {"a tile shrinking in its slot", 0, 0, 16, 256, small},
        {"a tile growing back within its slot", 4, 0, 4, 256, big},
    };
    return s;
}

class EsriUpdateSeries : public EsriUpdateTest, public ::testing::WithParamInterface<int> {};

TEST_P(EsriUpdateSeries, ChangedTilesAreAppendedAndStatisticsStayThoseOfAFreshWrite) {
    Model m{GetParam()};
    // Two bands of two tiles hold cells; the third tile column and band are empty.
    create(m, [](int r, int c) { return r < 32 && c < 512 ? (r + c) % 200 : NAN; });
    const std::string tiles = grid + "/w001001.adf";
    const FileFacts first = facts(tiles);
    for (const Step& s : steps()) {
        SCOPED_TRACE(s.name);
        const std::string before = bytes_of(tiles);
        const auto index = index_of(grid);
        put_block(m, s.r0, s.c0, s.nr, s.nc, s.value);
        expect_grid_holds(m);
        const FileFacts now = facts(tiles);
        EXPECT_EQ(now.ino, first.ino) << "the tile file was replaced";
        // Growth is the tiles appended: every touched tile holding a valid cell, none
        // other; the entries of untouched tiles stay, and no byte of the old length
        // changed but the file's length field, which says the new length.
        const auto after = index_of(grid);
        const std::uint64_t oldWords = before.size() / 2;
        std::uint64_t grown = 0;
        int appended = 0;
        for (const auto& e : after)
            if (e.first >= oldWords) grown += 2 * (e.second + 1), ++appended;
        const std::vector<int> touched = tiles_of(s.r0, s.c0, s.nr, s.nc);
        int holding = 0;
        for (int t : touched) {
            ASSERT_LT(t, static_cast<int>(after.size()));
            const bool empty = after[t].second == 0 || after[t].first == 50;
            if (!empty) {
                ++holding;
                EXPECT_GE(after[t].first, oldWords) << "tile " << t << " not appended";
            }
        }
        EXPECT_EQ(appended, holding);
        for (size_t t = 0; t < after.size(); ++t)
            if (std::find(touched.begin(), touched.end(), static_cast<int>(t)) == touched.end()) {
                if (t < index.size()) EXPECT_EQ(after[t], index[t]) << "entry of untouched tile " << t;
                else EXPECT_EQ(after[t].first, 50u);
            }
        EXPECT_EQ(now.size, before.size() + grown);
        const std::string afterBytes = bytes_of(tiles);
        EXPECT_EQ(be32(afterBytes, 24), now.size / 2) << "the tile file's length field";
        size_t changed = 0;
        for (size_t i = 0; i < before.size(); ++i)
            if (before[i] != afterBytes[i] && (i < 24 || i >= 28)) ++changed;
        EXPECT_EQ(changed, 0u) << "live bytes of the tile file were overwritten";
    }
    // The index grew to the tile past its old end: 3 x 2 + 2 entries.
    EXPECT_EQ(index_of(grid).size(), 8u);
    // A reader through the library sees the same cells.
    const int h = open_grid(1);
    ASSERT_GE(h, 0);
    std::vector<float> row(kCols);
    for (int r = 0; r < kRows; ++r) {
        ASSERT_EQ(GetWindowRowFloat(h, r, row.data()), 1);
        for (int c = 0; c < kCols; ++c) {
            const double want = m.get(r, c);
            if (std::isnan(want)) {
                ASSERT_EQ(row[c], MF);
            } else {
                ASSERT_EQ(row[c], static_cast<float>(want)) << r << "," << c;
            }
        }
    }
    CellLyrClose(h);
}

// Rows written back whole, with one cell changed among them, rewrite that cell's tile
// alone: it is the one tile appended, every other entry stays.
TEST_P(EsriUpdateSeries, RowsWrittenBackWholeRewriteOnlyTheTileThatChanged) {
    Model m{GetParam()};
    create(m, [](int r, int c) { return r < 32 && c < 600 ? (r * 3 + c) % 250 : NAN; });
    const std::string tiles = grid + "/w001001.adf";
    const std::string before = bytes_of(tiles);
    const auto index = index_of(grid);
    put_cell_by_rows(m, 8, 20, 20, 300, 7);  // rows 8..27 span two bands, tile 4 changes
    expect_grid_holds(m);
    const std::string after = bytes_of(tiles);
    const auto now = index_of(grid);
    ASSERT_EQ(now.size(), index.size());
    for (size_t t = 0; t < now.size(); ++t)
        if (t != 4) EXPECT_EQ(now[t], index[t]) << "entry " << t;
    EXPECT_EQ(now[4].first, before.size() / 2) << "tile 4 not appended";
    EXPECT_EQ(after.size(), before.size() + 2 * (size_t{now[4].second} + 1));
    EXPECT_EQ(before.substr(28), after.substr(28, before.size() - 28)) << "live bytes changed";
}

// An update that cannot grow the tile file (a file size limit stands in for a full disk)
// fails before any cell changes and says so at the close; the grid's files are as they
// were, so the next update, with room, goes in place.
TEST_P(EsriUpdateSeries, AnUpdateTheDiskCannotTakeChangesNoCellAndIsReported) {
    Model m{GetParam()};
    create(m, [](int r, int c) { return r < 16 && c < 512 ? (r + c) % 200 : NAN; });
    const std::string tiles = grid + "/w001001.adf";
    const std::string before = bytes_of(tiles);
    const int h = open_grid(2);
    ASSERT_GE(h, 0);
    // Tile 0 changes in its slot, tile 3 (empty so far) must be appended.
    std::vector<int> bi(20 * 10, 7);
    std::vector<float> bf(bi.size(), 7.0f);
    ASSERT_EQ(PutWindowRectangle(h, 10, 0, 20, 10, m.type == 1 ? static_cast<const void*>(bi.data()) : bf.data()), 1);
    int closed = 1;
    {
        FileSizeLimit limit(before.size());
        closed = CellLyrClose(h);
    }
    EXPECT_LT(closed, 0);
    EXPECT_EQ(bytes_of(tiles), before) << "cells changed by a failed update";
    expect_grid_holds(m);
    for (const auto& e : fs::directory_iterator(grid))
        EXPECT_EQ(e.path().filename().string().find(".lvtmp"), std::string::npos) << e.path();
    // The next update, with room on the disk, goes in place.
    const FileFacts old = facts(tiles);
    put_block(m, 10, 0, 20, 10, [](int, int) { return 7.0; });
    expect_grid_holds(m);
    EXPECT_EQ(facts(tiles).ino, old.ino);
}

INSTANTIATE_TEST_SUITE_P(Types, EsriUpdateSeries, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 1 ? "integer" : "float"; });

// What makes tilestat.adf unfit, and what the cells are afterwards.
struct Stale {
    const char* name;
    std::function<void(EsriUpdateTest&, Model&)> change;
};

void write_float_be(const std::string& file, std::uint64_t at, float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    unsigned char be[4] = {static_cast<unsigned char>(b >> 24), static_cast<unsigned char>(b >> 16),
                           static_cast<unsigned char>(b >> 8), static_cast<unsigned char>(b)};
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(be), 4);
}

class EsriStaleTest : public EsriUpdateTest, public ::testing::WithParamInterface<Stale> {};
void PrintTo(const Stale& s, std::ostream* os) { *os << s.name; }

TEST_P(EsriStaleTest, AnUnfitTileStatFileMakesTheUpdateWriteTheGridWhole) {
    Model m{2};
    create(m, [](int r, int c) { return r < 32 && c < 512 ? r * 0.5 + c : NAN; });
    GetParam().change(*this, m);
    const FileFacts old = facts(grid + "/w001001.adf");
    // The block touches tile 0 only; a stale record of another tile would show in sta.adf.
    put_block(m, 0, 0, 4, 4, [](int r, int c) { return -1.0 - r - c; });
    expect_grid_holds(m);
    EXPECT_NE(facts(grid + "/w001001.adf").ino, old.ino) << "updated in place on an unfit tilestat.adf";
    // The rewrite left a sound file: the next update goes in place.
    const FileFacts rewritten = facts(grid + "/w001001.adf");
    put_block(m, 30, 500, 4, 4, [](int, int) { return 42.0; });
    expect_grid_holds(m);
    EXPECT_EQ(facts(grid + "/w001001.adf").ino, rewritten.ino);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EsriStaleTest,
    ::testing::Values(
        Stale{"a tile's cells changed by another tool",
              [](EsriUpdateTest& t, Model& m) {
                  // Tile 4 (band 1, second column), its cell (3, 5): grid cell (19, 261).
                  const auto index = index_of(t.grid);
                  write_float_be(t.grid + "/w001001.adf", 2 * std::uint64_t{index[4].first} + 2 + 4 * (3 * 256 + 5),
                                 12345.5f);
                  m.at(19, 261) = 12345.5;
                  // As a tool writing a moment later leaves it.
                  struct stat st {};
                  ASSERT_EQ(::stat((t.grid + "/w001001.adf").c_str(), &st), 0);
                  timespec ts[2] = {st.st_atim, st.st_mtim};
                  ts[1].tv_sec += 2;
                  ASSERT_EQ(::utimensat(AT_FDCWD, (t.grid + "/w001001.adf").c_str(), ts, 0), 0);
              }},
        Stale{"another grid's files written over these",
              [](EsriUpdateTest& t, Model& m) {
                  const std::string other = t.grid + "_other";
                  auto value = [](int r, int c) { return r < 16 && c < 700 ? r * 2.0 - c : NAN; };
                  write_grid(other, 2, kRows, kCols, kCs, kX0, kY0, value);
                  for (const char* f : {"w001001.adf", "w001001x.adf", "sta.adf"}) {
                      const std::string b = bytes_of(other + "/" + f);
                      std::ofstream(t.grid + "/" + f, std::ios::binary | std::ios::trunc) << b;
                  }
                  for (int r = 0; r < kRows; ++r)
                      for (int c = 0; c < kCols; ++c) m.at(r, c) = value(r, c);
              }},
        Stale{"tilestat.adf cut short",
              [](EsriUpdateTest& t, Model&) {
                  fs::resize_file(t.grid + "/tilestat.adf", fs::file_size(t.grid + "/tilestat.adf") - 8);
              }},
        Stale{"tilestat.adf with a record changed",
              [](EsriUpdateTest& t, Model&) {
                  std::string b = bytes_of(t.grid + "/tilestat.adf");
                  b[96 + 16 + 3] ^= 1;  // the first record's cell count
                  std::ofstream(t.grid + "/tilestat.adf", std::ios::binary | std::ios::trunc) << b;
              }},
        Stale{"tilestat.adf removed",
              [](EsriUpdateTest& t, Model&) { ASSERT_TRUE(fs::remove(t.grid + "/tilestat.adf")); }},
        Stale{"the tile file replaced by a copy of itself",
              [](EsriUpdateTest& t, Model&) {
                  const std::string file = t.grid + "/w001001.adf";
                  fs::copy_file(file, t.grid + "/w001001.new");
                  fs::rename(t.grid + "/w001001.new", file);
              }},
        Stale{"the grid copied by hand",
              [](EsriUpdateTest& t, Model&) {
                  const std::string copy = t.grid + "_copy";
                  fs::copy(t.grid, copy);
                  ASSERT_TRUE(fs::exists(copy + "/tilestat.adf"));
                  t.grid = copy;
              }}),
    [](const ::testing::TestParamInfo<Stale>& i) {
        std::string n;
        for (const char* p = i.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

// A grid copied through the library updates in place from its first update on, and
// the source is left as it was.
TEST_F(EsriUpdateTest, ACopyThroughTheLibraryIsUpdatedInPlace) {
    Model m{2};
    create(m, [](int r, int c) { return r < 32 && c < 512 ? r * 0.5 + c : NAN; });
    const std::string source = grid, copy = tmp + "/copy";
    const std::string sourceTiles = bytes_of(source + "/w001001.adf");
    ASSERT_EQ(GridCopy(source.c_str(), copy.c_str()), 1);
    grid = copy;
    const FileFacts f = facts(copy + "/w001001.adf");
    put_block(m, 0, 0, 4, 4, [](int r, int c) { return -1.0 - r - c; });
    expect_grid_holds(m);
    EXPECT_EQ(facts(copy + "/w001001.adf").ino, f.ino) << "the copy was written whole";
    EXPECT_EQ(bytes_of(source + "/w001001.adf"), sourceTiles);
}

// A grid of another tool (compressed vendor tiles) has no tilestat.adf: its first update
// writes it whole in our layout, and from then on updates go in place.
TEST_F(EsriUpdateTest, VendorGridsAreWrittenWholeOnceThenUpdatedInPlace) {
    const std::string wind = copy_data("wind");
    ASSERT_FALSE(fs::exists(wind + "/tilestat.adf"));
    window_of_grid(wind);
    int type = 0;
    double cs = 0;
    int h = CellLayerOpen(wind.c_str(), 2, 1, &type, &cs);
    ASSERT_GE(h, 0);
    ASSERT_EQ(PutWindowCellFloat(h, 0, 0, 7.0f), 1);
    ASSERT_EQ(CellLyrClose(h), 1);
    ASSERT_TRUE(fs::exists(wind + "/tilestat.adf"));
    const FileFacts f = facts(wind + "/w001001.adf");
    const std::string sta = bytes_of(wind + "/sta.adf");
    h = CellLayerOpen(wind.c_str(), 2, 1, &type, &cs);
    ASSERT_GE(h, 0);
    ASSERT_EQ(PutWindowCellFloat(h, 1, 1, 9.0f), 1);
    ASSERT_EQ(CellLyrClose(h), 1);
    EXPECT_EQ(facts(wind + "/w001001.adf").ino, f.ino);
    const GdalGrid g = gdal_read(wind);
    EXPECT_EQ(g.at(0, 0), 7);
    EXPECT_EQ(g.at(1, 1), 9);
    // The statistics are those of a fresh write of what GDAL reads.
    const std::string copy = tmp + "/fresh";
    write_grid(copy, 1, g.ny, g.nx, g.gt[1], g.gt[0], g.gt[3] + g.ny * g.gt[5], [&](int r, int c) { return g.at(r, c); });
    EXPECT_EQ(bytes_of(wind + "/sta.adf"), bytes_of(copy + "/sta.adf"));
}

}  // namespace
