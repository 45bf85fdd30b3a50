// Whole grids straight between the grid IO library and a caller's buffer (see
// direct_io.h). Cells move a band of rows at a time: the library fills (or
// takes) one row-major band buffer of at most a twentieth of the grid, and the
// band is converted into (or out of) the caller's layout on the worker threads
// (LORV_THREADS), each taking its own rows of the band, so that any thread
// count gives the same cells. Cost: one library call per row and one pass over
// the caller's buffer.
#include "host/direct_io.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/service/AccessWindow.h"
#include "grd_svr/service/GSvrDiskSpace.h"
#include "grd_svr/service/GSvrGridCache.h"
#include "grd_svr/service/GSvrGridLib.h"
#include "grd_svr/service/GSvrResponse.h"
#include "grd_svr/service/GSvrSwap.h"
#include "host/grid_common.h"
#include "host/session.h"
#include "platform/interrupt.h"
#include "platform/threads.h"

using namespace grd_svr;

namespace {

constexpr int kNoInProcessSession = -630;
// Rows per band: at least 64, and at most a twentieth of the grid (the band is
// memory beside the caller's buffer).
constexpr int kBandRows = 64;
int BandRows(int nrows, std::size_t cols, std::size_t cell_bytes) {
    const std::size_t limit = static_cast<std::size_t>(nrows) * cols * cell_bytes / 20;
    const std::size_t rows = limit / std::max<std::size_t>(1, cols * cell_bytes);
    return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(nrows),
                                                  std::max<std::size_t>(kBandRows, rows)));
}
// Cells per worker below which a band is converted on the calling thread.
constexpr std::int64_t kCellsPerWorker = std::int64_t(1) << 18;
// Columns per tile of the layout change.
constexpr std::size_t kTile = 64;

// Closes a layer handle when the call ends, however it ends.
class Layer {
public:
    explicit Layer(int handle) : m_Handle(handle) {}
    ~Layer() {
        if (m_Handle >= 0) gridlib::LayerClose(m_Handle);
    }
    int Close() {
        const int h = m_Handle;
        m_Handle = -1;
        return gridlib::LayerClose(h);
    }
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

private:
    int m_Handle;
};

bool InProcess() {
    const lorv::Session& s = lorv::session();
    return s.io_mode == 2 && s.service;
}

// Whether the caller or the user asked to stop after `done` rows.
bool StopAsked(lorv_rows_tick tick, void* ctx, int done) {
    if (platform::interrupt_requested()) return true;
    return tick && tick(ctx, done) != 0;
}

std::string GridPath(const char* name) {
    return RootedPath(CGSvrGridCache().RootDir(), CGSvrGridCache::TrimKey(name));
}

// ---- reading ---------------------------------------------------------------------

// Grid cell -> caller cell.
template <class O>
struct ReadConv {
    int mi;     // library's missing integer
    float mf;   // library's missing float
    O miss;     // caller's missing value
    O operator()(int v) const { return v == mi ? miss : static_cast<O>(v); }
    O operator()(float v) const {
        if (v == mf || std::isnan(v)) return miss;
        if constexpr (std::is_same<O, int>::value) {
            const int t = lorv::trunc_to_int(static_cast<double>(v));
            return t;
        } else {
            return static_cast<O>(v);
        }
    }
};

inline int ReadRow(int handle, int r, int* row) { return gridlib::RowInt(handle, r, row); }
inline int ReadRow(int handle, int r, float* row) { return gridlib::RowFloat(handle, r, row); }

// `band` (see PlaceBand) into a column-major buffer: each worker takes its own columns,
// so that no two write into one cache line of the caller's buffer.
template <class G, class O>
void PlaceBandColumns(const G* band, int b0, int bn, std::size_t cols, std::size_t nrows, const ReadConv<O>& conv,
                      O* out) {
    const std::int64_t min_cols = std::max<std::int64_t>(1, kCellsPerWorker / std::max(1, bn));
    platform::parallel_runs(static_cast<std::int64_t>(cols), min_cols, 1, [&](std::int64_t lo, std::int64_t hi) {
        for (std::size_t c0 = static_cast<std::size_t>(lo); c0 < static_cast<std::size_t>(hi); c0 += kTile) {
            const std::size_t c1 = std::min(static_cast<std::size_t>(hi), c0 + kTile);
            for (std::size_t c = c0; c < c1; ++c) {
                O* dst = out + c * nrows + static_cast<std::size_t>(b0);
                const G* src = band + c;
                for (int i = 0; i < bn; ++i) dst[i] = conv(src[static_cast<std::size_t>(i) * cols]);
            }
        }
    });
}

// `band` holds rows b0 .. b0 + bn - 1 of the caller's nrows (relative to the first
// row read), each of `cols` cells; they go to `out` in `layout`.
template <class G, class O>
void PlaceBand(const G* band, int b0, int bn, std::size_t cols, std::size_t nrows, int layout,
               const ReadConv<O>& conv, O* out) {
    if (layout == 1) return PlaceBandColumns<G, O>(band, b0, bn, cols, nrows, conv, out);
    const std::int64_t min_rows = std::max<std::int64_t>(1, kCellsPerWorker / static_cast<std::int64_t>(cols));
    platform::parallel_runs(bn, min_rows, 1, [&](std::int64_t lo, std::int64_t hi) {
        O* dst = out + (static_cast<std::size_t>(b0) + static_cast<std::size_t>(lo)) * cols;
        const G* src = band + static_cast<std::size_t>(lo) * cols;
        const std::size_t n = static_cast<std::size_t>(hi - lo) * cols;
        for (std::size_t k = 0; k < n; ++k) dst[k] = conv(src[k]);
    });
}

// Rows read between two opens of the layer: the grid IO library keeps the tiles
// it read in a cache of its layer until the layer closes, which would otherwise
// grow to the whole grid beside the caller's buffer. Reopening every 1/20 of
// the rows bounds it to 5 % of the grid for the price of 20 opens.
int RowsPerOpen(int nrows) { return std::max(kBandRows, (nrows + 19) / 20); }

template <class G, class O>
int ReadRowsAs(const std::string& path, int first_row, int nrows, std::size_t cols, int layout,
               const ReadConv<O>& conv, O* out, lorv_rows_tick tick, void* ctx) {
    const int band_rows = BandRows(nrows, cols, sizeof(G));
    std::vector<G> band(static_cast<std::size_t>(band_rows) * cols);
    const int per_open = std::max(band_rows, RowsPerOpen(nrows));
    for (int s0 = 0; s0 < nrows; s0 += per_open) {
        int cell_type = 0;
        double cell_size = 0.0;
        const int handle = gridlib::LayerOpen(path.c_str(), 1, 1, &cell_type, &cell_size);
        if (handle < 0) return ErrGridCannotOpen;
        Layer layer(handle);
        const int s1 = std::min(nrows, s0 + per_open);
        for (int b0 = s0; b0 < s1; b0 += band_rows) {
            const int bn = std::min(band_rows, s1 - b0);
            for (int i = 0; i < bn; ++i) {
                if (ReadRow(handle, first_row + b0 + i, band.data() + static_cast<std::size_t>(i) * cols) < 0)
                    return ErrGridCannotRead;
                if (StopAsked(tick, ctx, b0 + i + 1)) return platform::kInterruptedCode;
            }
            PlaceBand<G, O>(band.data(), b0, bn, cols, static_cast<std::size_t>(nrows), layout, conv, out);
        }
    }
    return ErrNone;
}

// ---- writing ---------------------------------------------------------------------

// Caller cell -> grid cell, as a whole-grid write of the service stores it.
struct WriteConv {
    int mi;
    float mf;
    int miss;  // caller's missing integer
    void operator()(int v, int& g) const { g = v == miss ? mi : v; }
    void operator()(double v, float& g) const {
        const float f = lorv::to_float(v);
        g = (std::isnan(v) || f == -FLT_MAX) ? mf : f;
    }
};

// Rows b0 .. b0 + bn - 1 of `in` (nrows x cols, `layout`) into the row-major band.
template <class I, class G>
void TakeBand(const I* in, int b0, int bn, std::size_t cols, std::size_t nrows, int layout, const WriteConv& conv,
              G* band) {
    const std::int64_t min_rows = std::max<std::int64_t>(1, kCellsPerWorker / static_cast<std::int64_t>(cols));
    platform::parallel_runs(bn, min_rows, 1, [&](std::int64_t lo, std::int64_t hi) {
        if (layout == 0) {
            const I* src = in + (static_cast<std::size_t>(b0) + static_cast<std::size_t>(lo)) * cols;
            G* dst = band + static_cast<std::size_t>(lo) * cols;
            const std::size_t n = static_cast<std::size_t>(hi - lo) * cols;
            for (std::size_t k = 0; k < n; ++k) conv(src[k], dst[k]);
            return;
        }
        for (std::size_t c = 0; c < cols; ++c) {
            const I* src = in + c * nrows + static_cast<std::size_t>(b0);
            G* dst = band + c;
            for (std::int64_t i = lo; i < hi; ++i) conv(src[i], dst[static_cast<std::size_t>(i) * cols]);
        }
    });
}

template <class I, class G>
int WriteLayerFrom(const std::string& temp, int cell_type, const CGSvrAccessWindow& w, const I* in, int layout,
                   const WriteConv& conv, lorv_rows_tick tick, void* ctx) {
    double box[4] = {w.m_Box[0], w.m_Box[1], w.m_Box[2], w.m_Box[3]};
    const int handle = gridlib::LayerCreate(temp.c_str(), 2, 1, cell_type, w.m_CellSize, box);
    if (handle < 0) return ErrGridCannotCreate;
    Layer layer(handle);
    const int nrows = w.m_Rows;
    const std::size_t cols = static_cast<std::size_t>(w.m_Cols);
    const int band_rows = BandRows(nrows, cols, sizeof(I));
    std::vector<G> band(static_cast<std::size_t>(band_rows) * cols);
    for (int b0 = 0; b0 < nrows; b0 += band_rows) {
        const int bn = std::min(band_rows, nrows - b0);
        TakeBand<I, G>(in, b0, bn, cols, static_cast<std::size_t>(nrows), layout, conv, band.data());
        for (int i = 0; i < bn; ++i) {
            if (gridlib::PutRow(handle, b0 + i, band.data() + static_cast<std::size_t>(i) * cols) < 0)
                return ErrGridCannotWrite;
            if (StopAsked(tick, ctx, b0 + i + 1)) return platform::kInterruptedCode;
        }
    }
    // Rows may reach the file only at the close: a failed close is a failed write.
    if (layer.Close() < 0) return ErrGridCannotWrite;
    return ErrNone;
}

// What every row call shares: an in-process session, a fresh interrupt flag,
// the service lock held for the whole call, a valid access window (handed to
// body), and failures that escape body turned into status codes.
template <typename Body>
int WithAccessWindow(Body body) {
    if (!InProcess()) return kNoInProcessSession;
    platform::clear_interrupt();
    try {
        gridlib::ServiceLock lock;
        if (!HasValidAccessWindow()) return ErrGridNoAccessWindow;
        const CGSvrAccessWindow w = CurrentAccessWindow();
        return body(w);
    } catch (const std::bad_alloc&) {
        return ErrGridMemAlloc;
    } catch (...) {
        return ErrGridIOException;
    }
}

}  // namespace

extern "C" {

LORV_EXPORT int lorv_read_rows(const char* name, int first_row, int nrows, int out_type, int layout,
                               int missing_int, double missing_dbl, void* out, lorv_rows_tick tick, void* ctx,
                               int* disk_type) {
    if (!name || !out || (out_type != 1 && out_type != 2) || (layout != 0 && layout != 1) || nrows <= 0 ||
        first_row < 0)
        return ErrGridBadDimensions;
    return WithAccessWindow([&](const CGSvrAccessWindow& w) -> int {
        if (static_cast<std::int64_t>(first_row) + nrows > w.m_Rows) return ErrGridBadDimensions;
        const std::string path = GridPath(name);
        if (!GridPresent(path)) return ErrGridCannotFind;
        int cell_type = 0;
        double cell_size = 0.0;
        {
            // The cell type, and whether the layer opens at all, before any cell moves.
            const int handle = gridlib::LayerOpen(path.c_str(), 1, 1, &cell_type, &cell_size);
            if (handle < 0) return ErrGridCannotOpen;
            Layer layer(handle);
        }
        if (disk_type) *disk_type = cell_type == 1 ? 1 : 2;
        const std::size_t cols = static_cast<std::size_t>(w.m_Cols);
        const int mi = gridlib::MissingINT();
        const float mf = gridlib::MissingFLT();
        if (out_type == 1) {
            const ReadConv<int> conv{mi, mf, missing_int};
            int* o = static_cast<int*>(out);
            return cell_type == 1 ? ReadRowsAs<int, int>(path, first_row, nrows, cols, layout, conv, o, tick, ctx)
                                  : ReadRowsAs<float, int>(path, first_row, nrows, cols, layout, conv, o, tick, ctx);
        }
        const ReadConv<double> conv{mi, mf, missing_dbl};
        double* o = static_cast<double*>(out);
        return cell_type == 1 ? ReadRowsAs<int, double>(path, first_row, nrows, cols, layout, conv, o, tick, ctx)
                              : ReadRowsAs<float, double>(path, first_row, nrows, cols, layout, conv, o, tick, ctx);
    });
}

LORV_EXPORT int lorv_write_rows(const char* name, int nrows, int ncols, int in_type, int layout, int missing_int,
                                const void* in, lorv_rows_tick tick, void* ctx) {
    if (!name || !in || (in_type != 1 && in_type != 2) || (layout != 0 && layout != 1) || nrows <= 0 || ncols <= 0)
        return ErrGridBadDimensions;
    return WithAccessWindow([&](const CGSvrAccessWindow& w) -> int {
        if (nrows != w.m_Rows || ncols != w.m_Cols) return ErrGridBadDimensions;
        const std::string path = GridPath(name);
        IGSvrLog* log = CGSvrGridCache().Log();
        // The cells come row by row, so only the least any grid of this size takes is
        // asked for here; a disk that fills part way fails the write and keeps the old grid.
        if (!GridFitsOnDisk(path, GridBytesAtLeast(nrows, ncols, static_cast<const float*>(nullptr), 0.0f), log))
            return ErrGridCannotCreate;
        const WriteConv conv{gridlib::MissingINT(), gridlib::MissingFLT(), missing_int};
        const int status = ReplaceGrid(
            path,
            [&](const std::string& temp) {
                return in_type == 1 ? WriteLayerFrom<int, int>(temp, 1, w, static_cast<const int*>(in), layout, conv,
                                                               tick, ctx)
                                    : WriteLayerFrom<double, float>(temp, 2, w, static_cast<const double*>(in), layout,
                                                                    conv, tick, ctx);
            },
            log);
        // The disk holds new cells: no cached copy of the grid, under any spelling of
        // its name, may answer a later request.
        if (status == ErrNone) CGSvrGridCache().ForgetPath(path);
        return status;
    });
}

}  // extern "C"
