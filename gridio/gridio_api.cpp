// gridio_gdal.so's C entry points (see gridio_codes.h for what the library promises).
//
// Every entry point takes the library's one lock, keeps GDAL's error messages to
// itself and turns any exception into a negative code: nothing leaves through the C
// boundary but a number.

#include <gdal.h>

#include <algorithm>
#include <map>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

#include "grd_svr/gio/gio_entries.h"
#include "gridio/gdal_read.h"
#include "gridio/grid_lock.h"
#include "gridio/gridio_codes.h"
#include "gridio/grids.h"
#include "gridio/layers.h"
#include "gridio/lib_lock.h"
#include "gridio/window.h"

// Flattens the library's layers, windows and statistics into C functions that take plain pointers
// and integer handles. A call that names a layer resolves its handle through layer_of, and the
// row, band, rectangle and cell calls then address cells by row and column of a window, either the
// one shared window or the layer's private one. Apart from GetMissingFloat and the two write-lock
// calls, a body runs inside guarded, directly or through another entry point. The write-lock calls
// keep their own table of GridLock objects under a separate mutex. Compile-time checks at the end
// tie the functions to the shared table of signatures.
#define GRIDIO_API extern "C" __attribute__((visibility("default")))

using namespace gridio;

// The library's one lock; the extension entry points (projection.cpp) take it too.
std::recursive_mutex& gridio::lib_mutex() {
    // Recursive, so a thread already inside one entry point can enter another without deadlocking
    // on itself. Left allocated so that a call made while static objects are being destroyed at
    // exit still finds a live mutex.
    static std::recursive_mutex* m = new std::recursive_mutex;  // never destroyed
    return *m;
}

namespace {

// Copies as much as fits and always terminates what it wrote, but reports a cut text as
// kBadArgument. With size 4, "VALUE" gives n = min(5, 3) = 3, so out holds "VAL" and the call
// fails; size 6 is the smallest that returns kOk. On a null buffer or a size below 1 nothing is
// written.
int copy_text(const std::string& text, char* out, int size) {
    if (out == nullptr || size <= 0) return kBadArgument;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n == text.size() ? kOk : kBadArgument;
}

// The mutex is taken before the two GDAL guards are built, and locals are destroyed in reverse
// order, so GDAL's settings are put back while the lock is still held. Taking the lock last would
// let two threads interleave their changes. The try block surrounds the guards too, so a failure
// while setting them up also becomes kInternal.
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

// Checks the handle before the window, so a stale handle gives kBadHandle even when no window is
// set. cols is written only on kOk.
int window_cols_of(int handle, int& cols) {
    Layer* l = layer_of(handle);
    if (!l) return kBadHandle;
    const Window* w = window_of(*l);
    if (!w) return kNoWindow;
    cols = w->cols;
    return kOk;
}
// The rows [row, row + nrows) across the whole window of the layer: a rectangle whose
// width is the window's.
int get_band(int handle, int row, int nrows, void* buf, int kind) {
    // The last argument of get_rect selects the buffer's cell type: as the entry points below use
    // it, 0 is the untyped call, 1 is int and 2 is float. The caller's buffer must hold nrows
    // times the window's columns, so 3 rows of a 100-column window need 300 cells.
    int cols = 0;
    const int rc = window_cols_of(handle, cols);
    return rc != kOk ? rc : get_rect(handle, row, 0, nrows, cols, buf, kind);
}
// Bands are written only untyped (kind 0): the buffer is a void pointer, and no Int or Float
// variant of the band write exists here.
int put_band(int handle, int row, int nrows, const void* buf) {
    int cols = 0;
    const int rc = window_cols_of(handle, cols);
    return rc != kOk ? rc : put_rect(handle, row, 0, nrows, cols, buf, 0);
}

}  // namespace

// =============================== entry points ===============================

GRIDIO_API int GridIOSetup(void) {
    // Drivers must be registered before the lookup, because GDAL finds only registered ones by
    // name. A GDAL without the AIG driver gives 0 here, not one of the error codes.
    return guarded([] {
        ensure_registered();
        return GDALGetDriverByName("AIG") != nullptr ? kOk : 0;
    });
}

GRIDIO_API int GridExists(const char* path) {
    return guarded([&] { return find_grid(path).kind != Kind::None ? 1 : 0; });
}

// Write locks taken with GridLockWrite are not released here: they live in held_locks and each
// needs its own GridUnlockWrite.
GRIDIO_API int GridIOExit(void) {
    return guarded([] {
        close_all_layers();
        clear_window(shared_window());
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
        // Results go to locals first, so the caller's arrays stay untouched when describe_grid
        // fails, and either output may be null. box receives four doubles.
        double b[4], cs = 0;
        int size[2];
        const int rc = describe_grid(path, &cs, size, b, nullptr, nullptr, nullptr, nullptr);
        if (rc != kOk) return rc;
        if (box) std::copy(b, b + 4, box);
        if (cellsize) *cellsize = cs;
        return kOk;
    });
}

GRIDIO_API int CellLyrExists(const char* path) {
    return guarded([&] { return find_grid(path).kind != Kind::None ? 1 : 0; });
}

// Passes a block size of 0 by 0 and false for the last argument, which tells create_layer that no
// block size was asked for; CellLayerCreateTiled passes true with the caller's numbers.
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
    return guarded([&] { return close_layer(handle); });
}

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
        // A refused type leaves the layer's current one in place.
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
    // The item name is the same for any layer; the handle is looked up only to reject a bad one.
    // The buffer needs 6 bytes, five letters and the terminator.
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
        // A layer with a store reports the fixed ESRI tile size, whatever block size its creator
        // passed; otherwise the numbers come from the source raster's band.
        if (l->store) {
            bx = esri::kTileCols;
            by = esri::kTileRows;
        } else {
            GDALGetBlockSize(l->src->band(), &bx, &by);
        }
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
        return layer_stats(*l, stats);
    });
}

GRIDIO_API int AccessWindowSet(double* box, double cellsize, double* newbox) {
    return guarded([&] {
        // A window set to the box of the grid just described takes its projection.
        std::string prj = projection_for(box, cellsize);
        // The projection was looked up before this point because set_window also receives newbox:
        // a caller may pass one array as both box and newbox, and a later lookup could then see
        // the adjusted box.
        Window& w = shared_window();
        const int rc = set_window(w, box, cellsize, newbox);
        // Replaced on each success, even by an empty string, so a new window does not keep the
        // projection of the one before it.
        if (rc == kOk) w.prj = std::move(prj);
        return rc;
    });
}

// Having no window is reported as 0 rows, not as an error, and WindowCols does the same; WindowBox
// returns kNoWindow instead.
GRIDIO_API int WindowRows(void) {
    return guarded([] { return shared_window().set ? shared_window().rows : 0; });
}

GRIDIO_API int WindowCols(void) {
    return guarded([] { return shared_window().set ? shared_window().cols : 0; });
}

GRIDIO_API int WindowBox(double* box) {
    return guarded([&] {
        if (!box) return kBadArgument;
        const Window& w = shared_window();
        if (!w.set) return kNoWindow;
        std::copy(w.box, w.box + 4, box);
        return kOk;
    });
}

// The outputs come column first, while the cell calls take row first; swap them when passing one
// to the other.
GRIDIO_API int XY2WindowColRow(double x, double y, int* col, int* row) {
    return guarded([&] { return window_colrow(shared_window(), x, y, col, row); });
}

GRIDIO_API int AccessWindowClear(void) {
    return guarded([] {
        clear_window(shared_window());
        return kOk;
    });
}

// The window is stored in the layer itself. Unlike AccessWindowSet, this records no projection.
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
        clear_window(l->priv);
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

GRIDIO_API int GetWindowBand(int handle, int row, int nrows, void* buf) {
    return guarded([&] { return get_band(handle, row, nrows, buf, 0); });
}

GRIDIO_API int GetWindowBandFloat(int handle, int row, int nrows, float* buf) {
    return guarded([&] { return get_band(handle, row, nrows, buf, 2); });
}

GRIDIO_API int GetWindowBandInt(int handle, int row, int nrows, int* buf) {
    return guarded([&] { return get_band(handle, row, nrows, buf, 1); });
}

GRIDIO_API int PutWindowBand(int handle, int row, int nrows, const void* buf) {
    return guarded([&] { return put_band(handle, row, nrows, buf); });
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
    return guarded([&] { return get_rect(handle, row, col, 1, 1, cell, 0); });
}

GRIDIO_API int GetWindowCellFloat(int handle, int row, int col, float* cell) {
    return guarded([&] { return get_rect(handle, row, col, 1, 1, cell, 2); });
}

GRIDIO_API int GetWindowCellInt(int handle, int row, int col, int* cell) {
    return guarded([&] { return get_rect(handle, row, col, 1, 1, cell, 1); });
}

GRIDIO_API int PutWindowCellFloat(int handle, int row, int col, float cell) {
    // The address of the by-value parameter is enough, since the cell is handed over as a 1 by 1
    // rectangle; kind 2 says it points to a float.
    return guarded([&] { return put_rect(handle, row, col, 1, 1, &cell, 2); });
}

GRIDIO_API int PutWindowCellInt(int handle, int row, int col, int cell) {
    return guarded([&] { return put_rect(handle, row, col, 1, 1, &cell, 1); });
}

GRIDIO_API int PutWindowCell(int handle, int row, int col, const void* cell) {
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
        // All the statistics land in a local array, because the caller's array need only hold two
        // doubles. It is filled only on kOk, minimum first.
        double s[4];
        const int rc = describe_grid(path, nullptr, nullptr, nullptr, s, nullptr, nullptr, nullptr);
        if (rc == kOk) {
            minmax[0] = s[0];
            minmax[1] = s[1];
        }
        return rc;
    });
}

// Reads a constant and calls no GDAL function, so it runs without the library lock.
GRIDIO_API int GetMissingFloat(float* missing) {
    if (missing == nullptr) return kBadArgument;
    *missing = kMissingFloat;
    return kOk;
}

// ---- write locks held by a caller -------------------------------------------
// Beyond the table: a caller that reads, checks and writes a grid in several calls
// (the service) holds the grid's write lock across them. The layers it opens on the
// grid meanwhile nest in that lock. Optional: a binding that does not find them
// works without. Kept out of the library's one lock, so that a writer waiting for a
// grid does not stop calls on other grids.

namespace {
// The mutex guards both next and locks. The map owns the GridLock objects, so erasing an entry
// releases that lock.
struct HeldLocks {
    std::mutex m;
    int next = 0;
    std::map<int, gridio::GridLock> locks;
};
HeldLocks& held_locks() {
    static auto* h = new HeldLocks;  // never destroyed
    return *h;
}
}  // namespace

// A handle (>= 0) of the write lock of the grid folder at `path`; kNotFound when no
// folder is there, kBusy when another writer held it for the whole lock wait.
GRIDIO_API int GridLockWrite(const char* path) {
    try {
        if (path == nullptr) return kBadArgument;
        // The lock belongs to the calling thread: layers must be opened from that same thread to
        // nest in it, and another thread waits as a second writer would. Locking a grid twice from
        // one thread gives two handles on one counted lock, and the lock file goes only after both
        // are released.
        gridio::GridLock lock;
        const int rc = lock.acquire(clean_path(path));
        if (rc != kOk) return rc;
        HeldLocks& h = held_locks();
        // Taken only after acquire has returned, since acquire may wait for seconds and would
        // otherwise keep other threads from unlocking their grids.
        std::lock_guard<std::mutex> g(h.m);
        // Restarts the numbering at 0 so handles stay non-negative; the loop below then skips
        // those still in use. With 0 and 1 still held, the next handle is 2.
        if (h.next == 0x7fffffff) h.next = 0;
        while (h.locks.count(h.next)) ++h.next;
        const int handle = h.next++;
        h.locks.emplace(handle, std::move(lock));
        return handle;
    } catch (...) {
        return kInternal;
    }
}

// Works from any thread, because release does not compare the caller with the lock's owner. A
// handle already released gives kBadHandle until its number is handed out again.
GRIDIO_API int GridUnlockWrite(int handle) {
    try {
        HeldLocks& h = held_locks();
        std::lock_guard<std::mutex> g(h.m);
        auto it = h.locks.find(handle);
        if (it == h.locks.end()) return kBadHandle;
        // The GridLock destructor runs here, with the table's mutex held, and takes the lock
        // registry's mutex inside it. Keep that order: code holding the registry's mutex must not
        // reach for this one.
        h.locks.erase(it);
        return kOk;
    } catch (...) {
        return kInternal;
    }
}

// Every row of the shared table is exported here with exactly its signature.
#define GRIDIO_CHECK_SIGNATURE(ret, name, params, args) \
    static_assert(std::is_same<decltype(&::name), ret(*) params>::value, #name " differs from the table");
// Each table row becomes a static_assert comparing the function's address type with the row's
// return type and parameter list, so changing a signature on one side alone stops the build. A row
// whose function is not declared fails to compile as well. The args column is not used by this
// check.
LORV_GIO_ENTRY_POINTS(GRIDIO_CHECK_SIGNATURE)
LORV_GIO_OPTIONAL_ENTRY_POINTS(GRIDIO_CHECK_SIGNATURE)
#undef GRIDIO_CHECK_SIGNATURE
