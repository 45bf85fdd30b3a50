// Room on disk for a grid about to be written: a request whose grid would not fit
// into the free space of the disk that holds it is refused before any byte is
// written, so that no request can fill a disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace grd_svr {

class IGSvrLog;

// The most a new grid of rows x cols cells may take on disk: its small files, a
// tile index sized for tiles of one row (the smallest a writer may choose), and,
// when `with_cells`, every cell at 4 bytes with room for a size word per tile. An
// empty grid (GridCreate) costs its index alone.
std::uint64_t GridBytesEstimate(std::int64_t rows, std::int64_t cols, bool with_cells);

// Whether `bytes` fit into the free space of the disk holding `path` (a grid path:
// its parent folder is asked). When the free space cannot be told, the write goes
// ahead. A refusal is logged with the path and both figures.
bool GridFitsOnDisk(const std::string& path, std::uint64_t bytes, IGSvrLog* log);

namespace disk_space_testing {
// Makes GridFitsOnDisk see `bytes` free on every disk (nullopt: the real figure).
void SetFreeBytes(std::optional<std::uint64_t> bytes);
}  // namespace disk_space_testing

}  // namespace grd_svr
