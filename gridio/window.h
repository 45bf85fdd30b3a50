// Access windows and how their cells map onto a layer's cells.
//
// One process-wide window and, per layer, an optional private window that replaces it
// for that layer. Setting a window keeps the lower-left corner of the requested box and
// takes whole cells: the column count is (upper-right x - lower-left x) / cell size, the
// row count likewise, rounded up unless within 1e-6 of a whole number. Row 0 is the
// northern row. Each window cell stands for the layer cell under its centre.
//
// A window set from a grid (the box and cell size its description gave, set right
// after describing it) carries that grid's projection, so that grids written through
// it get the same one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gridio {

// Largest row or column count of a window or a new grid.
constexpr double kMaxCount = 10000000.0;

struct Window {
    bool set = false;
    double box[4] = {0, 0, 0, 0};
    double cs = 0;
    int rows = 0;
    int cols = 0;
    std::uint64_t gen = 0;  // changes whenever the window changes
    std::string prj;        // projection of the grid the window was taken from
};

Window& shared_window();
void clear_window(Window& w);
bool finite_all(const double* v, int n);
// Whole cells covering `extent`, or -1 when the count is unusable.
int snap_count(double extent, double cs);
// Snaps `in` to whole cells of `cs`, keeping the lower-left corner; the box goes to
// `out` (may alias `in`).
int set_window(Window& w, const double* in, double cs, double* out);
int window_colrow(const Window& w, double x, double y, int* col, int* row);

// Remembers the last grid described, so that a window set to its box right after
// takes its projection (see above).
void note_described(const double* box, double cs, const std::string& prj);
// The projection for a window being set to `box` and `cs`; consumes the note.
std::string projection_for(const double* box, double cs);

// Geometry of a layer: north-up cells of size gt[1] from (gt[0], gt[3]) down.
struct LayerGrid {
    double gt[6] = {0, 1, 0, 0, 0, -1};
    int nx = 0, ny = 0;
};

// The layer columns under a window's columns, kept until the window changes.
struct ColumnMap {
    std::uint64_t gen = UINT64_MAX;
    std::vector<int> col;     // layer column under each window column, -1 off the layer
    int c0 = 0, c1 = -1;      // window columns that map onto the layer
    bool contiguous = false;  // col[c] == col[c0] + (c - c0) over c0..c1
    void update(const LayerGrid& g, const Window& w);
};

// Layer row under window row r, -1 when off the layer.
int map_row(const LayerGrid& g, const Window& w, int r);

}  // namespace gridio
