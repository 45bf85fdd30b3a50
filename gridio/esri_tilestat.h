// The per-tile statistics a grid of our own layout keeps beside its tiles, so that an
// update rewrites only the tiles it changed and still leaves sta.adf the true
// statistics of the whole grid, bit for bit those a fresh write of the same cells gives
// (the writer folds the moments of the tiles in tile order; so does an update).
//
// The file, "tilestat.adf" inside the grid folder, holds for every tile with a valid
// cell its moments and the size of its slot in w001001.adf. It is a cache: it supplies
// the moments of the tiles an update leaves alone, never which bytes an update writes
// or where (updates append). It also holds what the grid's files were when it was written:
// size, modification time and inode of w001001.adf and w001001x.adf, a hash of the
// index, hdr.adf and dblbnd.adf. A file that no longer matches the grid (the tiles
// changed behind its back, the grid was copied), is torn or malformed is refused, and
// the caller writes the whole grid again instead (which writes a fresh one).
//
// The file is ours alone (native byte order, never read by other tools); its .adf
// suffix makes it one of the grid's own files, so it goes with the grid when the grid
// is copied, renamed or deleted, and never outlives a rewrite.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gridio/stats.h"

namespace gridio {
namespace esri {

extern const char* const kTileStatFile;

struct TileRecord {
    std::int64_t id = 0;     // tile number in the index
    std::uint32_t room = 0;  // words of the tile's slot, not counting its size field
    Moments m;
};

struct TileStats {
    int cellType = 1;
    // The entry every empty tile shares (offset and size in words).
    std::uint32_t emptyOff = 0, emptySize = 0;
    std::vector<TileRecord> recs;  // tiles holding a valid cell, by increasing id
    Moments total() const;
};

// Reads the file of `folder` and checks it against the grid's files now; false when it
// is missing, torn, malformed or stale.
bool load_tile_stats(const std::string& folder, int cellType, TileStats& ts);
// Writes the file for the grid's files as they are now.
bool save_tile_stats(const std::string& folder, const TileStats& ts);
// Removes the file (an update in progress); false when it stays.
bool drop_tile_stats(const std::string& folder);

}  // namespace esri
}  // namespace gridio
