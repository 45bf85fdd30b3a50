// The small files of an ESRI binary grid folder and its tiles on disk, read
// defensively: a header, bounds, statistics or index that is short, out of range or
// inconsistent with the tile file is refused, never trusted.
//
//   hdr.adf      308 bytes: cell type, compression flag, cell size, tile layout
//   dblbnd.adf   32 bytes: lower-left x, lower-left y, upper-right x, upper-right y
//   sta.adf      32 bytes: minimum, maximum, mean, sample standard deviation
//   w001001x.adf 100-byte header, then per tile: offset and size in 16-bit words
//   w001001.adf  100-byte header, then tiles, each a 16-bit size (words) and its body
//   prj.adf      projection text
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gridio/esri_tiles.h"

namespace gridio {
namespace esri {

constexpr int kTileCols = 256;
constexpr int kTileRows = 16;
constexpr std::uint64_t kMaxIndexBytes = 1ull << 30;
// The furthest a tile may start in the tile file, in 16-bit words. The index holds
// 32-bit offsets, and GDAL's AIG reader takes them as signed: a tile past 2^31 words
// (4 GiB) makes it refuse the grid ("Bad offset for block"), so no tile is written
// there and such a write fails instead of leaving a grid no reader opens.
constexpr std::uint64_t kMaxOffsetWords = 0x7FFFFFFFull;

struct Header {
    int cellType = 1;      // 1 integer, 2 float
    bool compressed = false;
    double cellSize = 0;
    int tilesPerRow = 0, tilesPerCol = 0;
    int tileCols = 0, tileRows = 0;
};

bool is_esri_folder(const std::string& folder);  // holds hdr.adf
bool read_header(const std::string& folder, Header& h);
bool read_doubles(const std::string& file, double* out, int n);  // n big-endian doubles
// Statistics of sta.adf when present and sound (finite, min <= mean <= max, sd >= 0).
bool read_stats(const std::string& folder, double* stats);
bool read_text(const std::string& file, std::string& text);
// The bytes of a regular file of at most `limit` bytes.
bool read_bytes(const std::string& file, std::vector<std::uint8_t>& out, std::size_t limit);

// The tiles of an existing grid, for reading cells back without GDAL.
class TileSource {
public:
    ~TileSource();
    // Opens hdr.adf, the index and the tile file; false when any is missing or the
    // index is malformed. A tile the index places outside the tile file reads as Corrupt.
    bool open(const std::string& folder);
    const Header& header() const { return hdr_; }
    std::int64_t tile_count() const { return static_cast<std::int64_t>(index_.size()); }
    // Tile t's cells (tileCols x tileRows, row by row) as 32-bit patterns of the cell
    // type; tiles past the index's end and empty ones hold missing cells.
    TileStatus read(std::int64_t t, std::int32_t* cells);
    // Whether tile t has bytes in the tile file (else it holds missing cells only).
    bool may_hold(std::int64_t t) const {
        return t >= 0 && t < tile_count() && (index_[static_cast<std::size_t>(t)] & 0xFFFFFFFFu) != 0;
    }

private:
    Header hdr_;
    std::vector<std::uint64_t> index_;  // offset << 32 | size, in words
    int fd_ = -1;
    std::uint64_t dataBytes_ = 0;
    std::vector<std::uint8_t> buf_;
    std::vector<float> floats_;
};

}  // namespace esri
}  // namespace gridio
