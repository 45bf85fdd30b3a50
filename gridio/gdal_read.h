// Reading rasters through GDAL: ESRI grids (driver AIG, by their folder), the
// grid.tif folders earlier versions wrote, single raster files and other folders GDAL
// opens. Band 1 is the grid. A band's nodata, and NaN in a floating band, read as the
// library's missing values; integer bands arrive as 32-bit integers.
#pragma once

#include <gdal.h>

#include <cstdint>
#include <memory>
#include <string>

#include "gridio/stats.h"
#include "gridio/window.h"

namespace gridio {

constexpr std::int32_t kMissingInt = -2147483647;
constexpr float kMissingFloat = -3.4028234663852886e+38f;

void ensure_registered();

// GDAL's messages would land on R's console; the result codes say enough.
struct QuietGdal {
    QuietGdal();
    ~QuietGdal();
};

// GDAL keeps side files ("<file>.aux.xml") for what a format cannot hold; a grid we
// only read must leave its folder as it was. Turned off for our own calls only, on this
// thread: other GDAL users in the process (terra in the same R session) keep theirs.
class NoSideFiles {
public:
    NoSideFiles();
    ~NoSideFiles();
    NoSideFiles(const NoSideFiles&) = delete;
    NoSideFiles& operator=(const NoSideFiles&) = delete;

private:
    bool had_ = false;
    std::string prev_;
};

// One raster open for reading.
class Raster {
public:
    ~Raster();
    // Opens `target` (with driver AIG only when `esri`); false when GDAL cannot open it
    // as a raster this library serves (rotated, complex cells).
    bool open(const std::string& target, bool esri);
    bool served() const { return served_; }
    GDALDatasetH dataset() const { return ds_; }
    GDALRasterBandH band() const { return band_; }
    const LayerGrid& grid() const { return grid_; }
    int cellType() const { return cellType_; }
    // n cells of layer row lr from column lc0 (inside the raster) in the band's own cell
    // type, missing translated.
    bool read(int lr, int lc0, int n, std::int32_t* out);
    bool read(int lr, int lc0, int n, float* out);
    // Moments of every valid cell.
    bool moments(Moments& m);
    // The raster's projection as ESRI WKT, empty when it has none.
    std::string esri_projection() const;

private:
    GDALDatasetH ds_ = nullptr;
    GDALRasterBandH band_ = nullptr;
    LayerGrid grid_;
    int cellType_ = 1;
    bool served_ = false;
    bool intNoData_ = false;
    std::int32_t noDataI_ = 0;
    bool floatNoData_ = false;
    float noDataF_ = 0;
};

}  // namespace gridio
