// Results of gridio_gdal.so, our GDAL-backed grid IO library.
//
// The library exports the 56 entry points of grd_svr/gio/gio_entries.h with C linkage.
// Success is 1 (or a handle >= 0, or a count for WindowRows / WindowCols and the
// private window counts); failures are the negative codes below. GridExists and
// CellLyrExists answer 1 or 0.
//
// Grids on disk (see grids.h):
//   * ESRI binary grids (a folder holding hdr.adf): read through GDAL's AIG driver;
//     every grid this library creates or copies is one, and it updates them (layers
//     opened with mode 2): grids of its own layout in place (changed tiles appended,
//     the index renamed over the old), other grids written whole beside and swapped in;
//   * folders holding "grid.tif", as earlier versions wrote: read, described, copied,
//     and replaced by an ESRI grid when written to;
//   * any other folder, or a single raster file, that GDAL opens (band 1 is used):
//     read, described, copied (as an ESRI grid); never written, renamed or deleted.
// DescribeGridDbl answers an ESRI grid's sta.adf when it is sound, otherwise computes
// the minimum, maximum, mean and sample standard deviation of the valid cells. A
// window set to the box of the grid described just before carries its projection,
// and grids created through it get it (prj.adf). The library writes no GDAL side
// files ("*.aux.xml"): reading a grid leaves its folder and the folder around it as
// they were.
//
// Worker threads: writing a grid's tiles uses up to LORV_THREADS threads (unset: the
// cores, at most 8; 1 = the calling thread); the files are the same for any count.
//
// Missing values: -2147483647 for integer cells, -3.4028234663852886e+38 (the most
// negative float) for float cells. A band's GDAL nodata, and NaN in a floating band,
// read as missing; ESRI grids hold the missing values themselves as nodata.
//
// Access windows: one process-wide window and, per layer, an optional private window
// that replaces it for that layer. Setting a window keeps the lower-left corner of the
// requested box and takes whole cells: the column count is (upper-right x - lower-left x)
// / cell size, the row count likewise, rounded up unless within 1e-6 of a whole number;
// the upper-right corner is written back accordingly. Row 0 is the northern row. Each
// window cell reads the layer cell under its centre; window cells off the layer read as
// missing and are ignored on writing.
//
// Integer <-> float conversion: an integer cell becomes its float value; a float cell
// becomes its integer part (toward zero); missing stays missing both ways, and a float
// outside the 32-bit integer range, or NaN, becomes the missing integer.
#pragma once

namespace gridio {
constexpr int kOk = 1;
constexpr int kBadArgument = -1;   // null pointer, bad number, row or cell outside the window
constexpr int kNotFound = -2;      // no grid at the path, or GDAL cannot open it
constexpr int kBadHandle = -3;     // not a handle of an open layer
constexpr int kReadOnly = -4;      // writing to a layer opened for reading, or to a raster not ours to write
constexpr int kIoFailure = -5;     // GDAL or the file system failed
constexpr int kNoWindow = -6;      // no access window is set
constexpr int kExists = -7;        // the target grid or folder exists already
constexpr int kUnsupported = -8;   // a raster this library cannot serve (rotated, complex cells)
constexpr int kBusy = -9;          // a layer of that grid is open
constexpr int kTooLarge = -10;     // a new grid whose tile index alone would pass 1 GiB
constexpr int kInternal = -99;     // an unexpected failure inside the library (out of memory)
}  // namespace gridio
