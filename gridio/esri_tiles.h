// The tile codec of ESRI binary grids: one tile of cells to and from the bytes that
// follow its 16-bit size field in w001001.adf. Every number on disk is big-endian.
//
// Integer tiles start with a tile type byte, a minimum size byte m (0..4) and m bytes of
// a signed minimum that every decoded value is added to. The encoder writes:
//   0x00  every cell valid and equal (the cells are the minimum)
//   0x08  every cell valid, values within 255 of the minimum (raw unsigned bytes)
//   0x10  every cell valid, values within 65535 of the minimum (raw unsigned 16 bits)
//   0xD7  missing cells present, valid values within 255 of the minimum: markers below
//         128 give that many literal bytes, 129 or more give 256 - marker missing cells
//         (GDAL refuses the marker 128)
//   0x20  anything else: raw signed 32 bits with no minimum (missing cells hold the
//         missing integer itself)
// and a tile without any valid cell is not written at all (the caller records it as
// an empty tile). The decoder reads those types plus the run-length types 0xF8/0xFC
// (count, byte) and 0xE0 (count, 32 bits); it answers Unsupported for the other types
// (bit-packed, 16-bit runs, fax-coded), which the caller reads another way.
//
// Float tiles are the cells as raw floats; missing cells hold the missing float, and a
// NaN is written as missing.
//
// The decoder never reads outside [body, body + len) and never writes more than
// `cells` values: a tile whose bytes end early, or whose minimum size is out of range,
// is Corrupt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gridio {
namespace esri {

constexpr std::int32_t kNodataInt = -2147483647;
constexpr float kNodataFloat = -3.4028234663852886e+38f;

enum class TileStatus { Ok, Corrupt, Unsupported };

// Appends the tile (its 16-bit size field first) to `out`; false, with nothing
// appended, when no cell of the tile is valid.
bool encode_int_tile(const std::int32_t* cells, int count, std::vector<std::uint8_t>& out);
bool encode_float_tile(const float* cells, int count, std::vector<std::uint8_t>& out);

TileStatus decode_int_tile(const std::uint8_t* body, std::size_t len, std::int32_t* out, int count);
TileStatus decode_float_tile(const std::uint8_t* body, std::size_t len, float* out, int count);

// Big-endian helpers shared by the format's files.
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t get_be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace esri
}  // namespace gridio
