// Layers and the cells they move through a window (see layers.h).
#include "gridio/layers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <type_traits>

#include "gridio/durable.h"
#include "gridio/gridio_codes.h"

namespace gridio {

namespace {

// Keeps the table of open layers and moves cells between callers' buffers and grids through the
// window in force, the layer's own or the shared one. open_layer and create_layer put a Layer in
// the table and return its index as the handle; the row and rectangle calls look it up, map window
// rows and columns onto the layer's, then read from its tile store, or from the GDAL source when
// it has none. Writes go to the store, and write_out brings them to disk at a flush or close.
// Layers on one folder are matched by canonical path, so a flush must come before that folder is
// opened or copied.
std::vector<std::unique_ptr<Layer>>& layers() {
    static auto* v = new std::vector<std::unique_ptr<Layer>>;  // never destroyed
    return *v;
}

// Fills the first slot a closed layer left before growing the table: with 0 and 2 in use, the next
// handle is 1. Slots are not shifted, because callers hold their indexes.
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

template <typename T>
T missing_of() {
    if constexpr (std::is_same<T, float>::value) return kMissingFloat; else return kMissingInt;
}

// Gives kMissingInt for whatever an int32 cannot hold: 2.9 becomes 2, -2.9 becomes -2, while 3e9
// and NaN become missing.
std::int32_t float_to_int(float v) {
    if (v == kMissingFloat || std::isnan(v)) return kMissingInt;
    // Tested before the cast, which is undefined for a value out of range. The upper bound is 2^31
    // itself, as 2147483647 has no exact float.
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return kMissingInt;
    const std::int32_t i = static_cast<std::int32_t>(v);  // toward zero
    return i == INT_MIN ? kMissingInt : i;
}

// The missing marker is swapped, not cast, so that it stays missing. Above 2^24 a float no longer
// holds each whole number: 16777217 becomes 16777216.
float int_to_float(std::int32_t v) { return v == kMissingInt ? kMissingFloat : static_cast<float>(v); }

// The store comes first: it has the cells not yet on disk, and a created layer has no src at all.
// T must be the layer's own cell type.
template <typename T>
bool layer_read(Layer& l, int lr, int lc0, int n, T* out) {
    if (l.store) return l.store->read(lr, lc0, n, out);
    return l.src->read(lr, lc0, n, out);
}

// Buffers kept in the layer so that successive rows reuse their memory; the contents last only
// until the next row that needs them.
template <typename T>
std::vector<T>& scratch(Layer& l) {
    if constexpr (std::is_same<T, float>::value) return l.scratchF; else return l.scratchI;
}

// Reads window row r into `out` (w.cols cells of T, the layer's own cell type).
template <typename T>
int read_row_native(Layer& l, const Window& w, int r, T* out) {
    const T miss = missing_of<T>();
    const int lr = map_row(l.grid, w, r);
    ColumnMap& m = l.cmap;
    // The window may have changed since the last call, so the map is brought up to date before c0,
    // c1 and col are used.
    m.update(l.grid, w);
    // A row off the layer, or an empty column range (c1 below c0), is no error: the whole row
    // reads as missing.
    if (lr < 0 || m.c1 < m.c0) {
        std::fill(out, out + w.cols, miss);
        return kOk;
    }
    // Window columns outside c0..c1 lie off the layer. With 10 columns, c0 = 2 and c1 = 6, cells
    // 0-1 and 7-9 are set missing and 2-6 are read.
    std::fill(out, out + m.c0, miss);
    std::fill(out + m.c1 + 1, out + w.cols, miss);
    const int lc0 = m.col[m.c0];
    if (m.contiguous) return layer_read<T>(l, lr, lc0, m.c1 - m.c0 + 1, out + m.c0) ? kOk : kIoFailure;
    // Otherwise the whole span of layer columns is read once and picked from: for columns 4, 6, 8,
    // lc0 is 4, n is 5 and the picks are s[0], s[2], s[4]. This needs col not to decrease from c0
    // to c1.
    const int n = m.col[m.c1] - lc0 + 1;
    std::vector<T>& s = scratch<T>(l);
    s.resize(n);
    if (!layer_read<T>(l, lr, lc0, n, s.data())) return kIoFailure;
    for (int c = m.c0; c <= m.c1; ++c) out[c] = s[m.col[c] - lc0];
    return kOk;
}

// Writes window row r from `in` (w.cols cells of the layer's own cell type); cells off
// the layer are ignored. A coarser or finer window merges into the layer's row.
template <typename T>
int write_row_native(Layer& l, const Window& w, int r, const T* in) {
    const int lr = map_row(l.grid, w, r);
    ColumnMap& m = l.cmap;
    m.update(l.grid, w);
    if (lr < 0 || m.c1 < m.c0) return kOk;
    const int lc0 = m.col[m.c0];
    if (m.contiguous) return l.store->write(lr, lc0, m.c1 - m.c0 + 1, in + m.c0) ? kOk : kIoFailure;
    const int n = m.col[m.c1] - lc0 + 1;
    std::vector<T>& s = scratch<T>(l);
    s.resize(n);
    // The store is handed the whole span, so layer columns a coarser window skips must be read
    // first to go back as they were.
    if (!layer_read<T>(l, lr, lc0, n, s.data())) return kIoFailure;
    // When a finer window puts several columns on one layer column, the last one wins: if columns
    // 3 and 4 both map to layer column 7, in[4] stays.
    for (int c = m.c0; c <= m.c1; ++c) s[m.col[c] - lc0] = in[c];
    return l.store->write(lr, lc0, n, s.data()) ? kOk : kIoFailure;
}

// Writes window cells [c0, c0 + n) of row r from `in` (n cells of the layer's own cell
// type) when the window's columns map one to one onto the layer's; false when they do
// not (the caller merges whole rows instead). Cells off the layer are ignored.
template <typename T>
bool write_span_native(Layer& l, const Window& w, int r, int c0, int n, const T* in, int& rc) {
    ColumnMap& m = l.cmap;
    m.update(l.grid, w);
    rc = kOk;
    const int lr = map_row(l.grid, w, r);
    if (lr < 0 || m.c1 < m.c0) return true;
    const int a = std::max(c0, m.c0), b = std::min(c0 + n - 1, m.c1);
    if (a > b) return true;
    if (!m.contiguous) return false;
    rc = l.store->write(lr, m.col[a], b - a + 1, in + (a - c0)) ? kOk : kIoFailure;
    return true;
}

// Reads window cells [c0, c0 + n) of row r into `out` (the layer's own cell type) when
// the window's columns map one to one onto the layer's; false otherwise.
template <typename T>
bool read_span_native(Layer& l, const Window& w, int r, int c0, int n, T* out, int& rc) {
    ColumnMap& m = l.cmap;
    m.update(l.grid, w);
    if (!m.contiguous && m.c1 >= m.c0) return false;
    rc = kOk;
    std::fill(out, out + n, missing_of<T>());
    const int lr = map_row(l.grid, w, r);
    if (lr < 0 || m.c1 < m.c0) return true;
    const int a = std::max(c0, m.c0), b = std::min(c0 + n - 1, m.c1);
    if (a > b) return true;
    rc = layer_read<T>(l, lr, m.col[a], b - a + 1, out + (a - c0)) ? kOk : kIoFailure;
    return true;
}

// Checked access to a layer and its window for row work.
struct RowTarget {
    Layer* l = nullptr;
    const Window* w = nullptr;
    // l and w are for use only while this is kOk; after an error either may still be null.
    int code = kOk;
};

// The first check to fail gives the code, so a write to a read-only layer without a window answers
// kReadOnly. The row counts within the window: one that lies off the layer passes here and is
// dealt with by the row functions.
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

// Both cell types, int32 and float, take four bytes.
constexpr std::size_t kCellBytes = 4;

// Checks in the same order as row_target; l and w may be used by the caller only after kOk.
int rect_check(int handle, int row, int col, int nrows, int ncols, bool forWrite, Layer*& l, const Window*& w) {
    l = layer_of(handle);
    if (!l) return kBadHandle;
    if (forWrite && !l->update) return kReadOnly;
    w = window_of(*l);
    if (!w) return kNoWindow;
    if (row < 0 || col < 0 || nrows < 1 || ncols < 1) return kBadArgument;
    // Added as long long so that a start near INT_MAX cannot wrap. The end may equal the window's
    // size: row 8 with 2 rows fits a window of 10.
    if (static_cast<long long>(row) + nrows > w->rows || static_cast<long long>(col) + ncols > w->cols)
        return kBadArgument;
    return kOk;
}

// Whether the grid's tile layout is ours (tiles of 256 x 16 of the grid's cell type):
// its tile file then serves our tiles directly.
bool tiles_like_ours(const esri::Header& h, const esri::Geometry& geom) {
    return h.tileCols == esri::kTileCols && h.tileRows == esri::kTileRows && h.cellType == geom.cellType;
}

// The loader of an updated ESRI grid: its own tiles when they share our layout and the
// codec reads their type, GDAL otherwise. A tile outside the tile file's layout, in a
// folder holding no other tile file, holds no cell (however large an extent the grid
// declares), and costs no read.
esri::TileLoader esri_loader(Layer* l, const esri::Geometry& geom) {
    return [l, geom](std::int64_t t, std::int32_t* cells) {
        if (l->tiles && tiles_like_ours(l->tiles->header(), geom)) {
            const esri::Header& h = l->tiles->header();
            const std::int64_t tpr = geom.tilesPerRow();
            const std::int64_t tx = t % tpr, ty = t / tpr;
            if (tx < h.tilesPerRow && ty < h.tilesPerCol) {
                const esri::TileStatus s = l->tiles->read(ty * h.tilesPerRow + tx, cells);
                if (s == esri::TileStatus::Ok) return true;
                if (s == esri::TileStatus::Corrupt) return false;
            } else if (!l->moreTileFiles) {
                const std::int32_t miss = [&] {
                    if (geom.cellType == 1) return kMissingInt;
                    std::int32_t b;
                    std::memcpy(&b, &kMissingFloat, 4);
                    return b;
                }();
                std::fill(cells, cells + esri::kTileCols * esri::kTileRows, miss);
                return true;
            }
        }
        return raster_loader(l->src.get(), geom)(t, cells);  // the source may be reopened
    };
}

// The tiles of the store's geometry that may hold cells on disk, when the tile file
// alone tells (a whole rewrite then visits those and the tiles written, not every tile
// the extent declares); empty function otherwise.
std::function<void(std::vector<std::int64_t>&)> esri_candidates(Layer* l, const esri::Geometry& geom) {
    if (!l->tiles || l->moreTileFiles || !tiles_like_ours(l->tiles->header(), geom)) return {};
    return [l, geom](std::vector<std::int64_t>& out) {
        const esri::Header& h = l->tiles->header();
        const std::int64_t tpr = geom.tilesPerRow(), tpc = geom.tilesPerCol();
        for (std::int64_t s = 0; s < l->tiles->tile_count(); ++s) {
            if (!l->tiles->may_hold(s)) continue;
            const std::int64_t sx = s % h.tilesPerRow, sy = s / h.tilesPerRow;
            if (sx < tpr && sy < tpc) out.push_back(sy * tpr + sx);
        }
    };
}

// Opens the sources of an updated layer on the grid now on disk.
int open_update_sources(Layer& l) {
    GridRef g = classify(l.folder);
    l.kind = g.kind;
    l.src = std::make_unique<Raster>();
    if (!open_raster(g, *l.src)) return l.src->served() ? kUnsupported : kNotFound;
    l.tiles.reset();
    if (g.kind == Kind::Esri) {
        l.tiles = std::make_unique<esri::TileSource>();
        if (!l.tiles->open(l.folder)) return kIoFailure;
        l.moreTileFiles = has_more_tile_files(l.folder);
    }
    if (l.store) l.store->set_candidates(esri_candidates(&l, l.store->geometry()));
    return kOk;
}

// An updated grid of our own layout whose tilestat.adf is sound takes the changed tiles
// in place. Done or Failed; Whole when the grid must be written whole instead.
esri::TileStore::Update write_in_place(Layer& l) {
    using Update = esri::TileStore::Update;
    if (l.kind != Kind::Esri || !l.tiles) return Update::Whole;
    const esri::Header& h = l.tiles->header();
    const esri::Geometry& g = l.store->geometry();
    // Stricter than esri_loader, which accepts a wider index: here tile numbers of store and file
    // must agree as they stand, so both tile counts must be equal.
    if (h.tileCols != esri::kTileCols || h.tileRows != esri::kTileRows || h.tilesPerRow != g.tilesPerRow() ||
        h.tilesPerCol != g.tilesPerCol() || h.cellType != g.cellType)
        return Update::Whole;
    esri::TileStats ts;
    if (!esri::load_tile_stats(l.folder, g.cellType, ts)) return Update::Whole;
    return l.store->update_in_place(l.folder, ts);
}

// Writes a layer's cells to disk: a created layer into its folder, an updated one in
// place when it can, else as a new grid beside, swapped in.
bool write_out(Layer& l, bool closing) {
    if (l.created) {
        if (!(closing ? l.store->finish(l.folder, l.prj) : l.store->write_files(l.folder, l.prj))) return false;
        l.store->mark_clean();
        return true;
    }
    switch (write_in_place(l)) {
        case esri::TileStore::Update::Done:
            l.store->mark_clean();
            // A layer staying open reads the tiles not held from where they now are.
            return closing || open_update_sources(l) == kOk;
        case esri::TileStore::Update::Failed:
            return false;
        case esri::TileStore::Update::Whole:
            break;
    }
    FolderSwap s;
    if (!begin_swap(l.folder, s)) return false;
    // The new folder is locked before it takes the name: the layer stays the grid's
    // one writer across the swap.
    GridLock fresh_lock;
    if (!l.store->write_files(s.fresh, l.prj) || fresh_lock.acquire(s.fresh) != kOk) {
        fresh_lock.release();
        abandon_swap(s);
        return false;
    }
    if (!swap_in(l.folder, s)) return false;
    fresh_lock.moved_to(l.folder);
    l.lock = std::move(fresh_lock);
    l.store->mark_clean();
    return open_update_sources(l) == kOk;
}

}  // namespace

// Null for a handle out of range or a slot whose layer is closed. The table owns the layer: the
// pointer is dead after close_layer or discard_layers_of.
Layer* layer_of(int handle) {
    auto& v = layers();
    if (handle < 0 || static_cast<std::size_t>(handle) >= v.size()) return nullptr;
    return v[handle].get();
}

// Order is xmin, ymin, xmax, ymax. gt[0] and gt[3] are the upper left corner and gt[5] is
// negative: from (100, 500), 30 columns and 20 rows of size 10 give 100, 300, 400, 500.
void layer_box(const LayerGrid& g, double* box) {
    box[0] = g.gt[0];
    box[1] = g.gt[3] + g.ny * g.gt[5];
    box[2] = g.gt[0] + g.nx * g.gt[1];
    box[3] = g.gt[3];
}

// Moves the origin from GDAL's upper left corner to the lower left. For square cells gt[1] and
// gt[5] cancel out; the tolerance is relative, 3e-8 for cells of 30. On false, g is untouched.
bool geometry_of(const Raster& r, esri::Geometry& g) {
    const LayerGrid& lg = r.grid();
    // ESRI grids have square cells.
    if (std::fabs(lg.gt[1] + lg.gt[5]) > 1e-9 * lg.gt[1]) return false;
    g.cellType = r.cellType();
    g.cellSize = lg.gt[1];
    g.llx = lg.gt[0];
    g.lly = lg.gt[3] + lg.ny * lg.gt[5];
    g.rows = lg.ny;
    g.cols = lg.nx;
    return true;
}

// Loads tile t, counted row by row from the upper left. The raster is held by pointer and must
// outlive the loader; geom is copied.
esri::TileLoader raster_loader(Raster* r, const esri::Geometry& geom) {
    return [r, geom](std::int64_t t, std::int32_t* cells) {
        const std::int64_t tpr = geom.tilesPerRow();
        const int tx = static_cast<int>(t % tpr), ty = static_cast<int>(t / tpr);
        const int r0 = ty * esri::kTileRows, c0 = tx * esri::kTileCols;
        // Tiles on the right and lower edges reach past the grid, so only nr by nc cells are read
        // and the rest keep the missing value. Were tiles 100 columns wide, the third across a
        // grid of 250 would have nc = 50.
        const int nr = std::min(esri::kTileRows, geom.rows - r0), nc = std::min(esri::kTileCols, geom.cols - c0);
        const int count = esri::kTileCols * esri::kTileRows;
        if (geom.cellType == 1) {
            std::fill(cells, cells + count, kMissingInt);
            for (int i = 0; i < nr; ++i)
                if (!r->read(r0 + i, c0, nc, cells + i * esri::kTileCols)) return false;
            return true;
        }
        std::vector<float> f(count, kMissingFloat);
        for (int i = 0; i < nr; ++i)
            if (!r->read(r0 + i, c0, nc, f.data() + i * esri::kTileCols)) return false;
        // Float cells travel in the int32 buffer as their bit patterns; an assignment cell by cell
        // would convert them to whole numbers.
        std::memcpy(cells, f.data(), 4 * static_cast<std::size_t>(count));
        return true;
    };
}

int open_layer(const char* path, int mode, int ioType, int* cellType, double* cellSize) {
    if (path == nullptr || (mode != 1 && mode != 2)) return kBadArgument;
    GridRef g = locate(clean_path(path));
    if (g.kind == Kind::None) return kNotFound;
    // One writer at a time: the grid is read for the update only once its lock is
    // held, and as it is then (another writer may have replaced it meanwhile).
    GridLock lock;
    if (mode == 1 && is_dir(g.folder)) clear_stale_lock(g.folder);
    if (mode == 2 && is_dir(g.folder)) {
        const int rc = lock.acquire(g.folder);
        if (rc != kOk) return rc == kNotFound ? kNotFound : kBusy;
        g = classify(g.folder);
        if (g.kind == Kind::None) return kNotFound;
    }
    auto l = std::make_unique<Layer>();
    l->lock = std::move(lock);
    l->folder = g.folder;
    l->canonical = canonical_folder(g.folder);
    l->kind = g.kind;
    l->src = std::make_unique<Raster>();
    flush_layers_of(l->canonical);
    if (!open_raster(g, *l->src)) return l->src->served() ? kUnsupported : kNotFound;
    // Only ESRI grids and our own grid.tif folders are written to; other rasters are
    // read-only.
    if (mode == 2 && g.kind != Kind::Esri && g.kind != Kind::Ours) return kReadOnly;
    // Each update layer writes the whole grid when it closes: a second one would undo
    // the first one's cells.
    if (mode == 2 && has_writer_layer(l->canonical, true)) return kBusy;
    if (g.kind == Kind::Esri && mode == 2) {
        l->tiles = std::make_unique<esri::TileSource>();
        if (!l->tiles->open(g.folder)) return kIoFailure;  // a malformed index
        l->moreTileFiles = has_more_tile_files(g.folder);
    }
    l->grid = l->src->grid();
    l->cellType = l->src->cellType();
    if (mode == 2) {
        esri::Geometry geom;
        if (!geometry_of(*l->src, geom)) return kUnsupported;
        l->prj = grid_projection(g, *l->src);
        l->store = std::make_unique<esri::TileStore>(geom, esri_loader(l.get(), geom));
        l->store->set_candidates(esri_candidates(l.get(), geom));
        l->update = true;
    }
    l->ioType = ioType;
    if (cellType) *cellType = l->cellType;
    if (cellSize) *cellSize = l->grid.gt[1];
    return add_layer(std::move(l));
}

int create_layer(const char* path, int mode, int ioType, int cellType, double cellSize, const double* box,
                 int blockCols, int blockRows, bool tiled) {
    if (path == nullptr || box == nullptr || mode != 2) return kBadArgument;
    // Only the two cell types the library knows; anything else is a caller's mistake,
    // not a float grid.
    if (cellType != 1 && cellType != 2) return kBadArgument;
    if (!std::isfinite(cellSize) || cellSize <= 0.0 || !finite_all(box, 4)) return kBadArgument;
    if (tiled && (blockCols < 16 || blockRows < 16 || blockCols % 16 || blockRows % 16 || blockCols > 65536 ||
                  blockRows > 65536))
        return kBadArgument;
    const int cols = snap_count(box[2] - box[0], cellSize);
    const int rows = snap_count(box[3] - box[1], cellSize);
    if (cols < 0 || rows < 0) return kBadArgument;
    esri::Geometry geom;
    geom.cellType = cellType;
    geom.cellSize = cellSize;
    geom.llx = box[0];
    geom.lly = box[1];
    geom.rows = rows;
    geom.cols = cols;
    if (geom.indexBytes() > esri::kMaxIndexBytes) return kTooLarge;
    const std::string folder = clean_path(path);
    if (folder.empty()) return kBadArgument;
    if (find_grid(path).kind != Kind::None) return kExists;
    const bool fresh = !exists_any(folder);
    if (!fresh) {
        if (!is_dir(folder)) return kExists;
        // Grid files GDAL cannot read: not ours to replace.
        if (esri::is_esri_folder(folder) || exists_any(folder + "/grid.tif")) return kExists;
        durable::clean_leftovers(folder);
    }
    auto l = std::make_unique<Layer>();
    l->folder = folder;
    l->canonical = canonical_folder(folder);
    l->kind = Kind::Esri;
    l->update = l->created = true;
    l->ioType = ioType;
    l->cellType = cellType;
    l->grid.gt[0] = box[0];
    l->grid.gt[1] = cellSize;
    l->grid.gt[3] = box[1] + cellSize * rows;
    l->grid.gt[5] = -cellSize;
    l->grid.nx = cols;
    l->grid.ny = rows;
    l->prj = shared_window().prj;
    l->store = std::make_unique<esri::TileStore>(geom, esri::TileLoader{});
    // The empty grid goes to disk at once: the grid exists from here on, and a folder
    // we cannot write to shows now rather than at the close. Where no folder is, the
    // grid is written whole into a temporary one beside, under that folder's lock, and
    // renamed into place with its lock, so that a kill leaves no grid or the whole empty
    // one and a creator that came first keeps the name (the rename onto its grid fails);
    // into a folder of the user's it is written under that folder's lock, hdr.adf last.
    GridLock lock;
    if (fresh) {
        FolderSwap s;
        if (!begin_swap(folder, s)) return kIoFailure;
        if (const int rc = lock.acquire(s.fresh); rc != kOk) {
            abandon_swap(s);
            return rc == kBusy ? kBusy : kIoFailure;
        }
        bool ok = l->store->write_files(s.fresh, l->prj);
        ok = ok && publish_fresh(folder, s);
        if (ok) lock.moved_to(folder);
        else lock.release();
        abandon_swap(s);  // the temporary folder, when it is still there
        if (!ok) return kIoFailure;
    } else {
        // Another creator may have been first: once the lock is held, a grid there is its.
        if (const int rc = lock.acquire(folder); rc != kOk) return rc == kBusy ? kBusy : kIoFailure;
        if (esri::is_esri_folder(folder) || exists_any(folder + "/grid.tif")) return kExists;
        if (!l->store->write_files(folder, l->prj)) {
            remove_written_grid(folder, false);
            return kIoFailure;
        }
    }
    l->lock = std::move(lock);
    l->store->append_on_write();  // the empty grid is live: its cells come by appending
    l->store->stream_into(folder);
    return add_layer(std::move(l));
}

// The slot is freed even when the write fails, so a close cannot be repeated; kIoFailure is the
// caller's only sign. A layer with no dirty cells closes without a write.
int close_layer(int handle) {
    Layer* l = layer_of(handle);
    if (!l) return kBadHandle;
    const bool ok = !l->store || !l->store->dirty() || write_out(*l, true);
    layers()[handle].reset();
    return ok ? kOk : kIoFailure;
}

// Runs by index, as close_layer empties slots without shrinking the table. After the clear,
// handles start from 0 again.
void close_all_layers() {
    auto& v = layers();
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i]) close_layer(static_cast<int>(i));
    v.clear();
}

// Drops the layers without writing their dirty cells, as delete_grid needs before it removes the
// files; their handles become bad.
void discard_layers_of(const std::string& canonical) {
    for (auto& l : layers())
        if (l && l->canonical == canonical) l.reset();
}

// The layers stay open and their handles valid.
void flush_layers_of(const std::string& canonical) {
    for (auto& l : layers())
        if (l && l->canonical == canonical && l->store && l->store->dirty()) write_out(*l, false);
}

// Readers count too: rename_grid must not move the files from under them.
bool has_open_layers(const std::string& canonical) {
    for (auto& l : layers())
        if (l && l->canonical == canonical) return true;
    return false;
}

// With anyWriter, layers opened for update count as well as created ones; without it, only created
// ones do.
bool has_writer_layer(const std::string& canonical, bool anyWriter) {
    for (auto& l : layers())
        if (l && l->canonical == canonical && (anyWriter ? l->update : l->created)) return true;
    return false;
}

// The layer's own window goes before the shared one; null when the chosen one is not set. The
// result points at the live window, not a copy, so later changes show through it.
const Window* window_of(const Layer& l) {
    const Window& w = l.priv.set ? l.priv : shared_window();
    return w.set ? &w : nullptr;
}

// buf must hold as many cells as the window has columns. When T is not the layer's type, the row
// is read natively into a temporary and converted cell by cell, missing markers included.
template <typename T>
int read_row_as(int handle, int row, T* buf) {
    if (buf == nullptr) return kBadArgument;
    RowTarget t = row_target(handle, row, false);
    if (t.code != kOk) return t.code;
    Layer& l = *t.l;
    // True when both sides agree: an int layer read as int32, or a float layer read as float. A
    // float layer read as int32 gives false == true, so it is converted.
    const bool native = (l.cellType == 1) == std::is_same<T, std::int32_t>::value;
    if (native) return read_row_native<T>(l, *t.w, row, buf);
    if constexpr (std::is_same<T, std::int32_t>::value) {
        std::vector<float> tmp(t.w->cols);
        const int rc = read_row_native<float>(l, *t.w, row, tmp.data());
        if (rc != kOk) return rc;
        for (int c = 0; c < t.w->cols; ++c) buf[c] = float_to_int(tmp[c]);
    } else {
        std::vector<std::int32_t> tmp(t.w->cols);
        const int rc = read_row_native<std::int32_t>(l, *t.w, row, tmp.data());
        if (rc != kOk) return rc;
        for (int c = 0; c < t.w->cols; ++c) buf[c] = int_to_float(tmp[c]);
    }
    return kOk;
}
// The template's body is in this source file alone, so the two forms other files can link to are
// instantiated here.
template int read_row_as<std::int32_t>(int, int, std::int32_t*);
template int read_row_as<float>(int, int, float*);

int read_row_raw(int handle, int row, void* buf) {
    Layer* l = layer_of(handle);
    if (!l) return kBadHandle;
    return l->cellType == 1 ? read_row_as<std::int32_t>(handle, row, static_cast<std::int32_t*>(buf))
                            : read_row_as<float>(handle, row, static_cast<float*>(buf));
}

// Takes a whole window row in the layer's own cell type and converts nothing; put_rect converts
// before it calls this.
int write_row_raw(int handle, int row, const void* buf) {
    if (buf == nullptr) return kBadArgument;
    RowTarget t = row_target(handle, row, true);
    if (t.code != kOk) return t.code;
    return t.l->cellType == 1
               ? write_row_native<std::int32_t>(*t.l, *t.w, row, static_cast<const std::int32_t*>(buf))
               : write_row_native<float>(*t.l, *t.w, row, static_cast<const float*>(buf));
}

int get_rect(int handle, int row, int col, int nrows, int ncols, void* buf, int kind) {
    if (buf == nullptr) return kBadArgument;
    Layer* l;
    const Window* w;
    int rc = rect_check(handle, row, col, nrows, ncols, false, l, w);
    if (rc != kOk) return rc;
    const bool asInt = kind == 1 || (kind == 0 && l->cellType == 1);
    std::vector<std::int32_t> ri;
    std::vector<float> rf;
    if (asInt) ri.resize(w->cols); else rf.resize(w->cols);
    // Part of a row in the layer's own type: only its own cells are read.
    const bool native = asInt == (l->cellType == 1);
    for (int r = 0; r < nrows && native && (col > 0 || ncols < w->cols); ++r) {
        const std::size_t at = static_cast<std::size_t>(r) * ncols;
        const bool done = asInt ? read_span_native<std::int32_t>(*l, *w, row + r, col, ncols,
                                                                 static_cast<std::int32_t*>(buf) + at, rc)
                                : read_span_native<float>(*l, *w, row + r, col, ncols, static_cast<float*>(buf) + at, rc);
        if (!done) break;
        if (rc != kOk) return rc;
        if (r == nrows - 1) return kOk;
    }
    for (int r = 0; r < nrows; ++r) {
        rc = asInt ? read_row_as<std::int32_t>(handle, row + r, ri.data())
                   : read_row_as<float>(handle, row + r, rf.data());
        if (rc != kOk) return rc;
        const std::size_t at = static_cast<std::size_t>(r) * ncols;
        if (asInt)
            std::copy(ri.begin() + col, ri.begin() + col + ncols, static_cast<std::int32_t*>(buf) + at);
        else
            std::copy(rf.begin() + col, rf.begin() + col + ncols, static_cast<float*>(buf) + at);
    }
    return kOk;
}

int put_rect(int handle, int row, int col, int nrows, int ncols, const void* buf, int kind) {
    if (buf == nullptr) return kBadArgument;
    Layer* l;
    const Window* w;
    int rc = rect_check(handle, row, col, nrows, ncols, true, l, w);
    if (rc != kOk) return rc;
    const int inKind = kind == 0 ? l->cellType : kind;
    const bool full = col == 0 && ncols == w->cols && inKind == l->cellType;
    std::vector<unsigned char> rowbuf(static_cast<std::size_t>(w->cols) * kCellBytes);
    std::vector<std::int32_t> spanI;
    std::vector<float> spanF;
    for (int r = 0; r < nrows; ++r) {
        const std::size_t at = static_cast<std::size_t>(r) * ncols;
        if (full) {
            rc = write_row_raw(handle, row + r, static_cast<const unsigned char*>(buf) + at * kCellBytes);
            if (rc != kOk) return rc;
            continue;
        }
        // Part of a row: only its own cells go to the layer, converted to its type (the
        // tiles beside are neither read nor written).
        bool done;
        if (l->cellType == 1) {
            spanI.resize(static_cast<std::size_t>(ncols));
            for (int c = 0; c < ncols; ++c)
                spanI[c] = inKind == 1 ? static_cast<const std::int32_t*>(buf)[at + c]
                                       : float_to_int(static_cast<const float*>(buf)[at + c]);
            done = write_span_native<std::int32_t>(*l, *w, row + r, col, ncols, spanI.data(), rc);
        } else {
            spanF.resize(static_cast<std::size_t>(ncols));
            for (int c = 0; c < ncols; ++c)
                spanF[c] = inKind == 1 ? int_to_float(static_cast<const std::int32_t*>(buf)[at + c])
                                       : static_cast<const float*>(buf)[at + c];
            done = write_span_native<float>(*l, *w, row + r, col, ncols, spanF.data(), rc);
        }
        if (done) {
            if (rc != kOk) return rc;
            continue;
        }
        rc = read_row_raw(handle, row + r, rowbuf.data());
        if (rc != kOk) return rc;
        for (int c = 0; c < ncols; ++c) {
            if (l->cellType == 1) {
                std::int32_t v = inKind == 1 ? static_cast<const std::int32_t*>(buf)[at + c]
                                             : float_to_int(static_cast<const float*>(buf)[at + c]);
                std::memcpy(rowbuf.data() + 4 * static_cast<std::size_t>(col + c), &v, 4);
            } else {
                float v = inKind == 1 ? int_to_float(static_cast<const std::int32_t*>(buf)[at + c])
                                      : static_cast<const float*>(buf)[at + c];
                std::memcpy(rowbuf.data() + 4 * static_cast<std::size_t>(col + c), &v, 4);
            }
        }
        rc = write_row_raw(handle, row + r, rowbuf.data());
        if (rc != kOk) return rc;
    }
    return kOk;
}

// Covers the whole layer, whatever the window. With a store the cells come through it, so
// unwritten ones count; stats is filled only on success.
int layer_stats(Layer& l, double* stats) {
    Moments m;
    if (!l.store) {
        if (!l.src->moments(m)) return kIoFailure;
    } else {
        const int nx = l.grid.nx;
        // One reader serves both types, since the store hands out cells in the layer's own type.
        auto row = [&](int r, void* p) { return l.store->read(r, 0, nx, p); };
        const bool ok = l.cellType == 1 ? merge_row_moments<std::int32_t>(nx, l.grid.ny, kMissingInt, row, m)
                                        : merge_row_moments<float>(nx, l.grid.ny, kMissingFloat, row, m);
        if (!ok) return kIoFailure;
    }
    m.store(stats);
    return kOk;
}

}  // namespace gridio
