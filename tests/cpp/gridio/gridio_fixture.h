// Shared pieces of the grid IO library tests: GDAL's view of a raster, a temporary
// folder per test, and small file helpers.
#pragma once

#include <gdal.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "grd_svr/gio/gio_entries.h"

extern "C" {
#define DECLARE_ENTRY(ret, name, params, args) ret name params;
LORV_GIO_ENTRY_POINTS(DECLARE_ENTRY)
#undef DECLARE_ENTRY
}

namespace gridio_test {

constexpr int MI = -2147483647;
constexpr float MF = -3.4028234663852886e+38f;

std::string data_dir();

// GDAL's view of a raster.
struct GdalGrid {
    int nx = 0, ny = 0;
    double gt[6];
    bool hasNoData = false;
    double noData = 0;
    GDALDataType type = GDT_Unknown;
    std::string driver;
    std::string wkt;
    std::vector<double> cells;  // row-major, nodata cells as NaN
    bool missing(int r, int c) const { return std::isnan(at(r, c)); }
    double at(int r, int c) const { return cells[static_cast<size_t>(r) * nx + c]; }
};
GdalGrid gdal_read(const std::string& target);

// A temporary folder per test.
class GridioTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string copy_data(const std::string& name);
    static void set_window(double x0, double y0, double x1, double y1, double cs);
    static void window_of_grid(const std::string& path);
    std::string tmp;
};

std::map<std::string, std::string> file_bytes(const std::string& folder);

// A file size limit for the process while it lives (it binds root too), standing in for
// a full disk; SIGXFSZ is ignored so that writes past it fail instead.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    void (*oldHandler_)(int);
    unsigned long oldCur_;
};

// Cells written through the library, as doubles (NaN for missing).
using CellFn = std::function<double(int r, int c)>;
// Writes a grid of rows x cols cells of `cs` from (x0, y0) through a window equal to it.
void write_grid(const std::string& path, int type, int rows, int cols, double cs, double x0, double y0,
                const CellFn& value);
// The four big-endian doubles of a grid's sta.adf.
std::vector<double> sta_file(const std::string& folder);

}  // namespace gridio_test
