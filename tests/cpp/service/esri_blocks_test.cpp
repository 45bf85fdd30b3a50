// Block writes into the vendor's ESRI grids, in place, under both loading strategies:
// the grid stays an ESRI grid GDAL opens by its folder, with its projection; the cells
// written are there for a fresh service and for GDAL, and every other cell is as it was.
// A raster file that is not a grid folder is read but never written.
#include <cmath>
#include <fstream>
#include <iterator>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gdal.h>

#include "service_fixture.h"

using namespace grd_svr;
using svc_test::Band;
using svc_test::PacketPtr;

namespace fs = boost::filesystem;

namespace {

std::string FileText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class EsriBlocksTest : public svc_test::ServiceTest, public ::testing::WithParamInterface<bool> {
protected:
    bool Hollow() const { return GetParam(); }
    void UseStrategy(const std::string& grid) {
        svc_test::SetFreeMemoryMB(Hollow() ? 6 : 20);  // the fixture's default is solid
        PacketPtr set = Send(AccWndSet(grid));
        ASSERT_EQ(set->GetErrorCode(), ErrNone);
        ASSERT_EQ(As<CGSvrPk_AccWndSet>(set).m_BlockOnly, Hollow());
    }
};

INSTANTIATE_TEST_SUITE_P(Strategies, EsriBlocksTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Hollow" : "Solid"; });

// The block: rows 3..6, columns 5..11; every fifth cell is the packet's missing value
// (mode 0 makes those cells missing).
constexpr int kR0 = 3, kC0 = 5, kH = 4, kW = 7;
double BlockValue(int i, int j, bool is_int) {
    if ((i * kW + j) % 5 == 0) return NAN;
    return is_int ? 200 + i * 10 + j : 0.25 + i * 0.01 + j * 0.001;
}

TEST_P(EsriBlocksTest, BlockWritesIntoVendorGridsLandInPlace) {
    for (const char* name : {"wind", "ndvi"}) {
        SCOPED_TRACE(name);
        const bool is_int = std::string(name) == "wind";
        const Band before = svc_test::ReadWithGdal(Path(name));
        const std::string prj = FileText(Path(name) + "/prj.adf");
        ASSERT_FALSE(prj.empty());
        UseStrategy(name);
        PacketPtr w = BlockWrite(name, is_int ? 1 : 2, kR0, kC0, kH, kW, 0, -9999, -9999.0f);
        auto& blk = As<CGSvrPk_BlockOp>(w);
        for (int i = 0; i < kH; ++i)
            for (int j = 0; j < kW; ++j) {
                const double v = BlockValue(i, j, is_int);
                if (is_int)
                    blk.m_BlkDataINT.push_back(std::isnan(v) ? -9999 : static_cast<int>(v));
                else
                    blk.m_BlkDataFLT.push_back(std::isnan(v) ? -9999.0f : static_cast<float>(v));
            }
        ASSERT_EQ(Send(w)->GetErrorCode(), ErrNone);

        // GDAL opens the folder as an ESRI grid; the projection is the vendor's.
        EXPECT_TRUE(fs::exists(Path(name) + "/hdr.adf"));
        EXPECT_FALSE(fs::exists(Path(name) + "/grid.tif"));
        EXPECT_EQ(FileText(Path(name) + "/prj.adf"), prj);
        GDALAllRegister();
        GDALDatasetH ds = GDALOpen(Path(name).c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr);
        EXPECT_STREQ(GDALGetDriverShortName(GDALGetDatasetDriver(ds)), "AIG");
        GDALClose(ds);
        const Band after = svc_test::ReadWithGdal(Path(name));
        ASSERT_EQ(after.rows, before.rows);
        ASSERT_EQ(after.cols, before.cols);
        std::vector<double> expected(before.cells.size());
        for (int r = 0; r < before.rows; ++r)
            for (int c = 0; c < before.cols; ++c) {
                const std::size_t k = static_cast<std::size_t>(r) * before.cols + c;
                const bool inside = r >= kR0 && r < kR0 + kH && c >= kC0 && c < kC0 + kW;
                expected[k] = inside ? BlockValue(r - kR0, c - kC0, is_int) : before.IsMissing(k) ? NAN : before.cells[k];
                if (!is_int && !std::isnan(expected[k])) expected[k] = static_cast<float>(expected[k]);
                if (std::isnan(expected[k]))
                    ASSERT_TRUE(after.IsMissing(k)) << r << "," << c;
                else
                    ASSERT_EQ(after.cells[k], expected[k]) << r << "," << c;
            }

        // A fresh service reads the same cells back.
        RestartService();
        ASSERT_EQ(Send(boost::make_shared<CGSvrPk_ClearGridCache>(atRequest))->GetErrorCode(), ErrNone);
        UseStrategy(name);
        PacketPtr l = Send(BlockLoad(name, 2, 0, 0, before.rows, before.cols, -1, -1.0f));
        ASSERT_EQ(l->GetErrorCode(), ErrNone);
        const auto& got = As<CGSvrPk_BlockOp>(l).m_BlkDataFLT;
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t k = 0; k < got.size(); ++k)
            ASSERT_EQ(got[k], std::isnan(expected[k]) ? -1.0f : static_cast<float>(expected[k])) << k;
    }
}

// A single GeoTIFF is a grid to read, but block writes and whole-grid writes onto it
// are refused (open or create error) and the file stays byte for byte.
TEST_P(EsriBlocksTest, WritesOntoAPlainGeoTiffAreRefusedAndLeaveIt) {
    const std::string tif = Path("plain.tif");
    GDALAllRegister();
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), tif.c_str(), 20, 10, 1, GDT_Int32, nullptr);
    double gt[6] = {1000, 5, 0, 2050, 0, -5};
    GDALSetGeoTransform(ds, gt);
    std::vector<int> cells(200);
    for (int i = 0; i < 200; ++i) cells[i] = i;
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, 20, 10, cells.data(), 20, 10, GDT_Int32, 0, 0),
              CE_None);
    GDALClose(ds);
    const std::string bytes = FileText(tif);
    UseStrategy("plain.tif");
    PacketPtr l = Send(BlockLoad("plain.tif", 1, 2, 3, 1, 2));
    ASSERT_EQ(l->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_BlockOp>(l).m_BlkDataINT, (std::vector<int>{43, 44}));
    PacketPtr w = BlockWrite("plain.tif", 1, 0, 0, 1, 2, 0);
    As<CGSvrPk_BlockOp>(w).m_BlkDataINT = {7, 8};
    EXPECT_EQ(Send(w)->GetErrorCode(), Hollow() ? ErrGridCannotOpen : ErrGridCannotCreate);
    PacketPtr g = GridWrite("plain.tif", 1, 10, 20);
    EXPECT_EQ(Send(g)->GetErrorCode(), Hollow() ? ErrGridTooBig : ErrGridCannotCreate);  // hollow grids take no whole grid
    // The library does not delete a single raster file: the kill says so.
    auto kill = boost::make_shared<CGSvrPk_GridKill>(atRequest);
    kill->m_GrdName = "plain.tif";
    EXPECT_EQ(Send(kill)->GetErrorCode(), ErrGridCannotWrite);
    EXPECT_EQ(FileText(tif), bytes);
    EXPECT_TRUE(fs::is_regular_file(tif));
    PacketPtr after = Send(BlockLoad("plain.tif", 1, 2, 3, 1, 2));
    ASSERT_EQ(after->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_BlockOp>(after).m_BlkDataINT, (std::vector<int>{43, 44}));
}

}  // namespace
