// The ESRI tile codec on its own: each tile type it writes decodes to the same cells,
// truncated tiles are refused without reading past their end, and the tiles of the
// vendor's own grids decode to the cells GDAL reads.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gridio/esri_files.h"
#include "gridio/esri_tiles.h"
#include "tests/cpp/gridio/gridio_fixture.h"

namespace {

using namespace gridio::esri;
using gridio_test::data_dir;
using gridio_test::gdal_read;
using gridio_test::GdalGrid;

constexpr int kCells = kTileCols * kTileRows;

struct IntTileCase {
    const char* name;
    std::function<std::int32_t(int)> cell;
    int type;  // the tile type the encoder picks
};
void PrintTo(const IntTileCase& c, std::ostream* os) { *os << c.name; }

class IntTileTest : public ::testing::TestWithParam<IntTileCase> {};

TEST_P(IntTileTest, EncodesToItsTypeAndDecodesToTheSameCells) {
    std::vector<std::int32_t> cells(kCells);
    for (int i = 0; i < kCells; ++i) cells[i] = GetParam().cell(i);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(encode_int_tile(cells.data(), kCells, bytes));
    ASSERT_GE(bytes.size(), 4u);
    ASSERT_EQ(bytes.size() % 2, 0u);
    const std::size_t words = (static_cast<std::size_t>(bytes[0]) << 8) | bytes[1];
    EXPECT_EQ(words * 2 + 2, bytes.size());
    EXPECT_LT(bytes.size(), 65536u);
    EXPECT_EQ(bytes[2], GetParam().type);
    std::vector<std::int32_t> back(kCells, 12345);
    ASSERT_EQ(decode_int_tile(bytes.data() + 2, bytes.size() - 2, back.data(), kCells), TileStatus::Ok);
    EXPECT_EQ(back, cells);
    // Every shorter body is refused (a constant tile needs no data past its minimum).
    if (GetParam().type != 0x00)
        for (std::size_t len = 0; len + 2 < bytes.size() - 1; len += 1 + len / 3) {
            std::vector<std::uint8_t> cut(bytes.begin() + 2, bytes.begin() + 2 + static_cast<std::ptrdiff_t>(len));
            EXPECT_EQ(decode_int_tile(cut.data(), cut.size(), back.data(), kCells), TileStatus::Corrupt) << len;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Codec, IntTileTest,
    ::testing::Values(
        IntTileCase{"constant", [](int) { return -70000; }, 0x00},
        IntTileCase{"bytes", [](int i) { return 1000 + i % 256; }, 0x08},
        IntTileCase{"shorts", [](int i) { return -5 + (i * 37) % 65536; }, 0x10},
        IntTileCase{"bytes_with_missing", [](int i) { return i % 300 < 140 ? kNodataInt : i % 251 - 7; }, 0xD7},
        IntTileCase{"one_valid_cell", [](int i) { return i == 4095 ? 3 : kNodataInt; }, 0xD7},
        IntTileCase{"extremes", [](int i) { return i % 3 == 0 ? INT_MAX : i % 3 == 1 ? INT_MIN + 2 : kNodataInt; }, 0x20},
        IntTileCase{"wide_no_missing", [](int i) { return (i - 2048) * 1000003; }, 0x20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TileCodec, EmptyTilesAreNotWrittenAndFloatsKeepTheirBits) {
    std::vector<std::int32_t> none(kCells, kNodataInt);
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(encode_int_tile(none.data(), kCells, bytes));
    std::vector<float> nf(kCells, kNodataFloat);
    nf[7] = std::numeric_limits<float>::quiet_NaN();  // NaN is missing too
    EXPECT_FALSE(encode_float_tile(nf.data(), kCells, bytes));
    EXPECT_TRUE(bytes.empty());

    const float specials[] = {-0.0f, 0.0f, 1e-45f, 1e-40f, -1e-42f, FLT_MAX, FLT_MIN, -3.4028232e38f, 1.5f};
    std::vector<float> f(kCells);
    for (int i = 0; i < kCells; ++i) f[i] = specials[i % 9];
    f[100] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(encode_float_tile(f.data(), kCells, bytes));
    ASSERT_EQ(bytes.size(), 2u + 4u * kCells);
    std::vector<float> back(kCells);
    ASSERT_EQ(decode_float_tile(bytes.data() + 2, bytes.size() - 2, back.data(), kCells), TileStatus::Ok);
    f[100] = kNodataFloat;
    EXPECT_EQ(std::memcmp(back.data(), f.data(), sizeof(float) * kCells), 0);  // -0 and denormals kept
    EXPECT_EQ(decode_float_tile(bytes.data() + 2, bytes.size() - 3, back.data(), kCells), TileStatus::Corrupt);
}

TEST(TileCodec, MalformedBodiesAreRefusedOrLeftToGdal) {
    std::vector<std::int32_t> out(kCells);
    const std::vector<std::vector<std::uint8_t>> corrupt = {
        {},                        // no type
        {0x08},                    // no minimum size
        {0x08, 5, 0, 0, 0, 0, 0},  // minimum of 5 bytes
        {0x20, 4, 0, 0},           // minimum cut short
        {0xD7, 0, 0x80},           // a run GDAL refuses
        {0xD7, 0, 0x05, 1, 2},     // literals cut short
        {0xF8, 0, 0x10},           // run without its value
        {0xE0, 0, 0x10, 0, 0, 0},  // 32-bit run value cut short
    };
    for (const auto& b : corrupt)
        EXPECT_EQ(decode_int_tile(b.data(), b.size(), out.data(), kCells), TileStatus::Corrupt) << b.size();
    const std::vector<std::uint8_t> fax = {0xFF, 0, 1, 2, 3, 4};
    EXPECT_EQ(decode_int_tile(fax.data(), fax.size(), out.data(), kCells), TileStatus::Unsupported);
}

// wind's tiles use run-length types (0xF8, 0xD7, 0xE0) and raw bytes the encoder never
// writes: the decoder must read them as GDAL does, since updates start from them.
TEST(TileCodec, VendorTilesDecodeToTheCellsGdalReads) {
    for (const char* name : {"wind", "ndvi"}) {
        SCOPED_TRACE(name);
        const std::string folder = data_dir() + "/" + name;
        const GdalGrid g = gdal_read(folder);
        TileSource src;
        ASSERT_TRUE(src.open(folder));
        const Header& h = src.header();
        ASSERT_EQ(h.tileCols, kTileCols);
        ASSERT_EQ(h.tileRows, kTileRows);
        std::vector<std::int32_t> cells(kCells);
        long long compared = 0;
        for (int ty = 0; ty * kTileRows < g.ny; ++ty)
            for (int tx = 0; tx * kTileCols < g.nx; ++tx) {
                ASSERT_EQ(src.read(static_cast<std::int64_t>(ty) * h.tilesPerRow + tx, cells.data()), TileStatus::Ok);
                for (int i = 0; i < kTileRows && ty * kTileRows + i < g.ny; ++i)
                    for (int j = 0; j < kTileCols && tx * kTileCols + j < g.nx; ++j) {
                        const std::int32_t bits = cells[i * kTileCols + j];
                        float fv;
                        std::memcpy(&fv, &bits, 4);
                        const bool missing = h.cellType == 1 ? bits == kNodataInt : fv == kNodataFloat;
                        const double want = g.at(ty * kTileRows + i, tx * kTileCols + j);
                        if (std::isnan(want)) {
                            ASSERT_TRUE(missing) << ty << "," << tx << "," << i << "," << j;
                        } else {
                            ASSERT_EQ(h.cellType == 1 ? static_cast<double>(bits) : static_cast<double>(fv), want);
                            ++compared;
                        }
                    }
            }
        EXPECT_GT(compared, 500);
    }
}

}  // namespace
