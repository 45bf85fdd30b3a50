// gridio_gdal.so: a grid IO library on GDAL. See gridio_codes.h for what it promises.
//
// Every entry point takes the library's one lock, keeps GDAL's error messages to
// itself and turns any exception into a negative code: nothing leaves through the C
// boundary but a number.

#include <gdal.h>
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <sys/stat.h>

#include "grd_svr/gio/gio_entries.h"
#include "gridio/gridio_codes.h"

// Reads and writes raster grids through GDAL behind a C interface in which a layer is an integer
// handle and a failure a negative number. A path is classified into a GridRef, GDAL opens it,
// describe_layer takes over its geometry, cell type and nodata, and the resulting Layer waits in
// the handle table until it is closed. Reads and writes pick the layer's private window or else
// the shared one, map window cells to layer cells by their centres, and work one window row at a
// time. The windows, g_generation and the handle table are process-wide state, touched under the
// lock that guarded takes.
#define GRIDIO_API extern "C" __attribute__((visibility("default")))

namespace fs = std::filesystem;
using namespace gridio;

namespace {

// One above the smallest 32-bit integer, so -2147483648 is a different value and does not count as
// missing.
constexpr int kMissingInt = -2147483647;
// Equals -FLT_MAX exactly, so cells can be compared with == and clamp_to_float can turn a huge
// negative nodata into this very value.
constexpr float kMissingFloat = -3.4028234663852886e+38f;
// A folder holding a file of this name is Kind::Ours. create_layer writes it, and classify,
// grid_files and delete_grid look for it.
const char* const kLayerFile = "grid.tif";
// Largest row or column count of a window or a new grid.
constexpr double kMaxCount = 10000000.0;

// Recursive, so a thread that already holds the lock may enter again. The function-local static
// makes the first use from several threads create one mutex.
std::recursive_mutex& lib_mutex() {
    static std::recursive_mutex* m = new std::recursive_mutex;  // never destroyed
    return *m;
}

// Registers GDAL's drivers once per process. open_dataset and create_layer call it themselves, so
// GridIOSetup is not a precondition for the other entry points.
void ensure_registered() {
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
}

// GDAL's messages would land on R's console; the result codes say enough.
struct QuietGdal {
    // GDAL keeps handlers on a stack, so push and pop must pair up; tying them to an object's
    // lifetime keeps that true when an exception leaves the body. The quiet handler stops the
    // printing, but GDAL still records the last error, which close_layer reads.
    QuietGdal() { CPLPushErrorHandler(CPLQuietErrorHandler); }
    ~QuietGdal() { CPLPopErrorHandler(); }
};

// ---- windows -------------------------------------------------------------------

struct Window {
    // While this is false the geometry below has no meaning, and window_of passes the window over.
    bool set = false;
    // Lower-left x, lower-left y, upper-right x, upper-right y.
    double box[4] = {0, 0, 0, 0};
    double cs = 0;
    int rows = 0;
    int cols = 0;
    std::uint64_t gen = 0;  // changes whenever the window changes
};

// One counter serves the shared window and the private ones, so two windows do not share a number
// once they have been set. map_columns relies on this to tell whether its column map still fits.
std::uint64_t g_generation = 0;
Window g_window;

bool finite_all(const double* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Whole cells covering `extent`, or -1 when the count is unusable.
int snap_count(double extent, double cs) {
    const double n = extent / cs;
    // A zero or negative extent ends here, as does a quotient that overflowed to infinity.
    if (!std::isfinite(n) || n <= 0.0) return -1;
    const double r = std::round(n);
    // Rounding error must not add a cell: 3000.0000001 counts as 3000, while 3.33 needs 4 cells.
    const double count = std::fabs(n - r) < 1e-6 ? r : std::ceil(n);
    // The range is checked before the cast, because converting a double outside int's range is
    // undefined.
    if (count < 1.0 || count > kMaxCount) return -1;
    return static_cast<int>(count);
}

// Snaps `in` to whole cells of `cs` keeping the lower-left corner; writes the box to
// `out` (may alias `in`).
int set_window(Window& w, const double* in, double cs, double* out) {
    // The old window is dropped and the number advanced before anything is checked, so a refused
    // call leaves the window unset, not as it was. For a private window that means the layer goes
    // back to the shared one.
    w = Window{};
    w.gen = ++g_generation;
    if (in == nullptr || !std::isfinite(cs) || cs <= 0.0 || !finite_all(in, 4)) return kBadArgument;
    const double box[4] = {in[0], in[1], in[2], in[3]};
    const int cols = snap_count(box[2] - box[0], cs);
    const int rows = snap_count(box[3] - box[1], cs);
    if (cols < 0 || rows < 0) return kBadArgument;
    w.set = true;
    w.cs = cs;
    w.rows = rows;
    w.cols = cols;
    w.box[0] = box[0];
    w.box[1] = box[1];
    // The upper-right corner moves to whole cells: a box from 0 to 95 with cells of 10 gets 10
    // columns and ends at 100.
    w.box[2] = box[0] + cs * cols;
    w.box[3] = box[1] + cs * rows;
    if (out != nullptr)
        for (int i = 0; i < 4; ++i) out[i] = w.box[i];
    return kOk;
}

// Turns a map point into a window column and row, counting rows down from the top edge. A point on
// a cell's left or upper edge belongs to that cell; one on the window's right or lower edge lies
// outside.
int window_colrow(const Window& w, double x, double y, int* col, int* row) {
    if (!w.set) return kNoWindow;
    if (!std::isfinite(x) || !std::isfinite(y)) return kBadArgument;
    const double fc = std::floor((x - w.box[0]) / w.cs);
    const double fr = std::floor((w.box[3] - y) / w.cs);
    const bool inside = fc >= 0 && fc < w.cols && fr >= 0 && fr < w.rows;
    // Points outside still get numbers along with kBadArgument: -1 before the window and the count
    // beyond it, so 10 columns give 10 for a point far to the right. Clamping the double first
    // keeps the cast within int's range.
    if (col) *col = static_cast<int>(std::clamp(fc, -1.0, static_cast<double>(w.cols)));
    if (row) *row = static_cast<int>(std::clamp(fr, -1.0, static_cast<double>(w.rows)));
    return inside ? kOk : kBadArgument;
}

// ---- grids on disk ---------------------------------------------------------------

enum class Kind { None, Ours, Esri, Other };

// Drops trailing slashes but keeps a lone slash as the root. A null path becomes an empty string,
// which is_dir refuses, so classify answers Kind::None for it.
std::string clean_path(const char* path) {
    if (path == nullptr) return {};
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool is_dir(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Uses lstat so that a dangling symbolic link counts as something in the way; stat would report it
// as absent.
bool exists_any(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Gives one spelling to the different paths of a folder, so that layers can be matched to a grid
// by comparing strings. weakly_canonical accepts a path whose last parts do not exist, which
// copy_grid needs for its target. If resolving fails, the path comes back as it was given.
std::string canonical_folder(const std::string& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) return p;
    return c.string();
}

// What GDAL opens for the grid at `folder`.
struct GridRef {
    Kind kind = Kind::None;
    std::string folder;
    std::string target;  // the name given to GDAL
};

// Decides from the folder's contents without asking GDAL, so Kind::Other says no more than that a
// folder is there; find_grid adds the proof that it opens. grid.tif is looked for first and so
// wins over hdr.adf when a folder holds both.
GridRef classify(const std::string& folder) {
    GridRef g;
    if (!is_dir(folder)) return g;
    g.folder = folder;
    if (is_file(folder + "/" + kLayerFile)) {
        g.kind = Kind::Ours;
        g.target = folder + "/" + kLayerFile;
    } else if (is_file(folder + "/hdr.adf")) {
        g.kind = Kind::Esri;
        g.target = folder;
    } else {
        g.kind = Kind::Other;
        g.target = folder;
    }
    return g;
}

// Opens the grid with the driver its kind calls for. The dataset belongs to the caller, who has to
// close it; null stands for a failed open as well as for a dataset without a raster band.
GDALDatasetH open_dataset(const GridRef& g, bool update) {
    if (g.kind == Kind::None) return nullptr;
    ensure_registered();
    const char* esri[] = {"AIG", nullptr};
    const char* gtiff[] = {"GTiff", nullptr};
    // Naming one driver keeps GDAL from picking another for folders recognised by their file. A
    // null list lets the registered drivers try a folder of Kind::Other.
    const char* const* drivers = g.kind == Kind::Esri ? esri : g.kind == Kind::Ours ? gtiff : nullptr;
    unsigned flags = GDAL_OF_RASTER | (update ? GDAL_OF_UPDATE : GDAL_OF_READONLY);
    GDALDatasetH ds = GDALOpenEx(g.target.c_str(), flags, drivers, nullptr, nullptr);
    if (ds != nullptr && GDALGetRasterCount(ds) < 1) {
        GDALClose(ds);
        return nullptr;
    }
    return ds;
}

// The grid at `path` when GDAL opens it as a raster.
GridRef find_grid(const char* path) {
    GridRef g = classify(clean_path(path));
    if (g.kind == Kind::None) return g;
    // The dataset is opened just to learn whether it opens, and closed at once; a caller that goes
    // on to use the grid opens it again.
    GDALDatasetH ds = open_dataset(g, false);
    if (ds == nullptr) return GridRef{};
    GDALClose(ds);
    return g;
}

// ---- layers --------------------------------------------------------------------------

template <typename T>
constexpr GDALDataType gdal_type() {
    // The type of the memory buffer, which GDAL converts to and from the band's stored type. A T
    // other than float is taken as a 32-bit integer.
    return std::is_same<T, float>::value ? GDT_Float32 : GDT_Int32;
}

// Narrows a band's nodata to float without leaving float's range. A double nodata of
// -1.7976931348623157e308 becomes -FLT_MAX, which is the missing value itself.
float clamp_to_float(double v) {
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    if (v <= -static_cast<double>(FLT_MAX)) return -FLT_MAX;
    if (v >= static_cast<double>(FLT_MAX)) return FLT_MAX;
    return static_cast<float>(v);
}

// An open raster together with what is needed to address it through a window. Destroying a Layer
// does not close ds; the code that holds it does, through close_layer or GDALClose. band belongs
// to ds and must not be used once that is closed.
struct Layer {
    GDALDatasetH ds = nullptr;
    GDALRasterBandH band = nullptr;
    std::string folder;     // as given, cleaned
    std::string canonical;  // for matching layers to grids
    Kind kind = Kind::None;
    bool update = false;
    // 1 for integer cells, 2 for float cells; the numbers match kinds 1 and 2 of get_rect and
    // put_rect.
    int cellType = 1;
    int ioType = 1;
    // GDAL's geotransform: elements 0 and 3 are the upper-left corner, 1 is the cell width and 5
    // the cell height, negative because rows run south.
    double gt[6] = {0, 1, 0, 0, 0, -1};
    int nx = 0, ny = 0;
    // nodata as the cells read it
    bool intNoData = false;
    std::int32_t noDataI = 0;
    bool floatNoData = false;
    float noDataF = 0;
    // Takes the place of the shared window for this layer while its set is true.
    Window priv;
    // column map of the window last used
    std::uint64_t mapGen = UINT64_MAX;
    std::vector<int> colmap;  // layer column under each window column, -1 off the layer
    int c0 = 0, c1 = -1;      // window columns that map onto the layer
    bool contiguous = false;  // colmap[c] == colmap[c0] + (c - c0) over c0..c1
    // Row buffer for integer cells, with scratchF as its float twin. They stay with the layer so
    // that working row after row does not allocate each time.
    std::vector<std::int32_t> scratchI;
    std::vector<float> scratchF;
    std::vector<unsigned char> scratchRaw;
};

// The index in this vector is the handle. A closed layer leaves a null slot behind, so the other
// handles keep their numbers.
std::vector<std::unique_ptr<Layer>>& layers() {
    static auto* v = new std::vector<std::unique_ptr<Layer>>;  // never destroyed
    return *v;
}

// Null for a number out of range and for a slot whose layer was closed. The pointer is good until
// that layer is closed.
Layer* layer_of(int handle) {
    auto& v = layers();
    if (handle < 0 || static_cast<std::size_t>(handle) >= v.size()) return nullptr;
    return v[handle].get();
}

// Closes a layer; false when a layer opened for update could not be flushed whole.
// Cells written through the block cache only reach the file here, so this is where
// a full disk or a file size limit shows: GDAL reports it through its error state,
// not through the close itself.
bool close_layer(int handle) {
    auto& v = layers();
    // Having nothing to close counts as success, which lets GridIOExit run over empty slots;
    // CellLyrClose checks the handle itself to report a bad one.
    if (handle < 0 || static_cast<std::size_t>(handle) >= v.size() || !v[handle]) return true;
    bool flushed = true;
    if (GDALDatasetH ds = v[handle]->ds) {
        if (v[handle]->update) {
            // The error state is cleared so that an old failure is not taken for one of this
            // flush, and cleared again afterwards so that the check behind GDALClose sees just
            // what closing reports.
            CPLErrorReset();
            GDALFlushCache(ds);
            flushed = CPLGetLastErrorType() < CE_Failure;
            CPLErrorReset();
        }
        GDALClose(ds);
        if (v[handle]->update && CPLGetLastErrorType() >= CE_Failure) flushed = false;
    }
    v[handle].reset();
    return flushed;
}

// The handles of these layers become invalid for whoever holds them. delete_grid needs this so
// that no layer still has the files open when it removes them.
void close_layers_of(const std::string& canonical) {
    auto& v = layers();
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] && v[i]->canonical == canonical) close_layer(static_cast<int>(i));
}

bool has_open_layers(const std::string& canonical) {
    for (auto& l : layers())
        if (l && l->canonical == canonical) return true;
    return false;
}

// Brings cells still in GDAL's block cache into the files, so that a second dataset or a plain
// file copy sees them. The layers stay open.
void flush_layers_of(const std::string& canonical) {
    for (auto& l : layers())
        if (l && l->canonical == canonical && l->update) GDALFlushCache(l->ds);
}

// Takes the first empty slot, so a handle number comes back into use after its layer is closed and
// a caller must not keep it beyond that.
int add_layer(std::unique_ptr<Layer> l) {
    auto& v = layers();
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!v[i]) {
            v[i] = std::move(l);
            return static_cast<int>(i);
        }
    if (v.size() >= static_cast<std::size_t>(INT_MAX)) return kInternal;
    v.push_back(std::move(l));
    return static_cast<int>(v.size() - 1);
}

// Fills geometry, cell type and nodata from the dataset; false for rasters we cannot serve.
bool describe_layer(Layer& l) {
    l.band = GDALGetRasterBand(l.ds, 1);
    if (l.band == nullptr) return false;
    l.nx = GDALGetRasterXSize(l.ds);
    l.ny = GDALGetRasterYSize(l.ds);
    if (GDALGetGeoTransform(l.ds, l.gt) != CE_None) {
        // No georeference: cells of size 1 from (0, 0) down, as GDAL itself assumes.
        const double d[6] = {0, 1, 0, 0, 0, -1};
        std::copy(d, d + 6, l.gt);
    }
    // Columns and rows are mapped independently of each other, which holds just for an unrotated
    // raster with north up. The negated comparisons also refuse a NaN cell size.
    if (l.gt[2] != 0.0 || l.gt[4] != 0.0 || !(l.gt[1] > 0.0) || !(l.gt[5] < 0.0)) return false;
    const GDALDataType t = GDALGetRasterDataType(l.band);
    if (GDALDataTypeIsComplex(t)) return false;
    // Integer bands count as type 1 whatever their width and are read as Int32; the rest are read
    // as Float32.
    l.cellType = GDALDataTypeIsInteger(t) ? 1 : 2;
    int has = 0;
    const double nd = GDALGetRasterNoDataValue(l.band, &has);
    l.intNoData = l.floatNoData = false;
    if (has) {
        if (l.cellType == 1) {
            // Integer cells arrive as 32-bit integers, clamped by GDAL; nodata likewise.
            if (std::isfinite(nd) && nd == std::floor(nd)) {
                // A fractional nodata can match no integer cell, so it is left out. A whole one is
                // clamped as the cells are: 4294967295 becomes 2147483647.
                l.intNoData = true;
                l.noDataI = static_cast<std::int32_t>(std::clamp(nd, -2147483648.0, 2147483647.0));
            }
        } else if (!std::isnan(nd)) {
            // A NaN nodata needs no entry here, because nodata_to_missing turns NaN in float cells
            // into missing in either case.
            l.floatNoData = true;
            l.noDataF = clamp_to_float(nd);
        }
    }
    return true;
}

// Opens a grid with mode 1 for reading or mode 2 for update. cellType and cellSize are written
// once the raster has been accepted, and either may be null.
int open_layer(const char* path, int mode, int ioType, int* cellType, double* cellSize) {
    if (path == nullptr || (mode != 1 && mode != 2)) return kBadArgument;
    GridRef g = classify(clean_path(path));
    if (g.kind == Kind::None) return kNotFound;
    // Refused before GDAL is asked, since its AIG driver only reads.
    if (mode == 2 && g.kind == Kind::Esri) return kReadOnly;
    auto l = std::make_unique<Layer>();
    l->ds = open_dataset(g, mode == 2);
    if (l->ds == nullptr) {
        // A grid GDAL can read but not update is refused as read-only.
        if (mode == 2) {
            GDALDatasetH ro = open_dataset(g, false);
            if (ro) {
                GDALClose(ro);
                return kReadOnly;
            }
        }
        return kNotFound;
    }
    if (!describe_layer(*l)) {
        // Closed by hand on this path, because letting go of the Layer does not close its dataset.
        GDALClose(l->ds);
        return kUnsupported;
    }
    // The cleaned path is what CellLyrName reports; the canonical one is for finding the layer
    // again by its grid.
    l->folder = g.folder;
    l->canonical = canonical_folder(g.folder);
    l->kind = g.kind;
    l->update = mode == 2;
    l->ioType = ioType;
    if (cellType) *cellType = l->cellType;
    if (cellSize) *cellSize = l->gt[1];
    Layer* raw = l.get();
    const int h = add_layer(std::move(l));
    if (h < 0) GDALClose(raw->ds);
    return h;
}

// The pointer leads into the layer or to g_window, so it shows later changes to that window and is
// not good beyond the layer's life.
const Window* window_of(const Layer& l) {
    const Window& w = l.priv.set ? l.priv : g_window;
    return w.set ? &w : nullptr;
}

// Records the layer column under the centre of each window column. With window cells of 30 on
// layer cells of 10 and a common left edge at 0, the centres 15, 45 and 75 fall on columns 1, 4
// and 7; with window cells of 5 the centres 2.5, 7.5 and 12.5 give 0, 0 and 1.
void map_columns(Layer& l, const Window& w) {
    // The map is reused row after row and rebuilt when a new window is set or the layer changes
    // between the shared window and its own.
    if (l.mapGen == w.gen && static_cast<int>(l.colmap.size()) == w.cols) return;
    l.colmap.assign(w.cols, -1);
    // c0 = 0 with c1 = -1 is the empty range, which the row functions recognise by c1 < c0.
    l.c0 = 0;
    l.c1 = -1;
    bool any = false;
    for (int c = 0; c < w.cols; ++c) {
        const double x = w.box[0] + (c + 0.5) * w.cs;
        const double fc = std::floor((x - l.gt[0]) / l.gt[1]);
        // Centres grow from left to right, so the columns that hit the layer form one unbroken
        // run, and c0 and c1 describe it fully.
        if (fc >= 0 && fc < l.nx) {
            l.colmap[c] = static_cast<int>(fc);
            if (!any) l.c0 = c;
            l.c1 = c;
            any = true;
        }
    }
    // Assumed true until a neighbouring pair breaks it. A contiguous run lets a row pass between
    // GDAL and the caller's buffer without picking cells one by one.
    l.contiguous = any;
    for (int c = l.c0 + 1; any && c <= l.c1; ++c)
        if (l.colmap[c] != l.colmap[c - 1] + 1) {
            l.contiguous = false;
            break;
        }
    l.mapGen = w.gen;
}

// Layer row under window row r, -1 when off the layer.
int map_row(const Layer& l, const Window& w, int r) {
    // With the top edge of both at 100 and cells of 10, row 2 has its centre at 75, and (75 - 100)
    // / -10 = 2.5 gives layer row 2.
    const double y = w.box[3] - (r + 0.5) * w.cs;
    const double fr = std::floor((y - l.gt[3]) / l.gt[5]);
    return fr >= 0 && fr < l.ny ? static_cast<int>(fr) : -1;
}

template <typename T>
T missing_of();
template <>
std::int32_t missing_of<std::int32_t>() { return kMissingInt; }
template <>
float missing_of<float>() { return kMissingFloat; }

void nodata_to_missing(const Layer& l, std::int32_t* p, int n) {
    // Nothing needs changing when the band has no nodata or already uses the missing value.
    if (!l.intNoData || l.noDataI == kMissingInt) return;
    const std::int32_t nd = l.noDataI;
    for (int i = 0; i < n; ++i) p[i] = p[i] == nd ? kMissingInt : p[i];
}

// Branch-free selects so the compiler vectorises these passes: they touch every cell read.
void nodata_to_missing(const Layer& l, float* p, int n) {
    // NaN has to go even when no nodata needs replacing, so the other branch still passes over the
    // row. The test v != v is true for NaN alone.
    if (l.floatNoData && l.noDataF != kMissingFloat) {
        const float nd = l.noDataF;
        for (int i = 0; i < n; ++i) {
            const float v = p[i];
            p[i] = (v != v) | (v == nd) ? kMissingFloat : v;
        }
    } else {
        for (int i = 0; i < n; ++i) {
            const float v = p[i];
            p[i] = v != v ? kMissingFloat : v;
        }
    }
}

// Whether written cells need missing -> nodata.
bool needs_missing_to_nodata(const Layer& l) {
    // Without a nodata value the missing value is written as it stands, and when the two are equal
    // there is nothing to swap.
    if (l.cellType == 1) return l.intNoData && l.noDataI != kMissingInt;
    return l.floatNoData && l.noDataF != kMissingFloat;
}

// Valid only after needs_missing_to_nodata has answered true: without a nodata value noDataI is
// still 0, and missing cells would turn into zeros. It changes the cells in place, so it must be
// given a copy of the caller's row.
void missing_to_nodata(const Layer& l, std::int32_t* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] == kMissingInt) p[i] = l.noDataI;
}

void missing_to_nodata(const Layer& l, float* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] == kMissingFloat) p[i] = l.noDataF;
}

// Moves n cells of one layer row between the band and buf. Region and buffer have the same size,
// so GDAL does not resample, and the two zeros at the end stand for tightly packed cells.
template <typename T>
bool raster_io(Layer& l, GDALRWFlag rw, int lc0, int lr, int n, T* buf) {
    return GDALRasterIO(l.band, rw, lc0, lr, n, 1, buf, n, 1, gdal_type<T>(), 0, 0) == CE_None;
}

template <typename T>
std::vector<T>& scratch(Layer& l);
template <>
std::vector<std::int32_t>& scratch<std::int32_t>(Layer& l) { return l.scratchI; }
template <>
std::vector<float>& scratch<float>(Layer& l) { return l.scratchF; }

// Reads window row r into `out` (w.cols cells of T, the layer's own cell type), with
// nodata read as missing.
template <typename T>
int read_row_native(Layer& l, const Window& w, int r, T* out) {
    const T miss = missing_of<T>();
    const int lr = map_row(l, w, r);
    // Has to run before c0, c1 and colmap are used, since they may still describe another window.
    map_columns(l, w);
    // A row wholly off the layer is a success and reads as missing.
    if (lr < 0 || l.c1 < l.c0) {
        std::fill(out, out + w.cols, miss);
        return kOk;
    }
    // The window columns to the left and right of the layer are filled here, so that GDAL is asked
    // just for columns that exist.
    std::fill(out, out + l.c0, miss);
    std::fill(out + l.c1 + 1, out + w.cols, miss);
    const int lc0 = l.colmap[l.c0];
    const int lc1 = l.colmap[l.c1];
    if (l.contiguous) {
        const int n = l.c1 - l.c0 + 1;
        // The cells go straight into the caller's row, at the offset of the first mapped column.
        if (!raster_io<T>(l, GF_Read, lc0, lr, n, out + l.c0)) return kIoFailure;
        nodata_to_missing(l, out + l.c0, n);
        return kOk;
    }
    // The span between the first and last mapped column is read once and then picked from: for
    // columns 1, 4 and 7 that is 7 cells, of which out takes s[0], s[3] and s[6].
    const int n = lc1 - lc0 + 1;
    std::vector<T>& s = scratch<T>(l);
    s.resize(n);
    if (!raster_io<T>(l, GF_Read, lc0, lr, n, s.data())) return kIoFailure;
    nodata_to_missing(l, s.data(), n);
    for (int c = l.c0; c <= l.c1; ++c) out[c] = s[l.colmap[c] - lc0];
    return kOk;
}

// Writes window row r from `in` (w.cols cells of the layer's own cell type); cells off
// the layer are ignored, missing cells become the band's nodata.
template <typename T>
int write_row_native(Layer& l, const Window& w, int r, const T* in) {
    const int lr = map_row(l, w, r);
    map_columns(l, w);
    // Writing off the layer is no error: the cells are dropped.
    if (lr < 0 || l.c1 < l.c0) return kOk;
    const int lc0 = l.colmap[l.c0];
    const int lc1 = l.colmap[l.c1];
    const bool translate = needs_missing_to_nodata(l);
    std::vector<T>& s = scratch<T>(l);
    if (l.contiguous) {
        const int n = l.c1 - l.c0 + 1;
        if (!translate)  // GDAL reads, never changes, the buffer of a write
            return raster_io<T>(l, GF_Write, lc0, lr, n, const_cast<T*>(in + l.c0)) ? kOk : kIoFailure;
        // The translation runs on a copy, because in belongs to the caller.
        s.assign(in + l.c0, in + l.c0 + n);
        missing_to_nodata(l, s.data(), n);
        return raster_io<T>(l, GF_Write, lc0, lr, n, s.data()) ? kOk : kIoFailure;
    }
    // Coarser or finer window: merge into the layer's cells of that row.
    const int n = lc1 - lc0 + 1;
    s.resize(n);
    // The layer cells between the mapped ones are read so that they can be written back: a write
    // to columns 1, 4 and 7 keeps 2, 3, 5 and 6. They still hold the band's own nodata, so just
    // the incoming cells are translated.
    if (!raster_io<T>(l, GF_Read, lc0, lr, n, s.data())) return kIoFailure;
    for (int c = l.c0; c <= l.c1; ++c) {
        T v = in[c];
        if (translate && v == missing_of<T>()) v = l.cellType == 1 ? static_cast<T>(l.noDataI) : static_cast<T>(l.noDataF);
        // When several window columns fall on one layer cell, the value of the rightmost one
        // stays: with the map 0, 0, 1, layer cell 0 ends up with in[1].
        s[l.colmap[c] - lc0] = v;
    }
    return raster_io<T>(l, GF_Write, lc0, lr, n, s.data()) ? kOk : kIoFailure;
}

// For example 3.9 gives 3, -3.9 gives -3 and 3e9 gives the missing integer.
std::int32_t float_to_int(float v) {
    if (v == kMissingFloat || std::isnan(v)) return kMissingInt;
    // Tested before the cast, which would be undefined outside this range.
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return kMissingInt;
    const std::int32_t i = static_cast<std::int32_t>(v);  // toward zero
    return i == INT_MIN ? kMissingInt : i;
}

// A float holds integers exactly up to 2^24; beyond that the value is rounded, so 16777217 comes
// out as 16777216.
float int_to_float(std::int32_t v) { return v == kMissingInt ? kMissingFloat : static_cast<float>(v); }

// Checked access to a layer and its window for row work.
struct RowTarget {
    Layer* l = nullptr;
    const Window* w = nullptr;
    // l and w may be null unless this is kOk.
    int code = kOk;
};

// The checks run from handle to mode, window and row, so the first one that fails decides the
// code. forWrite adds the demand that the layer was opened for update.
RowTarget row_target(int handle, int row, bool forWrite) {
    RowTarget t;
    t.l = layer_of(handle);
    if (!t.l) {
        t.code = kBadHandle;
        return t;
    }
    if (forWrite && !t.l->update) {
        t.code = kReadOnly;
        return t;
    }
    t.w = window_of(*t.l);
    if (!t.w) {
        t.code = kNoWindow;
        return t;
    }
    if (row < 0 || row >= t.w->rows) t.code = kBadArgument;
    return t;
}

// Reads window row `row` converted to T (int32 or float).
template <typename T>
int read_row_as(int handle, int row, T* buf) {
    if (buf == nullptr) return kBadArgument;
    RowTarget t = row_target(handle, row, false);
    if (t.code != kOk) return t.code;
    Layer& l = *t.l;
    // True when T is the type the layer's cells are read in; the row then goes straight into buf,
    // without a temporary row.
    const bool native = (l.cellType == 1) == std::is_same<T, std::int32_t>::value;
    if (native) return read_row_native<T>(l, *t.w, row, buf);
    // An ordinary if, so both branches are compiled for either T; the casts to T keep the branch
    // that is not taken explicit about its conversion.
    if (std::is_same<T, std::int32_t>::value) {
        std::vector<float> tmp(t.w->cols);
        const int rc = read_row_native<float>(l, *t.w, row, tmp.data());
        if (rc != kOk) return rc;
        for (int c = 0; c < t.w->cols; ++c) buf[c] = static_cast<T>(float_to_int(tmp[c]));
    } else {
        std::vector<std::int32_t> tmp(t.w->cols);
        const int rc = read_row_native<std::int32_t>(l, *t.w, row, tmp.data());
        if (rc != kOk) return rc;
        for (int c = 0; c < t.w->cols; ++c) buf[c] = static_cast<T>(int_to_float(tmp[c]));
    }
    return kOk;
}

int read_row_raw(int handle, int row, void* buf) {
    // The layer is looked up here for its cell type and again inside read_row_as, which makes the
    // remaining checks, including the one for a null buf.
    Layer* l = layer_of(handle);
    if (!l) return kBadHandle;
    return l->cellType == 1 ? read_row_as<std::int32_t>(handle, row, static_cast<std::int32_t*>(buf))
                            : read_row_as<float>(handle, row, static_cast<float*>(buf));
}

int write_row_raw(int handle, int row, const void* buf) {
    if (buf == nullptr) return kBadArgument;
    RowTarget t = row_target(handle, row, true);
    if (t.code != kOk) return t.code;
    // buf must hold one cell for each window column, also for those off the layer, in the layer's
    // own type.
    return t.l->cellType == 1
               ? write_row_native<std::int32_t>(*t.l, *t.w, row, static_cast<const std::int32_t*>(buf))
               : write_row_native<float>(*t.l, *t.w, row, static_cast<const float*>(buf));
}

std::size_t cell_bytes(const Layer& l) { return l.cellType == 1 ? sizeof(std::int32_t) : sizeof(float); }

// Rectangle work: rows row..row+nrows-1, columns col..col+ncols-1 of the window.
// `kind`: 0 layer's own type, 1 int32, 2 float.
int rect_check(int handle, int row, int col, int nrows, int ncols, bool forWrite, Layer*& l,
               const Window*& w) {
    l = layer_of(handle);
    if (!l) return kBadHandle;
    if (forWrite && !l->update) return kReadOnly;
    w = window_of(*l);
    if (!w) return kNoWindow;
    if (row < 0 || col < 0 || nrows < 1 || ncols < 1) return kBadArgument;
    // Adding in 64 bits keeps a huge row plus nrows from wrapping round to a negative number that
    // would pass the test.
    if (static_cast<long long>(row) + nrows > w->rows || static_cast<long long>(col) + ncols > w->cols)
        return kBadArgument;
    return kOk;
}

// Reads a full window row for each row asked for and copies the wanted columns out, so even a
// single cell costs a row read. buf is packed, with ncols cells to a row.
int get_rect(int handle, int row, int col, int nrows, int ncols, void* buf, int kind) {
    if (buf == nullptr) return kBadArgument;
    Layer* l;
    const Window* w;
    int rc = rect_check(handle, row, col, nrows, ncols, false, l, w);
    if (rc != kOk) return rc;
    // Kind 0 takes the type from the layer; with the other kinds read_row_as converts where the
    // types differ.
    const bool asInt = kind == 1 || (kind == 0 && l->cellType == 1);
    std::vector<std::int32_t> ri;
    std::vector<float> rf;
    if (asInt) ri.resize(w->cols); else rf.resize(w->cols);
    for (int r = 0; r < nrows; ++r) {
        rc = asInt ? read_row_as<std::int32_t>(handle, row + r, ri.data())
                   : read_row_as<float>(handle, row + r, rf.data());
        // A failure ends the loop; rows copied before it stay in buf.
        if (rc != kOk) return rc;
        // Widened before multiplying so that a large rectangle does not overflow int. With 3
        // columns, row 2 starts at cell 6.
        const std::size_t at = static_cast<std::size_t>(r) * ncols;
        if (asInt)
            std::copy(ri.begin() + col, ri.begin() + col + ncols, static_cast<std::int32_t*>(buf) + at);
        else
            std::copy(rf.begin() + col, rf.begin() + col + ncols, static_cast<float*>(buf) + at);
    }
    return kOk;
}

// `kind` as in get_rect: the incoming cells' type.
int put_rect(int handle, int row, int col, int nrows, int ncols, const void* buf, int kind) {
    if (buf == nullptr) return kBadArgument;
    Layer* l;
    const Window* w;
    int rc = rect_check(handle, row, col, nrows, ncols, true, l, w);
    if (rc != kOk) return rc;
    // Cell types 1 and 2 have the same numbers as the kinds, so the layer's type can stand in for
    // kind 0 directly.
    const int inKind = kind == 0 ? l->cellType : kind;
    // Whole rows in the layer's own type need no merging and go out directly; other input is read,
    // changed and written back row by row.
    const bool full = col == 0 && ncols == w->cols && inKind == l->cellType;
    std::vector<unsigned char> rowbuf(static_cast<std::size_t>(w->cols) * cell_bytes(*l));
    for (int r = 0; r < nrows; ++r) {
        const std::size_t at = static_cast<std::size_t>(r) * ncols;
        if (full) {
            // at counts cells, so it is scaled to bytes before it is added to a byte pointer.
            const unsigned char* src = static_cast<const unsigned char*>(buf) + at * cell_bytes(*l);
            rc = write_row_raw(handle, row + r, src);
            if (rc != kOk) return rc;
            continue;
        }
        // Read first, so that the columns outside the rectangle have their present values to write
        // back. Columns off the layer read as missing and are dropped again by write_row_native.
        rc = read_row_raw(handle, row + r, rowbuf.data());
        if (rc != kOk) return rc;
        for (int c = 0; c < ncols; ++c) {
            // Each incoming cell is brought to the layer's type, with missing kept as missing;
            // rowbuf holds raw bytes and is viewed as that type.
            if (l->cellType == 1) {
                std::int32_t v = inKind == 1 ? static_cast<const std::int32_t*>(buf)[at + c]
                                             : float_to_int(static_cast<const float*>(buf)[at + c]);
                reinterpret_cast<std::int32_t*>(rowbuf.data())[col + c] = v;
            } else {
                float v = inKind == 1 ? int_to_float(static_cast<const std::int32_t*>(buf)[at + c])
                                      : static_cast<const float*>(buf)[at + c];
                reinterpret_cast<float*>(rowbuf.data())[col + c] = v;
            }
        }
        rc = write_row_raw(handle, row + r, rowbuf.data());
        if (rc != kOk) return rc;
    }
    return kOk;
}

// ---- statistics ------------------------------------------------------------------------

struct Stats {
    long long count = 0;
    double min = 0, max = 0, mean = 0, m2 = 0;
    // Keeps a running mean and sum of squared deviations (Welford's method), so one pass over the
    // cells is enough. Adding 2 and then 4 gives mean 2 with m2 = 0, then mean 3 with m2 = 2 * (4
    // - 3) = 2.
    void add(double v) {
        if (count == 0) {
            min = max = v;
        } else {
            if (v < min) min = v;
            if (v > max) max = v;
        }
        ++count;
        // d uses the mean from before the update, and the factor in m2 below uses the mean after
        // it; the order of these three steps matters.
        const double d = v - mean;
        mean += d / count;
        m2 += d * (v - mean);
    }
    void store(double* out) const {
        // Without a valid cell there is nothing to divide by; the result is the same four zeros
        // that a grid of zeros gives.
        if (count == 0) {
            out[0] = out[1] = out[2] = out[3] = 0.0;
            return;
        }
        out[0] = min;
        out[1] = max;
        out[2] = mean;
        // Divides by count, not by count - 1: the cells 2 and 4 give sqrt(2 / 2) = 1.
        out[3] = std::sqrt(m2 / count);  // over all non-missing cells
    }
};

// Exact statistics of the whole layer, over its non-missing cells.
int layer_stats(Layer& l, Stats& s) {
    // Reading a limited number of rows at a time bounds the memory: a grid of 150 rows is read as
    // 64, 64 and 22.
    const int chunk = 64;
    if (l.cellType == 1) {
        std::vector<std::int32_t> buf(static_cast<std::size_t>(l.nx) * chunk);
        for (int r = 0; r < l.ny; r += chunk) {
            const int n = std::min(chunk, l.ny - r);
            if (GDALRasterIO(l.band, GF_Read, 0, r, l.nx, n, buf.data(), l.nx, n, GDT_Int32, 0, 0) != CE_None)
                return kIoFailure;
            const int cells = l.nx * n;
            // Nodata becomes missing first, so the one comparison below leaves out both.
            nodata_to_missing(l, buf.data(), cells);
            for (int i = 0; i < cells; ++i)
                if (buf[i] != kMissingInt) s.add(buf[i]);
        }
    } else {
        std::vector<float> buf(static_cast<std::size_t>(l.nx) * chunk);
        for (int r = 0; r < l.ny; r += chunk) {
            const int n = std::min(chunk, l.ny - r);
            if (GDALRasterIO(l.band, GF_Read, 0, r, l.nx, n, buf.data(), l.nx, n, GDT_Float32, 0, 0) != CE_None)
                return kIoFailure;
            const int cells = l.nx * n;
            // This turns NaN into missing too, which keeps it out of the sums; a single NaN would
            // spoil the mean.
            nodata_to_missing(l, buf.data(), cells);
            for (int i = 0; i < cells; ++i)
                if (buf[i] != kMissingFloat) s.add(buf[i]);
        }
    }
    return kOk;
}

// Fills lower-left x and y, then upper-right x and y. The bottom edge follows from the top: ten
// rows of height 10 below 100 give 100 + 10 * -10 = 0.
void layer_box(const Layer& l, double* box) {
    box[0] = l.gt[0];
    box[1] = l.gt[3] + l.ny * l.gt[5];
    box[2] = l.gt[0] + l.nx * l.gt[1];
    box[3] = l.gt[3];
}

// Opens the grid at `path` for reading as a temporary layer (not in the handle table).
struct TempLayer {
    Layer l;
    int code = kOk;
    // Failure is reported through code, not by throwing, and l may be used only while that is kOk.
    // For a raster that opens but is unsupported, ds stays set and the destructor closes it.
    explicit TempLayer(const char* path) {
        GridRef g = classify(clean_path(path));
        if (g.kind == Kind::None) {
            code = kNotFound;
            return;
        }
        // An open layer may hold cells of this grid that are still in its cache; without the flush
        // this second dataset would read the older ones from the file.
        flush_layers_of(canonical_folder(g.folder));
        l.ds = open_dataset(g, false);
        if (!l.ds) {
            code = kNotFound;
            return;
        }
        l.kind = g.kind;
        l.folder = g.folder;
        if (!describe_layer(l)) code = kUnsupported;
    }
    ~TempLayer() {
        if (l.ds) GDALClose(l.ds);
    }
};

// ---- files of a grid -------------------------------------------------------------------

std::string pam_sibling(const std::string& folder) { return folder + ".aux.xml"; }

// The files GDAL names for the grid, limited to those inside its folder and the
// folder's own .aux.xml beside it.
std::vector<std::string> grid_files(const GridRef& g) {
    std::vector<std::string> out;
    GDALDatasetH ds = open_dataset(g, false);
    // A grid that does not open gives an empty list, not an error.
    if (!ds) return out;
    char** list = GDALGetFileList(ds);
    // Names are compared in canonical form because GDAL may spell the same file differently. The
    // slash at the end keeps a folder dem from matching the files of dem2.
    const std::string prefix = canonical_folder(g.folder) + "/";
    const std::string pam = canonical_folder(pam_sibling(g.folder));
    for (char** p = list; p && *p; ++p) {
        const std::string f = canonical_folder(*p);
        if (f == pam) {
            out.push_back(f);
            continue;
        }
        // Files elsewhere and files in subfolders are passed over, so delete_grid does not get
        // them from here.
        if (f.compare(0, prefix.size(), prefix) != 0 || f.find('/', prefix.size()) != std::string::npos) continue;
        const std::string leaf = f.substr(prefix.size());
        // GDAL lists every file of an ESRI grid's folder; only the .adf files are the grid.
        if (g.kind == Kind::Esri && (leaf.size() < 4 || leaf.compare(leaf.size() - 4, 4, ".adf") != 0)) continue;
        // A prefix test, so companions such as grid.tif.aux.xml are taken along with grid.tif.
        if (g.kind == Kind::Ours && leaf.compare(0, std::strlen(kLayerFile), kLayerFile) != 0) continue;
        out.push_back(f);
    }
    CSLDestroy(list);
    GDALClose(ds);
    return out;
}

int delete_grid(const char* path) {
    GridRef g = find_grid(path);
    if (g.kind == Kind::None) return kNotFound;
    const std::string canon = canonical_folder(g.folder);
    // Layers are closed before the files go, so that they do not write to them afterwards. The
    // file list is then taken while the grid can still be opened.
    close_layers_of(canon);
    std::vector<std::string> files = grid_files(g);
    if (g.kind == Kind::Ours) {
        // Either name may be in the list already; fs::remove does not treat an absent file as an
        // error, so duplicates do no harm.
        files.push_back(canon + "/" + kLayerFile);
        files.push_back(canon + "/" + kLayerFile + ".aux.xml");
    }
    std::error_code ec;
    bool failed = false;
    for (const auto& f : files) {
        // One failure does not stop the loop: the remaining files are still tried, and the answer
        // becomes kIoFailure.
        fs::remove(f, ec);
        if (ec) failed = true;
    }
    // What happens to this file and to the folder does not enter the result.
    if (fs::exists(pam_sibling(g.folder), ec)) fs::remove(pam_sibling(g.folder), ec);
    // The folder goes when nothing else is left in it; other files are not ours to delete.
    if (fs::is_empty(g.folder, ec) && !ec) fs::remove(g.folder, ec);
    return failed ? kIoFailure : kOk;
}

int copy_grid(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return kBadArgument;
    GridRef g = find_grid(from);
    if (g.kind == Kind::None) return kNotFound;
    const std::string target = clean_path(to);
    if (target.empty()) return kBadArgument;
    // Compared in canonical form, so a copy onto the grid itself is refused however its path is
    // spelled.
    if (canonical_folder(target) == canonical_folder(g.folder)) return kExists;
    std::error_code ec;
    bool made = false;
    if (exists_any(target)) {
        // An existing folder is accepted when it is empty. made then stays false, so a failed copy
        // does not remove that folder.
        if (!is_dir(target) || !fs::is_empty(target, ec) || ec) return kExists;
    } else {
        // mkdir makes one level, so the parent folder has to exist.
        if (::mkdir(target.c_str(), 0777) != 0) return kIoFailure;
        made = true;
    }
    // The files are copied below without GDAL, so cells still cached by an open layer have to
    // reach them first.
    flush_layers_of(canonical_folder(g.folder));
    std::vector<fs::path> copied;
    bool failed = false;
    for (const auto& e : fs::directory_iterator(g.folder, ec)) {
        std::error_code ec2;
        // The copy takes the regular files of the folder whatever their names; subfolders are
        // skipped.
        if (!e.is_regular_file(ec2)) continue;
        const fs::path dst = fs::path(target) / e.path().filename();
        if (!fs::copy_file(e.path(), dst, ec2) || ec2) {
            failed = true;
            break;
        }
        copied.push_back(dst);
    }
    if (ec) failed = true;
    if (!failed && is_file(pam_sibling(g.folder))) {
        std::error_code ec2;
        // A file already beside the target is left alone, and failing to copy this one does not
        // fail the whole copy.
        if (!exists_any(pam_sibling(target)) && fs::copy_file(pam_sibling(g.folder), pam_sibling(target), ec2))
            copied.push_back(pam_sibling(target));
    }
    if (failed) {
        std::error_code ec2;
        // The files go first, since fs::remove takes away a folder only when it is empty.
        for (const auto& p : copied) fs::remove(p, ec2);
        if (made) fs::remove(target, ec2);
        return kIoFailure;
    }
    return kOk;
}

int rename_grid(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return kBadArgument;
    GridRef g = find_grid(from);
    if (g.kind == Kind::None) return kNotFound;
    const std::string target = clean_path(to);
    if (target.empty()) return kBadArgument;
    if (exists_any(target)) return kExists;
    // An open layer remembers its folder, which would no longer be true after the move. Renaming
    // is therefore refused, whereas delete_grid closes the layers itself.
    if (has_open_layers(canonical_folder(g.folder))) return kBusy;
    std::error_code ec;
    // A rename cannot cross file systems; that too ends as kIoFailure.
    fs::rename(g.folder, target, ec);
    if (ec) return kIoFailure;
    // The grid itself has moved by now, so a failure with this file is not reported.
    if (is_file(pam_sibling(g.folder)) && !exists_any(pam_sibling(target))) fs::rename(pam_sibling(g.folder), pam_sibling(target), ec);
    return kOk;
}

// Creates grid.tif in a new or existing folder and returns the handle of a layer open for update.
// The box is snapped by snap_count as in set_window, so a window set with the same box and cell
// size matches the layer cell for cell.
int create_layer(const char* path, int mode, int ioType, int cellType, double cellSize, const double* box,
                 int blockCols, int blockRows, bool tiled) {
    if (path == nullptr || box == nullptr || mode != 2) return kBadArgument;
    // Only the two cell types the library knows; anything else is a caller's mistake,
    // not a float grid.
    if (cellType != 1 && cellType != 2) return kBadArgument;
    if (!std::isfinite(cellSize) || cellSize <= 0.0 || !finite_all(box, 4)) return kBadArgument;
    // TIFF tile sides are multiples of 16: 256 by 128 passes, 100 by 100 does not.
    if (tiled && (blockCols < 16 || blockRows < 16 || blockCols % 16 || blockRows % 16 || blockCols > 65536 ||
                  blockRows > 65536))
        return kBadArgument;
    const int cols = snap_count(box[2] - box[0], cellSize);
    const int rows = snap_count(box[3] - box[1], cellSize);
    if (cols < 0 || rows < 0) return kBadArgument;
    const std::string folder = clean_path(path);
    if (folder.empty()) return kBadArgument;
    // Catches a folder that GDAL can open. One with unrelated files that GDAL does not open is
    // accepted, and the new file is put beside them.
    if (find_grid(path).kind != Kind::None) return kExists;
    bool made = false;
    if (exists_any(folder)) {
        if (!is_dir(folder)) return kExists;
    } else {
        if (::mkdir(folder.c_str(), 0777) != 0) return kIoFailure;
        made = true;
    }
    const std::string file = folder + "/" + kLayerFile;
    if (exists_any(file)) return kExists;  // a grid.tif GDAL cannot read: not ours to replace
    ensure_registered();
    GDALDriverH drv = GDALGetDriverByName("GTiff");
    // Takes back the file and, if this call made it, the folder. Once a dataset exists it has to
    // be closed before this runs, since closing could write the file again.
    auto undo = [&] {
        std::error_code ec;
        fs::remove(file, ec);
        if (made) fs::remove(folder, ec);
    };
    if (!drv) {
        undo();
        return kIoFailure;
    }
    char** opts = nullptr;
    // Lets GDAL choose BigTIFF when the file might outgrow the size limit of classic TIFF.
    opts = CSLSetNameValue(opts, "BIGTIFF", "IF_SAFER");
    if (tiled) {
        opts = CSLSetNameValue(opts, "TILED", "YES");
        opts = CSLSetNameValue(opts, "BLOCKXSIZE", std::to_string(blockCols).c_str());
        opts = CSLSetNameValue(opts, "BLOCKYSIZE", std::to_string(blockRows).c_str());
    }
    const bool isInt = cellType == 1;
    GDALDatasetH ds = GDALCreate(drv, file.c_str(), cols, rows, 1, isInt ? GDT_Int32 : GDT_Float32, opts);
    // GDALCreate is done with the options, so the list is freed here for success and failure
    // alike.
    CSLDestroy(opts);
    if (!ds) {
        undo();
        return kIoFailure;
    }
    // The top edge comes from the row count, not from box[3]: a box from 0 to 95 with cells of 10
    // has 10 rows and its top at 100.
    const double x0 = box[0], y1 = box[1] + cellSize * rows;
    double gt[6] = {x0, cellSize, 0.0, y1, 0.0, -cellSize};
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    // Blocks never written are filled with nodata when the file is closed.
    if (GDALSetGeoTransform(ds, gt) != CE_None ||
        GDALSetRasterNoDataValue(band, isInt ? static_cast<double>(kMissingInt) : static_cast<double>(kMissingFloat)) !=
            CE_None) {
        GDALClose(ds);
        undo();
        return kIoFailure;
    }
    auto l = std::make_unique<Layer>();
    l->ds = ds;
    // Reading the facts back fills the same fields as for an opened grid. Nodata then equals the
    // missing value, so writes to this layer need no translation.
    if (!describe_layer(*l)) {
        GDALClose(ds);
        undo();
        return kIoFailure;
    }
    l->folder = folder;
    l->canonical = canonical_folder(folder);
    l->kind = Kind::Ours;
    l->update = true;
    l->ioType = ioType;
    Layer* raw = l.get();
    const int h = add_layer(std::move(l));
    if (h < 0) {
        GDALClose(raw->ds);
        undo();
    }
    return h;
}

int describe_grid(const char* path, double* cellsize, int* size, double* box, double* stats, int* celltype,
                  int* nclass, int* reclen) {
    if (path == nullptr) return kBadArgument;
    TempLayer t(path);
    if (t.code != kOk) return t.code;
    Layer& l = t.l;
    // Statistics come first, being the step that can still fail: on an error none of the outputs
    // has been written.
    if (stats) {
        Stats s;
        const int rc = layer_stats(l, s);
        if (rc != kOk) return rc;
        s.store(stats);
    }
    if (cellsize) *cellsize = l.gt[1];
    if (size) {
        // Rows come before columns.
        size[0] = l.ny;
        size[1] = l.nx;
    }
    if (box) layer_box(l, box);
    if (celltype) *celltype = l.cellType;
    // The class count is the number of rows of the value attribute table, when the
    // grid has one; each record holds a value and a count of 4 bytes each.
    int classes = 0;
    // The table belongs to the band, so it is not freed here.
    if (GDALRasterAttributeTableH rat = GDALGetDefaultRAT(l.band)) classes = GDALRATGetRowCount(rat);
    if (nclass) *nclass = classes;
    if (reclen) *reclen = classes > 0 ? 8 : 0;
    return kOk;
}

// Writes at most size - 1 characters and the terminating zero. A text that was cut is still
// delivered, but with kBadArgument: a folder name of 20 characters needs size 21 to get kOk.
int copy_text(const std::string& text, char* out, int size) {
    if (out == nullptr || size <= 0) return kBadArgument;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n == text.size() ? kOk : kBadArgument;
}

// GDAL keeps side files ("<file>.aux.xml") for what a format cannot hold and writes them
// when a dataset closes with such facts changed; a grid we only read must leave its
// folder as it was. Turned off for our own calls only, on this thread: other GDAL
// users in the process (terra in the same R session) keep their side files. Datasets
// remember the setting they were opened with, and all of ours are opened and closed
// inside entry points. Our grids need none: cells, georeference and nodata live in the
// GeoTIFF, ESRI grids carry theirs in their own files, statistics are computed here.
class NoSideFiles {
public:
    NoSideFiles() {
        const char* prev = CPLGetThreadLocalConfigOption(kKey, nullptr);
        // The text is copied because the pointer is GDAL's and need not outlive the change of the
        // option. Null means this thread had no setting, and the destructor then removes ours.
        if (prev) {
            had_ = true;
            prev_ = prev;
        }
        CPLSetThreadLocalConfigOption(kKey, "NO");
    }
    ~NoSideFiles() { CPLSetThreadLocalConfigOption(kKey, had_ ? prev_.c_str() : nullptr); }
    // A copy would restore the option a second time, at the wrong moment.
    NoSideFiles(const NoSideFiles&) = delete;
    NoSideFiles& operator=(const NoSideFiles&) = delete;

private:
    static constexpr const char* kKey = "GDAL_PAM_ENABLED";
    bool had_ = false;
    std::string prev_;
};

// The lock comes first and is released last, so the error handler and the option are put back
// while it is held. An exception unwinds the three guards before the catch turns it into
// kInternal.
template <typename F>
int guarded(F&& f) {
    try {
        std::lock_guard<std::recursive_mutex> lock(lib_mutex());
        QuietGdal quiet;
        NoSideFiles noSideFiles;
        return f();
    } catch (...) {
        return kInternal;
    }
}

}  // namespace

// =============================== entry points ===============================

GRIDIO_API int GridIOSetup(void) {
    return guarded([] {
        ensure_registered();
        // A missing GTiff driver is answered with 0, which is not one of the negative codes, so
        // compare with kOk.
        return GDALGetDriverByName("GTiff") != nullptr ? kOk : 0;
    });
}

GRIDIO_API int GridExists(const char* path) {
    return guarded([&] { return find_grid(path).kind != Kind::None ? 1 : 0; });
}

GRIDIO_API int GridIOExit(void) {
    return guarded([] {
        auto& v = layers();
        // The results of closing are not passed on. A caller that has to know whether its cells
        // reached the file closes the layer by its handle first.
        for (std::size_t i = 0; i < v.size(); ++i) close_layer(static_cast<int>(i));
        // With the slots gone, the next layer gets handle 0 again.
        v.clear();
        g_window = Window{};
        g_window.gen = ++g_generation;
        return kOk;
    });
}

GRIDIO_API int GridCopy(const char* from, const char* to) {
    return guarded([&] { return copy_grid(from, to); });
}

GRIDIO_API int GridRename(const char* from, const char* to) {
    return guarded([&] { return rename_grid(from, to); });
}

GRIDIO_API int GridDelete(const char* path) {
    return guarded([&] { return delete_grid(path); });
}

GRIDIO_API int GridKill(const char* path) {
    return guarded([&] { return delete_grid(path); });
}

GRIDIO_API int DescribeGridDbl(const char* path, double* cellsize, int* size, double* box, double* stats,
                               int* celltype, int* nclass, int* reclen) {
    return guarded([&] { return describe_grid(path, cellsize, size, box, stats, celltype, nclass, reclen); });
}

GRIDIO_API int BndCellRead(const char* path, double* box, double* cellsize) {
    return guarded([&] {
        if (path == nullptr) return kBadArgument;
        // Goes to TempLayer directly, so no statistics are computed for a call that wants just the
        // box and the cell size.
        TempLayer t(path);
        if (t.code != kOk) return t.code;
        if (box) layer_box(t.l, box);
        if (cellsize) *cellsize = t.l.gt[1];
        return kOk;
    });
}

GRIDIO_API int CellLyrExists(const char* path) {
    return guarded([&] { return find_grid(path).kind != Kind::None ? 1 : 0; });
}

GRIDIO_API int CellLayerCreate(const char* path, int mode, int iotype, int celltype, double cellsize, double* box) {
    return guarded([&] { return create_layer(path, mode, iotype, celltype, cellsize, box, 0, 0, false); });
}

GRIDIO_API int CellLayerCreateTiled(const char* path, int mode, int iotype, int celltype, double cellsize, double* box,
                                    int blockcols, int blockrows) {
    return guarded(
        [&] { return create_layer(path, mode, iotype, celltype, cellsize, box, blockcols, blockrows, true); });
}

GRIDIO_API int CellLayerOpen(const char* path, int mode, int iotype, int* celltype, double* cellsize) {
    return guarded([&] { return open_layer(path, mode, iotype, celltype, cellsize); });
}

GRIDIO_API int CellLyrClose(int handle) {
    return guarded([&] {
        // Checked here because close_layer answers true when there is nothing to close.
        if (!layer_of(handle)) return kBadHandle;
        return close_layer(handle) ? kOk : kIoFailure;
    });
}

// Takes the lock through CellLyrClose.
GRIDIO_API int CellLyrCloseNoVat(int handle) { return CellLyrClose(handle); }

GRIDIO_API int CellLyrDelete(const char* path) {
    return guarded([&] { return delete_grid(path); });
}

GRIDIO_API int CellLyrGetIO(int handle) {
    return guarded([&] {
        Layer* l = layer_of(handle);
        return l ? l->ioType : kBadHandle;
    });
}

GRIDIO_API int CellLyrSetIO(int handle, int iotype) {
    return guarded([&] {
        Layer* l = layer_of(handle);
        if (!l) return kBadHandle;
        // CellLyrGetIO returns this number itself, so a negative one would read as an error code.
        if (iotype < 1) return kBadArgument;
        l->ioType = iotype;
        return kOk;
    });
}

GRIDIO_API int CellLyrName(int handle, char* name, int size) {
    return guarded([&] {
        Layer* l = layer_of(handle);
        return l ? copy_text(l->folder, name, size) : kBadHandle;
    });
}

GRIDIO_API int CellLyrItem(int handle, char* item, int size) {
    return guarded([&] { return layer_of(handle) ? copy_text("VALUE", item, size) : kBadHandle; });
}

GRIDIO_API int CellLyrEvalType(int handle) {
    return guarded([&] {
        Layer* l = layer_of(handle);
        return l ? l->cellType : kBadHandle;
    });
}

GRIDIO_API int CellLyrBlockSize(int handle, int* blockcols, int* blockrows) {
    return guarded([&] {
        Layer* l = layer_of(handle);
        if (!l) return kBadHandle;
        int bx = 0, by = 0;
        GDALGetBlockSize(l->band, &bx, &by);
        if (blockcols) *blockcols = bx;
        if (blockrows) *blockrows = by;
        return kOk;
    });
}

GRIDIO_API int CellLyrSta(int handle, double* stats) {
    return guarded([&] {
        Layer* l = layer_of(handle);
        if (!l) return kBadHandle;
        if (!stats) return kBadArgument;
        // Collected in a local, so stats stays untouched when reading the layer fails.
        Stats s;
        const int rc = layer_stats(*l, s);
        if (rc == kOk) s.store(stats);
        return rc;
    });
}

GRIDIO_API int AccessWindowSet(double* box, double cellsize, double* newbox) {
    // box and newbox may be the same array; the snapped corners then replace the requested ones.
    return guarded([&] { return set_window(g_window, box, cellsize, newbox); });
}

GRIDIO_API int WindowRows(void) {
    // A window that is set has at least one row, so 0 stands for no window and nothing else.
    return guarded([] { return g_window.set ? g_window.rows : 0; });
}

GRIDIO_API int WindowCols(void) {
    return guarded([] { return g_window.set ? g_window.cols : 0; });
}

GRIDIO_API int WindowBox(double* box) {
    return guarded([&] {
        if (!box) return kBadArgument;
        if (!g_window.set) return kNoWindow;
        std::copy(g_window.box, g_window.box + 4, box);
        return kOk;
    });
}

GRIDIO_API int XY2WindowColRow(double x, double y, int* col, int* row) {
    return guarded([&] { return window_colrow(g_window, x, y, col, row); });
}

GRIDIO_API int AccessWindowClear(void) {
    return guarded([] {
        g_window = Window{};
        // Window{} resets the number to 0, so a fresh one is drawn to mark the change.
        g_window.gen = ++g_generation;
        return kOk;
    });
}

GRIDIO_API int PrivateAccessWindowSet(int handle, double* box, double cellsize, double* newbox) {
    return guarded([&] {
        Layer* l = layer_of(handle);
        if (!l) return kBadHandle;
        return set_window(l->priv, box, cellsize, newbox);
    });
}

GRIDIO_API int PrivateWindowCols(int handle) {
    return guarded([&] {
        Layer* l = layer_of(handle);
        if (!l) return kBadHandle;
        return l->priv.set ? l->priv.cols : 0;
    });
}

GRIDIO_API int PrivateWindowRows(int handle) {
    return guarded([&] {
        Layer* l = layer_of(handle);
        if (!l) return kBadHandle;
        return l->priv.set ? l->priv.rows : 0;
    });
}

GRIDIO_API int PrivateWindowBox(int handle, double* box) {
    return guarded([&] {
        Layer* l = layer_of(handle);
        if (!l) return kBadHandle;
        if (!box) return kBadArgument;
        if (!l->priv.set) return kNoWindow;
        std::copy(l->priv.box, l->priv.box + 4, box);
        return kOk;
    });
}

GRIDIO_API int XY2PrivateWindowColRow(int handle, double x, double y, int* col, int* row) {
    return guarded([&] {
        Layer* l = layer_of(handle);
        if (!l) return kBadHandle;
        return window_colrow(l->priv, x, y, col, row);
    });
}

GRIDIO_API int PrivateAccessWindowClear(int handle) {
    return guarded([&] {
        Layer* l = layer_of(handle);
        if (!l) return kBadHandle;
        // From here on window_of gives the layer the shared window again, if one is set.
        l->priv = Window{};
        l->priv.gen = ++g_generation;
        return kOk;
    });
}

GRIDIO_API int GetWindowRow(int handle, int row, void* buf) {
    return guarded([&] { return read_row_raw(handle, row, buf); });
}

GRIDIO_API int GetWindowRowFloat(int handle, int row, float* buf) {
    return guarded([&] { return read_row_as<float>(handle, row, buf); });
}

GRIDIO_API int GetWindowRowInt(int handle, int row, int* buf) {
    return guarded([&] { return read_row_as<std::int32_t>(handle, row, buf); });
}

GRIDIO_API int PutWindowRow(int handle, int row, const void* buf) {
    return guarded([&] { return write_row_raw(handle, row, buf); });
}

namespace {
// Gives the band functions the width of the window in force. cols is written only on kOk.
int window_cols_of(int handle, int& cols) {
    Layer* l = layer_of(handle);
    if (!l) return kBadHandle;
    const Window* w = window_of(*l);
    if (!w) return kNoWindow;
    cols = w->cols;
    return kOk;
}
}  // namespace

GRIDIO_API int GetWindowBand(int handle, int row, int nrows, void* buf) {
    return guarded([&] {
        int cols = 0;
        // get_rect looks the window up again; both lookups happen under one lock, so the width
        // still fits.
        const int rc = window_cols_of(handle, cols);
        return rc != kOk ? rc : get_rect(handle, row, 0, nrows, cols, buf, 0);
    });
}

GRIDIO_API int GetWindowBandFloat(int handle, int row, int nrows, float* buf) {
    return guarded([&] {
        int cols = 0;
        const int rc = window_cols_of(handle, cols);
        return rc != kOk ? rc : get_rect(handle, row, 0, nrows, cols, buf, 2);
    });
}

GRIDIO_API int GetWindowBandInt(int handle, int row, int nrows, int* buf) {
    return guarded([&] {
        int cols = 0;
        const int rc = window_cols_of(handle, cols);
        return rc != kOk ? rc : get_rect(handle, row, 0, nrows, cols, buf, 1);
    });
}

GRIDIO_API int PutWindowBand(int handle, int row, int nrows, const void* buf) {
    return guarded([&] {
        int cols = 0;
        const int rc = window_cols_of(handle, cols);
        return rc != kOk ? rc : put_rect(handle, row, 0, nrows, cols, buf, 0);
    });
}

GRIDIO_API int GetWindowRectangle(int handle, int row, int col, int nrows, int ncols, void* buf) {
    return guarded([&] { return get_rect(handle, row, col, nrows, ncols, buf, 0); });
}

GRIDIO_API int GetWindowRectangleInt(int handle, int row, int col, int nrows, int ncols, int* buf) {
    return guarded([&] { return get_rect(handle, row, col, nrows, ncols, buf, 1); });
}

GRIDIO_API int GetWindowRectangleFloat(int handle, int row, int col, int nrows, int ncols, float* buf) {
    return guarded([&] { return get_rect(handle, row, col, nrows, ncols, buf, 2); });
}

GRIDIO_API int PutWindowRectangle(int handle, int row, int col, int nrows, int ncols, const void* buf) {
    return guarded([&] { return put_rect(handle, row, col, nrows, ncols, buf, 0); });
}

GRIDIO_API int GetWindowCell(int handle, int row, int col, void* cell) {
    // A rectangle of one row and one column; buf needs room for a single cell of the layer's own
    // type.
    return guarded([&] { return get_rect(handle, row, col, 1, 1, cell, 0); });
}

GRIDIO_API int GetWindowCellFloat(int handle, int row, int col, float* cell) {
    return guarded([&] { return get_rect(handle, row, col, 1, 1, cell, 2); });
}

GRIDIO_API int GetWindowCellInt(int handle, int row, int col, int* cell) {
    return guarded([&] { return get_rect(handle, row, col, 1, 1, cell, 1); });
}

GRIDIO_API int PutWindowCellFloat(int handle, int row, int col, float cell) {
    // The address of the by-value parameter is good because put_rect has finished before this
    // function returns.
    return guarded([&] { return put_rect(handle, row, col, 1, 1, &cell, 2); });
}

GRIDIO_API int PutWindowCellInt(int handle, int row, int col, int cell) {
    return guarded([&] { return put_rect(handle, row, col, 1, 1, &cell, 1); });
}

GRIDIO_API int PutWindowCell(int handle, int row, int col, const void* cell) {
    // In a window wider than one column, the whole row is read, changed and written back for this
    // one cell. Filling many cells costs less through PutWindowRow or PutWindowBand.
    return guarded([&] { return put_rect(handle, row, col, 1, 1, cell, 0); });
}

GRIDIO_API int StaGetDbl(const char* path, double* stats) {
    return guarded([&] {
        if (!stats) return kBadArgument;
        return describe_grid(path, nullptr, nullptr, nullptr, stats, nullptr, nullptr, nullptr);
    });
}

GRIDIO_API int StaGetMinmaxDbl(const char* path, double* minmax) {
    return guarded([&] {
        if (!minmax) return kBadArgument;
        // describe_grid writes four values, more than minmax need have room for, so they land here
        // and the first two are passed on.
        double s[4];
        const int rc = describe_grid(path, nullptr, nullptr, nullptr, s, nullptr, nullptr, nullptr);
        if (rc == kOk) {
            minmax[0] = s[0];
            minmax[1] = s[1];
        }
        return rc;
    });
}

// Uses neither GDAL nor shared state, so it needs no lock.
GRIDIO_API int GetMissingFloat(float* missing) {
    if (missing == nullptr) return kBadArgument;
    *missing = kMissingFloat;
    return kOk;
}

// Every row of the shared table is exported here with exactly its signature.
#define GRIDIO_CHECK_SIGNATURE(ret, name, params, args) \
    static_assert(std::is_same<decltype(&::name), ret(*) params>::value, #name " differs from the table");
// Each row of the table becomes one static_assert. C linkage drops the parameter types from the
// symbol, so the linker could not notice a signature that differs from the table.
LORV_GIO_ENTRY_POINTS(GRIDIO_CHECK_SIGNATURE)
#undef GRIDIO_CHECK_SIGNATURE
