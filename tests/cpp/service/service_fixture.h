// Shared set-up of the service tests: the grid IO binding loaded once from the build
// folder, a fresh temporary root holding copies of the test grids, a service log on
// a file of its own, and helpers that build request packets and read grids with GDAL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/service/GSvrGridCache.h"
#include "grd_svr/service/GSvrIO.h"
#include "grd_svr/service/GSvrLog.h"

namespace svc_test {

using PacketPtr = boost::shared_ptr<grd_svr::CGSvrPacket>;

// Loads the grid IO library (once per process); false when it could not be loaded.
bool GridLibraryLoaded();
// The library's write lock of a grid folder, held by this process as a writer would
// (a handle >= 0, or the library's negative code), and its release.
int HoldWriteLock(const std::string& path);
int ReleaseWriteLock(int handle);

std::string SourceDir();
std::string BuildDir();

struct Band {
    int rows = 0, cols = 0;
    std::vector<double> cells;  // row-major, row 0 northern
    bool has_nodata = false;
    double nodata = 0.0;
    bool IsMissing(std::size_t k) const;
};
// Band 1 of a raster opened with GDAL (an ESRI grid folder or a GeoTIFF file).
Band ReadWithGdal(const std::string& path);
// The tile file of a grid folder the service wrote (GDAL opens the grid through it).
std::string WrittenGridFile(const std::string& grid_folder);

// Megabytes the platform layer reports as free (test override).
void SetFreeMemoryMB(std::uint64_t mb);

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new service on the same root and log (the process-wide cache and window stay).
    void RestartService(int io_mode = 2);
    PacketPtr Send(const PacketPtr& request);
    std::string LogText();  // the whole service log file so far
    std::string Path(const std::string& name) const { return m_Root + "/" + name; }

    // Request builders.
    static PacketPtr AccWndSet(const std::string& grid);
    static PacketPtr AccWndMake(double cell, double yll, double xll, int rows, int cols);
    static PacketPtr AccWndGet();
    static PacketPtr GridLoad(const std::string& grid, int missing_int = -9999, float missing_flt = -9999.0f);
    static PacketPtr GridWrite(const std::string& grid, int cell_type, int rows, int cols);
    static PacketPtr BlockLoad(const std::string& grid, int cell_type, int r0, int c0, int h, int w,
                               int missing_int = -9999, float missing_flt = -9999.0f);
    static PacketPtr BlockWrite(const std::string& grid, int cell_type, int r0, int c0, int h, int w, int mode,
                                int missing_int = -9999, float missing_flt = -9999.0f);

    template <class T>
    static T& As(const PacketPtr& p) {
        return dynamic_cast<T&>(*p);
    }

    std::string m_Root;
    std::string m_LogFile;
    std::string m_Message;
    boost::shared_ptr<grd_svr::IGSvrLog> m_Log;
    std::unique_ptr<grd_svr::CGSvrIO> m_Service;
};

// A service whose window is wind's, under the solid strategy: whole-grid writes go
// through the safe replace.
class WindWindowTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), grd_svr::ErrNone);
        ASSERT_FALSE(grd_svr::CGSvrGridCache().IsHollow());
    }
};

}  // namespace svc_test
