// The work of one request is bounded by the tiles on disk and the block asked for, not
// by the extent a grid declares: wind with its dblbnd.adf changed to
// (-1e9, -1e9, 1e9, 1e9) declares 264,227 x 264,227 cells over the same few tiles. A
// one-cell block write into it lands (GDAL reads it where it was written, every other
// cell of the old tiles as it was), and writes files of the size of what exists; the
// old whole rewrite of the declared extent went on for minutes (alarm() is the
// watchdog here, the figures are in bench/gridio).
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gdal.h>

#include "grd_svr/service/GSvrGridLib.h"
#include "service_fixture.h"

using namespace grd_svr;
using svc_test::PacketPtr;

namespace fs = boost::filesystem;

namespace {

void WriteBigEndianDoubles(const std::string& file, const double* v, int n) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < n; ++i) {
        std::uint64_t b;
        std::memcpy(&b, &v[i], 8);
        for (int k = 7; k >= 0; --k) out.put(static_cast<char>(b >> (8 * k)));
    }
}

// GDAL's cells of the crafted grid's top-left 32 x 600 corner, where its tiles lie.
std::vector<double> Corner(const std::string& path) {
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    std::vector<double> out(32 * 600, -1);
    EXPECT_NE(ds, nullptr);
    if (!ds) return out;
    EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, 600, 32, out.data(), 600, 32, GDT_Float64, 0, 0),
              CE_None);
    GDALClose(ds);
    return out;
}

// DescribeGridDbl through the service's binding.
int gridlib_describe(const std::string& path, double* cs, int* size, double* box, double* st, int* type, int* nc,
                     int* rl) {
    return gridlib::Describe(path.c_str(), cs, size, box, st, type, nc, rl);
}

class BoundedWorkTest : public svc_test::ServiceTest, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override {
        alarm(0);
        svc_test::ServiceTest::TearDown();
    }
};

TEST_P(BoundedWorkTest, AOneCellWriteIntoAGridDeclaringAHugeExtentTouchesOnlyWhatExists) {
    const std::string wind = Path("wind");
    const double crafted[4] = {-1e9, -1e9, 1e9, 1e9};
    WriteBigEndianDoubles(wind + "/dblbnd.adf", crafted, 4);
    std::uintmax_t before = 0;
    for (fs::directory_iterator it(wind), end; it != end; ++it) before += fs::file_size(it->path());
    const std::vector<double> corner = Corner(wind);
    alarm(60);
    svc_test::SetFreeMemoryMB(GetParam() ? 6 : 20);
    PacketPtr set = Send(AccWndSet("wind"));
    if (set->GetErrorCode() != ErrNone) {
        // Refused as unopenable at the first request: as good, if it says so.
        EXPECT_EQ(set->GetErrorCode(), ErrGridNoAccessWindow);
        return;
    }
    const auto& w = As<CGSvrPk_AccWndSet>(set);
    ASSERT_GT(w.m_GrdCountX, 260000);
    PacketPtr blk = BlockWrite("wind", 1, 5, 7, 1, 1, 1, -9999, -9999.0f);
    As<CGSvrPk_BlockOp>(blk).m_BlkDataINT.push_back(77);
    const int code = Send(blk)->GetErrorCode();
    if (code != ErrNone) {
        // Refused: the grid is as it was.
        EXPECT_TRUE(code == ErrGridCannotOpen || code == ErrGridTooBig || code == ErrGridCannotWrite) << code;
        return;
    }
    // The files stay of the size of what exists: no index of the declared extent.
    std::uintmax_t after = 0;
    for (fs::directory_iterator it(wind), end; it != end; ++it) after += fs::file_size(it->path());
    EXPECT_LT(after, before * 4 + (1u << 20)) << "files sized by the declared extent";
    // A fresh service reads the cell back.
    RestartService();
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    PacketPtr load = BlockLoad("wind", 1, 4, 6, 3, 3, -9999, -9999.0f);
    ASSERT_EQ(Send(load)->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_BlockOp>(load).m_BlkDataINT[4], 77);
    // GDAL reads the cell where it was written and every other cell as it was.
    std::vector<double> now = Corner(wind);
    EXPECT_EQ(now[5 * 600 + 7], 77);
    now[5 * 600 + 7] = corner[5 * 600 + 7];
    EXPECT_EQ(now, corner);
    // A block of 1000 x 1000 cells costs its own tiles, read and written, not the
    // window's rows across the declared width.
    PacketPtr big = BlockWrite("wind", 1, 40, 300, 1000, 1000, 1, -9999, -9999.0f);
    As<CGSvrPk_BlockOp>(big).m_BlkDataINT.assign(1000 * 1000, 5);
    ASSERT_EQ(Send(big)->GetErrorCode(), ErrNone);
    PacketPtr back = BlockLoad("wind", 1, 40, 300, 1000, 1000, -9999, -9999.0f);
    ASSERT_EQ(Send(back)->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_BlockOp>(back).m_BlkDataINT, std::vector<int>(1000 * 1000, 5));
    after = 0;
    for (fs::directory_iterator it(wind), end; it != end; ++it) after += fs::file_size(it->path());
    EXPECT_LT(after, before * 4 + (16u << 20)) << "files sized by the declared extent";
}

// Describing the crafted grid when its sta.adf cannot be trusted (a NaN mean) computes
// the statistics from the tiles present, not from every declared cell: they are those
// of wind's own cells.
TEST_F(BoundedWorkTest, StatisticsOfAGridDeclaringAHugeExtentComeFromItsTiles) {
    const std::string wind = Path("wind");
    double cs = 0, box[4], st[4];
    int size[2], type = 0, nc = 0, rl = 0;
    // The statistics computed from the cells while the extent is the real one.
    std::ifstream in(wind + "/sta.adf", std::ios::binary);
    std::string sta((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::string nan = sta;
    for (int i = 16; i < 24; ++i) nan[i] = static_cast<char>(0xFF);
    std::ofstream(wind + "/sta.adf", std::ios::binary | std::ios::trunc) << nan;
    ASSERT_EQ(gridlib_describe(wind, &cs, size, box, st, &type, &nc, &rl), 1);
    const std::vector<double> real(st, st + 4);
    const double crafted[4] = {-1e9, -1e9, 1e9, 1e9};
    WriteBigEndianDoubles(wind + "/dblbnd.adf", crafted, 4);
    alarm(60);
    ASSERT_EQ(gridlib_describe(wind, &cs, size, box, st, &type, &nc, &rl), 1);
    EXPECT_GT(size[1], 260000);
    EXPECT_EQ(st[0], real[0]);
    EXPECT_EQ(st[1], real[1]);
    EXPECT_NEAR(st[2], real[2], 1e-9 * std::fabs(real[2]));
    EXPECT_NEAR(st[3], real[3], 1e-9 * std::fabs(real[3]));
    // The service sets a window from it at once.
    svc_test::SetFreeMemoryMB(6);
    EXPECT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
}

INSTANTIATE_TEST_SUITE_P(Strategies, BoundedWorkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Hollow" : "Solid"; });

}  // namespace
