// Tile codec of ESRI binary grids (see esri_tiles.h for the types written and read).
#include "gridio/esri_tiles.h"

#include <cmath>
#include <cstring>

namespace gridio {
namespace esri {

namespace {

// Bytes of the smallest signed big-endian field holding v (0 for v == 0).
int min_size(std::int32_t v) {
    // The field is signed, so 127 fits one byte but 128 needs two: a lone 0x80 would be read back
    // as -128.
    if (v == 0) return 0;
    if (v >= -128 && v <= 127) return 1;
    if (v >= -32768 && v <= 32767) return 2;
    if (v >= -8388608 && v <= 8388607) return 3;
    return 4;
}

// Starts a tile in `out`: room for the size field, then the type, minimum size and
// minimum. Returns the offset of the size field.
std::size_t begin_int_tile(std::vector<std::uint8_t>& out, std::uint8_t type, std::int32_t minimum) {
    // The start is kept as an offset, not a pointer, because later growth of the vector may move
    // its bytes. The size field stays zero until end_tile fills it.
    const std::size_t at = out.size();
    const int m = min_size(minimum);
    out.push_back(0);
    out.push_back(0);
    out.push_back(type);
    out.push_back(static_cast<std::uint8_t>(m));
    // Writes the high byte first, after a cast to unsigned so that the shift is well defined. -300
    // takes two bytes, FE D4.
    for (int i = m - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(minimum) >> (8 * i)));
    return at;
}

// Pads the tile to whole 16-bit words and fills in its size field (in words, not
// counting the field itself).
void end_tile(std::vector<std::uint8_t>& out, std::size_t at) {
    // Lengths are measured from the tile's own start, so tiles can be appended one after another.
    // A constant tile of value 5 takes 5 bytes, is padded to 6 and gets the size 2.
    if ((out.size() - at) % 2) out.push_back(0);
    const std::size_t words = (out.size() - at - 2) / 2;
    // The field has 16 bits, so a body must not exceed 65535 words. A tile of 4096 cells at four
    // bytes each, with its type and minimum size bytes, takes 8193.
    out[at] = static_cast<std::uint8_t>(words >> 8);
    out[at + 1] = static_cast<std::uint8_t>(words);
}

// Alternates runs of missing cells, written as one marker of 256 - run, with runs of present
// cells, written as a count and one offset byte each. With minimum 7, two missing cells followed
// by 7 and 9 become FE 02 00 02. Runs stop at 127, so the marker 128, which the decoder refuses,
// is not produced. Present cells must lie within 255 of the minimum.
void encode_d7(const std::int32_t* c, int n, std::int32_t minimum, std::vector<std::uint8_t>& out) {
    int i = 0;
    while (i < n) {
        if (c[i] == kNodataInt) {
            int run = 1;
            while (i + run < n && run < 127 && c[i + run] == kNodataInt) ++run;
            out.push_back(static_cast<std::uint8_t>(256 - run));
            i += run;
        } else {
            int run = 1;
            while (i + run < n && run < 127 && c[i + run] != kNodataInt) ++run;
            out.push_back(static_cast<std::uint8_t>(run));
            for (int k = 0; k < run; ++k) out.push_back(static_cast<std::uint8_t>(c[i + k] - minimum));
            i += run;
        }
    }
}

// Sign-extends a big-endian field of m bytes.
std::int32_t read_min(const std::uint8_t* p, int m) {
    if (m == 0) return 0;
    // Starting from all ones carries a negative sign into the bytes the field leaves out: FE D4
    // becomes FFFFFED4, which is -300.
    std::uint32_t v = (p[0] & 0x80) ? 0xFFFFFFFFu : 0u;
    for (int i = 0; i < m; ++i) v = (v << 8) | p[i];
    return static_cast<std::int32_t>(v);
}

// value + minimum in the two's complement arithmetic of 32-bit cells.
inline std::int32_t add_min(std::uint32_t v, std::int32_t minimum) {
    // The sum is made unsigned because it may wrap, and signed overflow would be undefined.
    return static_cast<std::int32_t>(v + static_cast<std::uint32_t>(minimum));
}

}  // namespace

// Scans for the range and for missing cells, then takes the first form that can hold them. A tile
// with no present cell returns false and leaves out unchanged; such a tile needs an index entry of
// size 0, which TileSource::read answers as missing.
bool encode_int_tile(const std::int32_t* c, int n, std::vector<std::uint8_t>& out) {
    bool missing = false, any = false;
    std::int32_t lo = 0, hi = 0;
    for (int i = 0; i < n; ++i) {
        const std::int32_t v = c[i];
        // Missing cells stay out of lo and hi; counting their marker value would stretch the range
        // and rule out the short forms.
        if (v == kNodataInt) {
            missing = true;
            continue;
        }
        if (!any) {
            lo = hi = v;
            any = true;
        } else {
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    }
    if (!any) return false;
    // Computed in 64 bits, since the distance between two 32-bit values can exceed what an int
    // holds.
    const std::int64_t range = static_cast<std::int64_t>(hi) - lo;
    if (!missing && range == 0) {
        // A constant tile has no cell bytes at all: the minimum is the value of each cell.
        end_tile(out, begin_int_tile(out, 0x00, lo));
    } else if (!missing && range < 256) {
        const std::size_t at = begin_int_tile(out, 0x08, lo);
        const std::size_t base = out.size();
        out.resize(base + n);
        for (int i = 0; i < n; ++i) out[base + i] = static_cast<std::uint8_t>(c[i] - lo);
        end_tile(out, at);
    } else if (!missing && range < 65536) {
        const std::size_t at = begin_int_tile(out, 0x10, lo);
        const std::size_t base = out.size();
        out.resize(base + 2 * static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            // With a minimum of 1000, a cell of 1300 is stored as the difference 300, bytes 01 2C.
            const std::uint32_t d = static_cast<std::uint32_t>(c[i]) - static_cast<std::uint32_t>(lo);
            out[base + 2 * i] = static_cast<std::uint8_t>(d >> 8);
            out[base + 2 * i + 1] = static_cast<std::uint8_t>(d);
        }
        end_tile(out, at);
    } else if (missing && range < 256) {
        // Of the forms written here, only this one pairs offsets from a minimum with a separate
        // mark for missing cells, so missing cells in a range of 256 or more go to the full-width
        // form below.
        const std::size_t at = begin_int_tile(out, 0xD7, lo);
        encode_d7(c, n, lo, out);
        end_tile(out, at);
    } else {
        // The minimum is zero, so cells are stored whole and a missing cell keeps kNodataInt as
        // its value; the decoder adds zero and gets it back.
        const std::size_t at = begin_int_tile(out, 0x20, 0);
        const std::size_t base = out.size();
        out.resize(base + 4 * static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) put_be32(&out[base + 4 * i], static_cast<std::uint32_t>(c[i]));
        end_tile(out, at);
    }
    return true;
}

// Float tiles carry no type or minimum, just the size field and four bytes per cell. False, with
// out unchanged, when each cell is missing or NaN.
bool encode_float_tile(const float* c, int n, std::vector<std::uint8_t>& out) {
    bool any = false;
    // A NaN differs from itself, so the second test leaves NaN out of the cells that count as
    // present.
    for (int i = 0; i < n && !any; ++i) any = c[i] != kNodataFloat && c[i] == c[i];
    if (!any) return false;
    const std::size_t at = out.size();
    out.resize(at + 2 + 4 * static_cast<std::size_t>(n));
    // Taken after the resize, which may move the buffer; the vector must not grow again while p is
    // in use.
    std::uint8_t* p = out.data() + at + 2;
    std::uint32_t nodata;
    std::memcpy(&nodata, &kNodataFloat, 4);
    for (int i = 0; i < n; ++i) {
        std::uint32_t b;
        std::memcpy(&b, &c[i], 4);
        // NaN is written as the missing value, so it reads back as a missing cell. The byte swap
        // then assumes a little-endian host.
        b = c[i] != c[i] ? nodata : b;
        b = __builtin_bswap32(b);
        std::memcpy(p + 4 * static_cast<std::size_t>(i), &b, 4);
    }
    end_tile(out, at);
    return true;
}

TileStatus decode_float_tile(const std::uint8_t* body, std::size_t len, float* out, int n) {
    // The sign of n is tested before the cast, which would turn a negative count into a huge one.
    // Bytes beyond the cells are ignored.
    if (n < 0 || len < 4 * static_cast<std::size_t>(n)) return TileStatus::Corrupt;
    for (int i = 0; i < n; ++i) {
        std::uint32_t b;
        std::memcpy(&b, body + 4 * static_cast<std::size_t>(i), 4);
        b = __builtin_bswap32(b);
        std::memcpy(&out[i], &b, 4);
    }
    return TileStatus::Ok;
}

// The body starts after the size field. Each form checks its input before reading it and its
// output against n, but a Corrupt result may come after some cells were already written.
TileStatus decode_int_tile(const std::uint8_t* body, std::size_t len, std::int32_t* out, int n) {
    if (n < 0 || len < 2) return TileStatus::Corrupt;
    const std::uint8_t type = body[0];
    const int m = body[1];
    // Must precede read_min and the computation of p, since both rely on the m minimum bytes being
    // there.
    if (m > 4 || len < 2 + static_cast<std::size_t>(m)) return TileStatus::Corrupt;
    const std::int32_t minimum = read_min(body + 2, m);
    const std::uint8_t* p = body + 2 + m;
    const std::uint8_t* const end = body + len;
    const std::size_t avail = static_cast<std::size_t>(end - p);
    const std::size_t cells = static_cast<std::size_t>(n);
    switch (type) {
        case 0x00:
            for (int i = 0; i < n; ++i) out[i] = minimum;
            return TileStatus::Ok;
        case 0x08:
            // Tests for too few bytes, not for an exact count, because end_tile may have added a
            // padding byte.
            if (avail < cells) return TileStatus::Corrupt;
            for (int i = 0; i < n; ++i) out[i] = add_min(p[i], minimum);
            return TileStatus::Ok;
        case 0x10:
            if (avail < 2 * cells) return TileStatus::Corrupt;
            for (int i = 0; i < n; ++i) out[i] = add_min((static_cast<std::uint32_t>(p[2 * i]) << 8) | p[2 * i + 1], minimum);
            return TileStatus::Ok;
        case 0x20:
            if (avail < 4 * cells) return TileStatus::Corrupt;
            for (int i = 0; i < n; ++i) out[i] = add_min(get_be32(p + 4 * static_cast<std::size_t>(i)), minimum);
            return TileStatus::Ok;
        case 0xF8:
        case 0xFC:
        case 0xE0: {
            // Pairs of a count and a value, the value taking four bytes for 0xE0 and one for the
            // other two. With minimum 10, the pair 03 05 gives three cells of 15.
            const std::size_t vsize = type == 0xE0 ? 4 : 1;
            int i = 0;
            while (i < n) {
                if (static_cast<std::size_t>(end - p) < 1 + vsize) return TileStatus::Corrupt;
                const int count = p[0];
                const std::uint32_t v = vsize == 4 ? get_be32(p + 1) : p[1];
                p += 1 + vsize;
                // A run reaching past the tile is cut at n. A count of zero writes nothing, but p
                // has moved on, so the loop still ends.
                for (int k = 0; k < count && i < n; ++k) out[i++] = add_min(v, minimum);
            }
            return TileStatus::Ok;
        }
        case 0xD7: {
            int i = 0;
            while (i < n) {
                if (p >= end) return TileStatus::Corrupt;
                const int marker = *p++;
                if (marker < 128) {
                    // The whole literal run must be present, even if fewer cells are still wanted,
                    // so that p never passes end.
                    if (end - p < marker) return TileStatus::Corrupt;
                    for (int k = 0; k < marker && i < n; ++k) out[i++] = add_min(p[k], minimum);
                    p += marker;
                } else if (marker == 128) {
                    return TileStatus::Corrupt;  // GDAL refuses it too
                } else {
                    // Marker 253 stands for three missing cells. The minimum is not added, as that
                    // would change the missing value.
                    for (int k = 0; k < 256 - marker && i < n; ++k) out[i++] = kNodataInt;
                }
            }
            return TileStatus::Ok;
        }
        default:
            // An unknown type is reported apart from damage: the tile may be sound but in a form
            // not decoded here.
            return TileStatus::Unsupported;
    }
}

}  // namespace esri
}  // namespace gridio
