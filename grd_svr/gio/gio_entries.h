// The 56 entry points of a grid IO library, as one table.
//
// The table is shared by the run-time binding (grd_svr/gio), which resolves every
// name with dlsym and wraps it, and by our own GDAL-backed library (gridio/), which
// exports each name with C linkage. Keeping the signatures in one place means the
// binding and the library can never disagree about an argument list.
//
// Each row: X(return type, name, parameter list, argument list).
// The order of the rows is the order in which the binding resolves the names.
//
// Conventions of every entry point:
//   * paths are narrow-character C strings naming the grid folder;
//   * integers are 32-bit signed; a "handle" is the layer handle CellLayerCreate or
//     CellLayerOpen returned;
//   * boxes are 4 doubles {lower-left x, lower-left y, upper-right x, upper-right y};
//   * cell type 1 is 32-bit integer cells, cell type 2 is 32-bit float cells;
//   * a negative result is a failure;
//   * "row" and "col" are 0-based positions in the access window (the process-wide
//     one, or the layer's private one where that is set), row 0 being the northern row;
//   * buffers typed `void*` hold cells of the layer's own cell type.
#pragma once

#define LORV_GIO_ENTRY_POINTS(X)                                                                   \
    /* set-up and grids as a whole */                                                              \
    X(int, GridIOSetup, (void), ())                                                                \
    X(int, GridExists, (const char* path), (path))                                                 \
    X(int, GridIOExit, (void), ())                                                                 \
    X(int, GridCopy, (const char* from, const char* to), (from, to))                               \
    X(int, GridRename, (const char* from, const char* to), (from, to))                             \
    X(int, GridDelete, (const char* path), (path))                                                 \
    X(int, GridKill, (const char* path), (path))                                                   \
    /* cellsize; size {rows, cols}; box[4]; stats {min, max, mean, stddev}; cell type;         */  \
    /* class count; record length                                                               */ \
    X(int, DescribeGridDbl,                                                                        \
      (const char* path, double* cellsize, int* size, double* box, double* stats, int* celltype,   \
       int* nclass, int* reclen),                                                                  \
      (path, cellsize, size, box, stats, celltype, nclass, reclen))                                \
    /* box[4] and cell size of a grid */                                                           \
    X(int, BndCellRead, (const char* path, double* box, double* cellsize), (path, box, cellsize))  \
    /* layers */                                                                                   \
    X(int, CellLyrExists, (const char* path), (path))                                              \
    X(int, CellLayerCreate,                                                                        \
      (const char* path, int mode, int iotype, int celltype, double cellsize, double* box),        \
      (path, mode, iotype, celltype, cellsize, box))                                               \
    X(int, CellLayerCreateTiled,                                                                   \
      (const char* path, int mode, int iotype, int celltype, double cellsize, double* box,         \
       int blockcols, int blockrows),                                                              \
      (path, mode, iotype, celltype, cellsize, box, blockcols, blockrows))                         \
    X(int, CellLayerOpen,                                                                          \
      (const char* path, int mode, int iotype, int* celltype, double* cellsize),                   \
      (path, mode, iotype, celltype, cellsize))                                                    \
    X(int, CellLyrClose, (int handle), (handle))                                                   \
    X(int, CellLyrCloseNoVat, (int handle), (handle))                                              \
    X(int, CellLyrDelete, (const char* path), (path))                                              \
    X(int, CellLyrGetIO, (int handle), (handle))                                                   \
    X(int, CellLyrSetIO, (int handle, int iotype), (handle, iotype))                               \
    /* copies the layer's path (NUL-terminated, at most size-1 characters) */                      \
    X(int, CellLyrName, (int handle, char* name, int size), (handle, name, size))                  \
    /* copies the name of the layer's value item */                                                \
    X(int, CellLyrItem, (int handle, char* item, int size), (handle, item, size))                  \
    X(int, CellLyrEvalType, (int handle), (handle))                                                \
    X(int, CellLyrBlockSize, (int handle, int* blockcols, int* blockrows),                         \
      (handle, blockcols, blockrows))                                                              \
    /* stats {min, max, mean, stddev} of the layer's non-missing cells */                          \
    X(int, CellLyrSta, (int handle, double* stats), (handle, stats))                               \
    /* the process-wide access window */                                                           \
    X(int, AccessWindowSet, (double* box, double cellsize, double* newbox), (box, cellsize, newbox))\
    X(int, WindowRows, (void), ())                                                                 \
    X(int, WindowCols, (void), ())                                                                 \
    X(int, WindowBox, (double* box), (box))                                                        \
    X(int, XY2WindowColRow, (double x, double y, int* col, int* row), (x, y, col, row))            \
    X(int, AccessWindowClear, (void), ())                                                          \
    /* a layer's private access window, used instead of the process-wide one while set */          \
    X(int, PrivateAccessWindowSet, (int handle, double* box, double cellsize, double* newbox),     \
      (handle, box, cellsize, newbox))                                                             \
    X(int, PrivateWindowCols, (int handle), (handle))                                              \
    X(int, PrivateWindowRows, (int handle), (handle))                                              \
    X(int, PrivateWindowBox, (int handle, double* box), (handle, box))                             \
    X(int, XY2PrivateWindowColRow, (int handle, double x, double y, int* col, int* row),           \
      (handle, x, y, col, row))                                                                    \
    X(int, PrivateAccessWindowClear, (int handle), (handle))                                       \
    /* one window row */                                                                           \
    X(int, GetWindowRow, (int handle, int row, void* buf), (handle, row, buf))                     \
    X(int, GetWindowRowFloat, (int handle, int row, float* buf), (handle, row, buf))               \
    X(int, GetWindowRowInt, (int handle, int row, int* buf), (handle, row, buf))                   \
    X(int, PutWindowRow, (int handle, int row, const void* buf), (handle, row, buf))               \
    /* a band of nrows consecutive window rows, row-major */                                       \
    X(int, GetWindowBand, (int handle, int row, int nrows, void* buf), (handle, row, nrows, buf))  \
    X(int, GetWindowBandFloat, (int handle, int row, int nrows, float* buf),                       \
      (handle, row, nrows, buf))                                                                   \
    X(int, GetWindowBandInt, (int handle, int row, int nrows, int* buf), (handle, row, nrows, buf))\
    X(int, PutWindowBand, (int handle, int row, int nrows, const void* buf),                       \
      (handle, row, nrows, buf))                                                                   \
    /* a rectangle of nrows x ncols window cells from (row, col), row-major */                     \
    X(int, GetWindowRectangle, (int handle, int row, int col, int nrows, int ncols, void* buf),    \
      (handle, row, col, nrows, ncols, buf))                                                       \
    X(int, GetWindowRectangleInt, (int handle, int row, int col, int nrows, int ncols, int* buf),  \
      (handle, row, col, nrows, ncols, buf))                                                       \
    X(int, GetWindowRectangleFloat,                                                                \
      (int handle, int row, int col, int nrows, int ncols, float* buf),                            \
      (handle, row, col, nrows, ncols, buf))                                                       \
    X(int, PutWindowRectangle,                                                                     \
      (int handle, int row, int col, int nrows, int ncols, const void* buf),                       \
      (handle, row, col, nrows, ncols, buf))                                                       \
    /* one window cell */                                                                          \
    X(int, GetWindowCell, (int handle, int row, int col, void* cell), (handle, row, col, cell))    \
    X(int, GetWindowCellFloat, (int handle, int row, int col, float* cell),                        \
      (handle, row, col, cell))                                                                    \
    X(int, GetWindowCellInt, (int handle, int row, int col, int* cell), (handle, row, col, cell))  \
    X(int, PutWindowCellFloat, (int handle, int row, int col, float cell), (handle, row, col, cell))\
    X(int, PutWindowCellInt, (int handle, int row, int col, int cell), (handle, row, col, cell))   \
    X(int, PutWindowCell, (int handle, int row, int col, const void* cell),                        \
      (handle, row, col, cell))                                                                    \
    /* statistics of a grid: stats {min, max, mean, stddev}; minmax {min, max} */                  \
    X(int, StaGetDbl, (const char* path, double* stats), (path, stats))                            \
    X(int, StaGetMinmaxDbl, (const char* path, double* minmax), (path, minmax))                    \
    /* the library's float missing value */                                                        \
    X(int, GetMissingFloat, (float* missing), (missing))

// Number of rows in the table above.
#define LORV_GIO_ENTRY_COUNT 56

// Entry points beyond the table: resolved by name when the library has them, never
// required (a library without them loads as before, and their wrappers answer -50).
//   * GridLockWrite(path): a handle (>= 0) of the write lock of the grid folder at
//     path, which the caller holds across several calls (the layers it opens on the
//     grid meanwhile nest in it); negative when there is no folder or another writer
//     held it for the library's whole lock wait.
//   * GridUnlockWrite(handle): releases it.
#define LORV_GIO_OPTIONAL_ENTRY_POINTS(X)                                                          \
    X(int, GridLockWrite, (const char* path), (path))                                              \
    X(int, GridUnlockWrite, (int handle), (handle))
