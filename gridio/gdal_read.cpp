// Reading rasters through GDAL (see gdal_read.h).
#include "gridio/gdal_read.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>

namespace gridio {

namespace {
constexpr const char* kPamKey = "GDAL_PAM_ENABLED";

// NaN has to be handled first, since it fails both comparisons below. The limits keep the final
// cast in range, as casting a double beyond float's range is undefined. A nodata of -1e300 becomes
// -FLT_MAX, which equals kMissingFloat.
float clamp_to_float(double v) {
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    if (v <= -static_cast<double>(FLT_MAX)) return -FLT_MAX;
    if (v >= static_cast<double>(FLT_MAX)) return FLT_MAX;
    return static_cast<float>(v);
}
}  // namespace

// Every open comes through here; call_once makes concurrent first callers wait until the drivers
// are registered.
void ensure_registered() {
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
}

// CPL keeps error handlers on a stack per thread, so the object must be destroyed on the thread
// that made it, in reverse order of nesting.
QuietGdal::QuietGdal() { CPLPushErrorHandler(CPLQuietErrorHandler); }
QuietGdal::~QuietGdal() { CPLPopErrorHandler(); }

NoSideFiles::NoSideFiles() {
    const char* prev = CPLGetThreadLocalConfigOption(kPamKey, nullptr);
    if (prev) {
        had_ = true;
        // Copied because setting the same key below can invalidate the pointer GDAL returned.
        prev_ = prev;
    }
    CPLSetThreadLocalConfigOption(kPamKey, "NO");
}
// Null removes the thread's own setting, so the process-wide one applies again; had_ tells that
// case from an earlier value that was an empty string.
NoSideFiles::~NoSideFiles() { CPLSetThreadLocalConfigOption(kPamKey, had_ ? prev_.c_str() : nullptr); }

Raster::~Raster() {
    if (ds_) GDALClose(ds_);
}

// After a false return the dataset may still be held; the destructor closes it, and served_ stays
// false.
bool Raster::open(const std::string& target, bool esri) {
    ensure_registered();
    const char* aig[] = {"AIG", nullptr};
    ds_ = GDALOpenEx(target.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, esri ? aig : nullptr, nullptr, nullptr);
    if (ds_ == nullptr || GDALGetRasterCount(ds_) < 1) return false;
    band_ = GDALGetRasterBand(ds_, 1);
    if (band_ == nullptr) return false;
    grid_.nx = GDALGetRasterXSize(ds_);
    grid_.ny = GDALGetRasterYSize(ds_);
    if (GDALGetGeoTransform(ds_, grid_.gt) != CE_None) {
        // No georeference: cells of size 1 from (0, 0) down, as GDAL itself assumes.
        const double d[6] = {0, 1, 0, 0, 0, -1};
        std::copy(d, d + 6, grid_.gt);
    }
    const double* gt = grid_.gt;
    // Cells must be north-up: no rotation terms, x growing by column and y falling by row. The
    // negated comparisons also refuse a NaN cell size.
    if (gt[2] != 0.0 || gt[4] != 0.0 || !(gt[1] > 0.0) || !(gt[5] < 0.0)) return false;
    const GDALDataType t = GDALGetRasterDataType(band_);
    if (GDALDataTypeIsComplex(t)) return false;
    cellType_ = GDALDataTypeIsInteger(t) ? 1 : 2;
    int has = 0;
    const double nd = GDALGetRasterNoDataValue(band_, &has);
    if (has) {
        // A fractional nodata such as -9999.5 is ignored, as no integer cell can equal it.
        if (cellType_ == 1) {
            // Integer cells arrive as 32-bit integers, clamped by GDAL; nodata likewise.
            if (std::isfinite(nd) && nd == std::floor(nd)) {
                intNoData_ = true;
                noDataI_ = static_cast<std::int32_t>(std::clamp(nd, -2147483648.0, 2147483647.0));
            }
        } else if (!std::isnan(nd)) {
            // A NaN nodata needs no flag because the float read turns every NaN into the missing
            // value anyway.
            floatNoData_ = true;
            noDataF_ = clamp_to_float(nd);
        }
    }
    served_ = true;
    return true;
}

bool Raster::read(int lr, int lc0, int n, std::int32_t* p) {
    if (GDALRasterIO(band_, GF_Read, lc0, lr, n, 1, p, n, 1, GDT_Int32, 0, 0) != CE_None) return false;
    if (intNoData_ && noDataI_ != kMissingInt) {
        const std::int32_t nd = noDataI_;
        for (int i = 0; i < n; ++i) p[i] = p[i] == nd ? kMissingInt : p[i];
    }
    return true;
}

// Branch-free selects so the compiler vectorises these passes: they touch every cell read.
bool Raster::read(int lr, int lc0, int n, float* p) {
    if (GDALRasterIO(band_, GF_Read, lc0, lr, n, 1, p, n, 1, GDT_Float32, 0, 0) != CE_None) return false;
    if (floatNoData_ && noDataF_ != kMissingFloat) {
        const float nd = noDataF_;
        for (int i = 0; i < n; ++i) {
            const float v = p[i];
            // Only NaN differs from itself, a test that fast-math compiler options may remove.
            // With nodata -9999, both -9999 and NaN become kMissingFloat while 12.5 stays.
            p[i] = (v != v) | (v == nd) ? kMissingFloat : v;
        }
    } else {
        for (int i = 0; i < n; ++i) {
            const float v = p[i];
            p[i] = v != v ? kMissingFloat : v;
        }
    }
    return true;
}

bool Raster::moments(Moments& m) {
    const int nx = grid_.nx;
    // The pointer type passed in selects the int32 or float overload of read, so cells arrive with
    // missing values already translated.
    auto row = [&](int r, auto* p) { return read(r, 0, nx, p); };
    return cellType_ == 1 ? merge_row_moments<std::int32_t>(nx, grid_.ny, kMissingInt, row, m)
                          : merge_row_moments<float>(nx, grid_.ny, kMissingFloat, row, m);
}

std::string Raster::esri_projection() const {
    const char* wkt = GDALGetProjectionRef(ds_);
    if (wkt == nullptr || *wkt == '\0') return {};
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    std::string out;
    char* text = nullptr;
    const char* opts[] = {"FORMAT=WKT1_ESRI", nullptr};
    // The import advances the pointer it is given; wkt is a local copy, so the dataset's own
    // string is untouched.
    if (OSRImportFromWkt(srs, const_cast<char**>(&wkt)) == OGRERR_NONE &&
        OSRExportToWktEx(srs, &text, opts) == OGRERR_NONE && text)
        out = text;
    // The exported text is allocated by GDAL and already copied into out; CPLFree accepts null
    // when the import or export failed.
    CPLFree(text);
    OSRDestroySpatialReference(srs);
    return out;
}

}  // namespace gridio
