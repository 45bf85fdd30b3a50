// Layers: open grids addressed by handle, and the cells they move through a window.
//
// A layer opened for reading reads through GDAL. A layer created, or opened for update
// (mode 2) on an ESRI grid or a grid.tif folder, keeps the cells written in tiles in
// memory and reads the others from the grid on disk; the cells reach disk when the layer
// closes: a created layer writes its ESRI grid into its folder; an updated grid of our
// own layout whose tilestat.adf is sound takes the changed tiles in place; any other
// updated grid (another tool's, an old grid.tif folder, ours with that file missing or
// stale) is written whole as a new ESRI grid beside the old and swapped in, so a
// failure leaves the old grid.
//
// Integer <-> float conversion: an integer cell becomes its float value; a float cell
// becomes its integer part (toward zero); missing stays missing both ways, and a float
// outside the 32-bit integer range, or NaN, becomes the missing integer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gridio/esri_files.h"
#include "gridio/esri_writer.h"
#include "gridio/gdal_read.h"
#include "gridio/grid_lock.h"
#include "gridio/grids.h"
#include "gridio/window.h"

namespace gridio {

struct Layer {
    LayerGrid grid;
    int cellType = 1;
    int ioType = 1;
    bool update = false;
    bool created = false;
    Kind kind = Kind::None;
    std::string folder;     // as given, cleaned
    std::string canonical;  // for matching layers to grids
    std::string prj;        // projection written with the grid
    Window priv;
    ColumnMap cmap;
    std::unique_ptr<Raster> src;              // GDAL's reading of the grid on disk
    std::unique_ptr<esri::TileSource> tiles;  // the tiles on disk, updated ESRI grids
    bool moreTileFiles = false;               // tile files besides w001001.adf
    std::unique_ptr<esri::TileStore> store;   // cells written, created and updated layers
    GridLock lock;  // held by created and updated layers until they close
    std::vector<std::int32_t> scratchI;
    std::vector<float> scratchF;
};

Layer* layer_of(int handle);
int open_layer(const char* path, int mode, int ioType, int* cellType, double* cellSize);
int create_layer(const char* path, int mode, int ioType, int cellType, double cellSize, const double* box,
                 int blockCols, int blockRows, bool tiled);
// Closes a layer; kIoFailure when its cells could not all be written.
int close_layer(int handle);
void close_all_layers();
// Closes the layers of a grid about to be deleted without writing their cells.
void discard_layers_of(const std::string& canonical);
// Writes the cells of the grid's open layers to disk now.
void flush_layers_of(const std::string& canonical);
bool has_open_layers(const std::string& canonical);
// A created layer open on the grid (with anyWriter, an updated one too).
bool has_writer_layer(const std::string& canonical, bool anyWriter = false);

const Window* window_of(const Layer& l);
int read_row_raw(int handle, int row, void* buf);
template <typename T>
int read_row_as(int handle, int row, T* buf);
int write_row_raw(int handle, int row, const void* buf);
// Rectangles of the window; `kind` 0 is the layer's own cell type, 1 int32, 2 float.
int get_rect(int handle, int row, int col, int nrows, int ncols, void* buf, int kind);
int put_rect(int handle, int row, int col, int nrows, int ncols, const void* buf, int kind);
int layer_stats(Layer& l, double* stats);
void layer_box(const LayerGrid& g, double* box);

// Fills tiles of `geom` from a raster of the same geometry read through GDAL.
esri::TileLoader raster_loader(Raster* r, const esri::Geometry& geom);
bool geometry_of(const Raster& r, esri::Geometry& g);

}  // namespace gridio
