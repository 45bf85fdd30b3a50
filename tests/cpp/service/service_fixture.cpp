/*
 * Gives each service test an isolated world and tears it down again. SetUp clears the process-wide
 * state, copies the test grids under m_Root, then creates the log and last the service, which
 * keeps a raw pointer to that log. A test passes a packet from one of the static builders to Send,
 * which hands it straight to the service in the same process. Results can then be checked through
 * the returned packet, the log text, or ReadWithGdal, which reads cells without going through the
 * service.
 */
#include "service_fixture.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gdal.h>

#include "grd_svr/service/AccessWindow.h"
#include "grd_svr/service/GSvrGridCache.h"
#include "platform/platform.h"

namespace fs = boost::filesystem;

namespace svc_test {

// The environment variable wins over the path compiled in, so a built test binary can be pointed
// at another tree. A variable that is set but empty still counts as set.
std::string SourceDir() {
    const char* d = std::getenv("LORV_SOURCE_DIR");
    return d ? d : LORV_TEST_SOURCE_DIR;
}

std::string BuildDir() {
    const char* d = std::getenv("LORV_BUILD_DIR");
    return d ? d : LORV_TEST_BUILD_DIR;
}

// NaN needs its own test because it compares unequal to everything, even to a nodata value that is
// itself NaN.
bool Band::IsMissing(std::size_t k) const {
    const double v = cells[k];
    return std::isnan(v) || (has_nodata && v == nodata);
}

// Check cells for failure: a file that cannot be opened gives a default Band with zero rows, while
// a failed read keeps the size and nodata but leaves cells empty.
Band ReadWithGdal(const std::string& path) {
    GDALAllRegister();
    Band b;
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) return b;
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    b.rows = GDALGetRasterBandYSize(band);
    b.cols = GDALGetRasterBandXSize(band);
    int has = 0;
    b.nodata = GDALGetRasterNoDataValue(band, &has);
    b.has_nodata = has != 0;
    // The cast comes before the product, so a large raster is not multiplied in int.
    b.cells.resize(static_cast<std::size_t>(b.rows) * b.cols);
    if (GDALRasterIO(band, GF_Read, 0, 0, b.cols, b.rows, b.cells.data(), b.cols, b.rows, GDT_Float64, 0, 0) !=
        CE_None)
        b.cells.clear();
    GDALClose(ds);
    return b;
}

std::string WrittenGridFile(const std::string& grid_folder) { return grid_folder + "/w001001.adf"; }

void SetFreeMemoryMB(std::uint64_t mb) { platform::set_available_memory_override(mb * 1048576ull); }

void ServiceTest::SetUp() {
    ASSERT_TRUE(GridLibraryLoaded()) << "gridio_gdal.so not loadable from " << BuildDir();
    grd_svr::grid_cache_testing::Reset();
    grd_svr::access_window_testing::Reset();
    // Set to 20 MB, that is 20971520 bytes, so results do not depend on the machine's real free
    // memory.
    SetFreeMemoryMB(20);
    m_Root = (fs::temp_directory_path() / fs::unique_path("lorv-svc-%%%%-%%%%-%%%%")).string();
    fs::create_directories(m_Root);
    for (const char* g : {"wind", "ndvi"}) {
        const fs::path from = fs::path(SourceDir()) / "tests/data" / g;
        fs::create_directory(fs::path(m_Root) / g);
        // The copy is flat: it does not descend into subfolders.
        for (fs::directory_iterator it(from), end; it != end; ++it)
            fs::copy_file(it->path(), fs::path(m_Root) / g / it->path().filename());
    }
    m_LogFile = m_Root + "/grid_server_log.txt";
    m_Log = grd_svr::CreateGSvrLog(false, true, m_LogFile);
    ASSERT_TRUE(m_Log);
    RestartService();
}

// Also runs when SetUp stopped at a failed assertion, hence the check for an empty m_Root. The
// service goes before the log it points to.
void ServiceTest::TearDown() {
    m_Service.reset();
    m_Log.reset();
    grd_svr::grid_cache_testing::Reset();
    grd_svr::access_window_testing::Reset();
    platform::set_available_memory_override(std::nullopt);
    boost::system::error_code ec;
    if (!m_Root.empty()) fs::remove_all(m_Root, ec);
}

void ServiceTest::RestartService(int io_mode) {
    // Destroys the old service first; the next line alone would construct the new one while the
    // old still lived.
    m_Service.reset();
    m_Service.reset(new grd_svr::CGSvrIO(m_Root, io_mode, m_Log.get()));
}

PacketPtr ServiceTest::Send(const PacketPtr& request) { return m_Service->ProcessPacket(request, m_Message); }

std::string ServiceTest::LogText() {
    m_Log->Flush();
    std::ifstream in(m_LogFile);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using namespace grd_svr;

PacketPtr ServiceTest::AccWndSet(const std::string& grid) {
    // The grd_svr:: prefix is needed, since inside the class the bare name means this builder.
    auto p = boost::make_shared<CGSvrPk_AccWndSet>(atRequest, grd_svr::AccWndSet);
    p->m_GrdName = grid;
    return p;
}

PacketPtr ServiceTest::AccWndMake(double cell, double yll, double xll, int rows, int cols) {
    auto p = boost::make_shared<CGSvrPk_AccWndMake>(atRequest, grd_svr::AccWndMake);
    p->m_CellSize = cell;
    p->m_CoordYLL = yll;
    p->m_CoordXLL = xll;
    p->m_GrdCountY = rows;
    p->m_GrdCountX = cols;
    return p;
}

PacketPtr ServiceTest::AccWndGet() { return boost::make_shared<CGSvrPk_AccWndGet>(atRequest, grd_svr::AccWndGet); }

PacketPtr ServiceTest::GridLoad(const std::string& grid, int missing_int, float missing_flt) {
    auto p = boost::make_shared<CGSvrPk_GridOp>(atRequest, grd_svr::GridLoad);
    p->m_GrdName = grid;
    p->m_MissingINT = missing_int;
    p->m_MissingFLT = missing_flt;
    return p;
}

PacketPtr ServiceTest::GridWrite(const std::string& grid, int cell_type, int rows, int cols) {
    auto p = boost::make_shared<CGSvrPk_GridOp>(atRequest, grd_svr::GridWrite);
    p->m_GrdName = grid;
    p->m_GrdCellType = cell_type;
    p->m_GrdCountY = rows;
    p->m_GrdCountX = cols;
    p->m_MissingINT = -9999;
    p->m_MissingFLT = -9999.0f;
    // Negative counts are sent unchanged but give no cells; cast directly, they would become huge
    // sizes.
    const std::size_t n = static_cast<std::size_t>(rows > 0 ? rows : 0) * static_cast<std::size_t>(cols > 0 ? cols : 0);
    if (cell_type == 1) {
        p->m_GrdDataINT.resize(n);
        for (std::size_t k = 0; k < n; ++k) p->m_GrdDataINT[k] = (k % 7 == 0) ? -9999 : static_cast<int>(k % 1000);
    } else {
        p->m_GrdDataFLT.resize(n);
        // Every seventh cell is missing and the rest repeat by 1000: cell 1001 is missing, cell
        // 1002 holds 0.5 here and 2 in the integer case. Quarters are exact in float, so they can
        // be compared for equality.
        for (std::size_t k = 0; k < n; ++k) p->m_GrdDataFLT[k] = (k % 7 == 0) ? -9999.0f : 0.25f * (k % 1000);
    }
    return p;
}

PacketPtr ServiceTest::BlockLoad(const std::string& grid, int cell_type, int r0, int c0, int h, int w,
                                 int missing_int, float missing_flt) {
    auto p = boost::make_shared<CGSvrPk_BlockOp>(atRequest, grd_svr::BlockLoad);
    p->m_GrdName = grid;
    p->m_GrdCellType = cell_type;
    p->m_BlkMinY = r0;
    p->m_BlkMaxX = c0;
    p->m_GrdCountY = h;
    p->m_GrdCountX = w;
    p->m_MissingINT = missing_int;
    p->m_MissingFLT = missing_flt;
    return p;
}

PacketPtr ServiceTest::BlockWrite(const std::string& grid, int cell_type, int r0, int c0, int h, int w, int mode,
                                  int missing_int, float missing_flt) {
    // Unlike GridWrite, no cell data is filled in; the caller adds it.
    auto p = boost::make_shared<CGSvrPk_BlockOp>(atRequest, grd_svr::BlockWrite);
    p->m_GrdName = grid;
    p->m_GrdCellType = cell_type;
    p->m_BlkMinY = r0;
    p->m_BlkMaxX = c0;
    p->m_GrdCountY = h;
    p->m_GrdCountX = w;
    p->m_MissingINT = missing_int;
    p->m_MissingFLT = missing_flt;
    p->m_Transparency = mode;
    return p;
}

}  // namespace svc_test
