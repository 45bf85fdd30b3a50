// Grids on disk, as paths: what a path holds, and the whole-grid operations
// (describe, copy, rename, delete) on it.
//
// A grid is
//   * a folder holding an ESRI binary grid (hdr.adf inside): read through GDAL's AIG
//     driver, written and updated by this library;
//   * a folder holding "grid.tif", as earlier versions of this library wrote: read,
//     described and copied; writing onto it leaves an ESRI grid in its place;
//   * another folder GDAL opens as a raster, or a single raster file GDAL opens (a
//     GeoTIFF): read, described and copied (the copy is an ESRI grid), never written,
//     renamed or deleted.
#pragma once

#include <string>

#include "gridio/swap.h"

namespace gridio {

class Raster;

enum class Kind { None, Ours, Esri, Other, File };

struct GridRef {
    Kind kind = Kind::None;
    std::string folder;  // the grid's path as given, cleaned
    std::string target;  // the name given to GDAL
};

std::string clean_path(const char* path);
std::string canonical_folder(const std::string& p);
bool is_dir(const std::string& p);

GridRef classify(const std::string& path);
// classify, after settling the swaps a process that is gone left half done beside a
// missing grid.
GridRef locate(const std::string& path);
// The grid at `path` when GDAL opens it as a raster (or a layer is being written there).
GridRef find_grid(const char* path);
bool open_raster(const GridRef& g, Raster& r);
// The projection text a copy of the grid gets: prj.adf of an ESRI grid, ESRI WKT of
// other rasters; empty when unknown.
std::string grid_projection(const GridRef& g, const Raster& r);

// Whether an ESRI grid's folder holds tile files besides w001001.adf (a grid larger
// than one tile file keeps its further tiles in w<row><col>.adf files GDAL reads).
bool has_more_tile_files(const std::string& folder);

int describe_grid(const char* path, double* cellsize, int* size, double* box, double* stats, int* celltype,
                  int* nclass, int* reclen);
int copy_grid(const char* from, const char* to);
int rename_grid(const char* from, const char* to);
int delete_grid(const char* path);

// Undoes a grid write that failed into `folder`: removes the files the writer leaves
// there, and the folder itself when `made` (created for the write).
void remove_written_grid(const std::string& folder, bool made);

// Puts the grid written into s.fresh (begin_swap) in place of the one in `folder`,
// the files of the old folder that are no grid's carried over, so that a kill at any
// moment leaves one of the two grids at its name (see swap.h). On failure the old
// folder stays as it was and s.fresh is gone.
bool swap_in(const std::string& folder, const FolderSwap& s);

}  // namespace gridio
