// Whole grids straight between the grid IO library and a caller's buffer, for
// the in-process service (io mode 2) and grids too large for its cache.
//
// The service's block path copies every cell three times (library row, block
// packet, caller buffer) and opens the layer once per block. These entry points
// read or write rows of the access window in one pass, converting cells and
// missing values on the way and laying them out as the caller wants: row-major
// (the library's order, a terra raster's) or column-major (an R matrix in the
// grid's orientation, cell (r, c) at r + c * rows).
//
// They run under the service lock, so no request of the service interleaves.
// A write builds the new grid beside the old one and swaps it in whole (a kill
// leaves old or new cells), then drops every cached entry of the grid, so that
// the service never answers from cells older than the disk. Reads go to the
// disk, which always holds what the service last wrote.
//
// Missing cells: integer buffers use `missing_int` (R's NA_integer_, INT_MIN),
// double buffers `missing_dbl` (R's NA_real_); a NaN cell of a float grid reads
// as `missing_dbl` too. On writing, integer cells equal to `missing_int` and
// every NaN double become the library's missing value. Doubles go to float
// grids rounded to nearest; the caller has refused values beyond float range.
//
// Both poll platform::interrupt_requested() and `tick` (when given) after every
// row; either asking to stop ends the call with platform::kInterruptedCode
// (-99), a write leaving the old grid in place.
//
// Codes: 1 success; -630 no in-process session; -10013 no access window;
// -10015 rows or columns outside the window (or, for a write, other than the
// window's); -10007 grid absent; -10008 cannot open; -10009 row read failed;
// -10010 cannot create (also: not enough disk space); -10011 row write failed;
// -10012 out of memory; -10006 any other failure; -99 stopped.
#pragma once

#include "host/entry_frame.h"

extern "C" {

// Called after each row with the rows done so far; nonzero asks to stop.
typedef int (*lorv_rows_tick)(void* ctx, int rows_done);

// Rows first_row .. first_row + nrows - 1 (0-based, of the access window) of
// grid `name` (under the session's root) into `out`: nrows x window columns
// cells of out_type (1 int32, 2 double) in `layout` (0 row-major, 1
// column-major). `disk_type` (may be null) receives the grid's cell type.
LORV_EXPORT int lorv_read_rows(const char* name, int first_row, int nrows, int out_type, int layout,
                               int missing_int, double missing_dbl, void* out, lorv_rows_tick tick, void* ctx,
                               int* disk_type);

// Grid `name` as the window's grid of `in`: nrows x ncols cells (the window's)
// of in_type (1 int32 for an integer grid, 2 double for a float grid) in
// `layout`, replacing whatever grid is at the path, as a whole-grid write of
// the service does. Double cells equal to -FLT_MAX once rounded are missing,
// as they are on every write of float cells.
LORV_EXPORT int lorv_write_rows(const char* name, int nrows, int ncols, int in_type, int layout, int missing_int,
                                const void* in, lorv_rows_tick tick, void* ctx);
}
