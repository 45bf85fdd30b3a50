// Room on disk for a grid about to be written: a request whose grid cannot fit into
// the free space of the disk that holds it is refused before any byte is written. The
// measure is the least the grid can take, so no write that would fit is refused; one
// that passes and then runs out of room fails cleanly in the grid IO library (the old
// grid stays, nothing partial is left). Absurd sizes are the library's to refuse (a
// grid whose tile index alone would pass its limit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace grd_svr {

class IGSvrLog;

// The least a grid of rows x cols cells (row-major, the grid IO library's missing
// value `missing`, NaN missing too) takes on disk as the grid IO library writes it, in
// tiles of 256 x 16 cells: its small files, an index entry for every tile up to the
// last one holding a valid cell, and for each such tile its smallest encoding (a float
// tile holds its cells raw, 4 bytes each; an integer tile at least 4 bytes). Null
// cells: a grid without a valid cell (a new, empty grid). Cost: one pass over the cells.
std::uint64_t GridBytesAtLeast(int rows, int cols, const int* cells, int missing);
std::uint64_t GridBytesAtLeast(int rows, int cols, const float* cells, float missing);

// Whether `bytes` fit into the free space of the disk holding `path` (a grid path:
// its parent folder is asked). When the free space cannot be told, the write goes
// ahead. A refusal is logged with the path and both figures.
bool GridFitsOnDisk(const std::string& path, std::uint64_t bytes, IGSvrLog* log);

namespace disk_space_testing {
// Makes GridFitsOnDisk see `bytes` free on every disk (nullopt: the real figure).
void SetFreeBytes(std::optional<std::uint64_t> bytes);
}  // namespace disk_space_testing

}  // namespace grd_svr
