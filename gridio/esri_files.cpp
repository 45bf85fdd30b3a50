// Reading the files of an ESRI binary grid folder (see esri_files.h).
#include "gridio/esri_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

namespace gridio {
namespace esri {

namespace {

// Reads a whole regular file into memory. Size and type are taken from the open descriptor, so
// they describe the very file being read, and the limit is checked before the buffer is allocated.
// An empty file succeeds with an empty buffer; after a false return the contents of out are not to
// be used.
bool read_file(const std::string& file, std::vector<std::uint8_t>& out, std::size_t limit) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit;
    if (ok) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (ok && got < out.size()) {
            // pread may deliver less than asked, hence the loop. Zero here means the file became
            // shorter after fstat, and that fails instead of leaving a tail of zeros.
            const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
            if (n <= 0) ok = false; else got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

// The first four bytes are the high half. For example 40 59 followed by six zero bytes gives
// 100.0. memcpy moves the bits without breaking aliasing or alignment rules.
double get_be_double(const std::uint8_t* p) {
    const std::uint64_t v = (static_cast<std::uint64_t>(get_be32(p)) << 32) | get_be32(p + 4);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

// Positional reads leave the descriptor's own offset alone, so tiles can be read in any order. An
// end of file before n bytes is a failure.
bool read_exact(int fd, std::uint8_t* p, std::size_t n, std::uint64_t at) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(at + got));
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

bool is_esri_folder(const std::string& folder) {
    struct stat st {};
    return ::stat((folder + "/hdr.adf").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool read_header(const std::string& folder, Header& h) {
    std::vector<std::uint8_t> b;
    // The last field used starts at byte 304 and ends at 308, so this one length test covers every
    // index below.
    if (!read_file(folder + "/hdr.adf", b, 4096) || b.size() < 308) return false;
    if (std::memcmp(b.data(), "GRID1.2", 7) != 0) return false;
    h.cellType = static_cast<int>(get_be32(&b[16]));
    // The stored flag is inverted: zero means compressed.
    h.compressed = get_be32(&b[20]) == 0;
    h.cellSize = get_be_double(&b[256]);
    h.tilesPerRow = static_cast<int>(get_be32(&b[288]));
    h.tilesPerCol = static_cast<int>(get_be32(&b[292]));
    h.tileCols = static_cast<int>(get_be32(&b[296]));
    h.tileRows = static_cast<int>(get_be32(&b[304]));
    // A stored count above 2^31 - 1 turns negative in the cast and fails the tests for > 0. The
    // cap of 1,048,576 cells per tile, computed in 64 bits, keeps TileSource::read's int count and
    // its buffers in range.
    return (h.cellType == 1 || h.cellType == 2) && std::isfinite(h.cellSize) && h.cellSize > 0 &&
           h.tilesPerRow > 0 && h.tilesPerCol > 0 && h.tileCols > 0 && h.tileRows > 0 &&
           static_cast<std::int64_t>(h.tileCols) * h.tileRows <= (1 << 20);
}

bool read_doubles(const std::string& file, double* out, int n) {
    std::vector<std::uint8_t> b;
    // Longer files are accepted up to the limit and the rest ignored; four doubles need at least
    // 32 bytes.
    if (!read_file(file, b, 4096) || b.size() < 8 * static_cast<std::size_t>(n)) return false;
    for (int i = 0; i < n; ++i) out[i] = get_be_double(&b[8 * i]);
    return true;
}

bool read_stats(const std::string& folder, double* s) {
    // Values go to a local array first, so s stays untouched unless all four pass.
    double v[4];
    if (!read_doubles(folder + "/sta.adf", v, 4)) return false;
    for (double x : v)
        if (!std::isfinite(x)) return false;
    if (!(v[0] <= v[1]) || !(v[2] >= v[0] && v[2] <= v[1]) || !(v[3] >= 0)) return false;
    for (int i = 0; i < 4; ++i) s[i] = v[i];
    return true;
}

bool read_text(const std::string& file, std::string& text) {
    std::vector<std::uint8_t> b;
    if (!read_file(file, b, 1 << 20)) return false;
    text.assign(b.begin(), b.end());
    return true;
}

bool read_bytes(const std::string& file, std::vector<std::uint8_t>& out, std::size_t limit) {
    return read_file(file, out, limit);
}

TileSource::~TileSource() {
    if (fd_ >= 0) ::close(fd_);
}

bool TileSource::open(const std::string& folder) {
    if (!read_header(folder, hdr_)) return false;
    std::vector<std::uint8_t> idx;
    // The 100-byte header leaves 4 when divided by 8, so a remainder of 4 means whole 8-byte
    // entries follow. Three tiles give 124 bytes, and 108 is the least, with one entry.
    if (!read_file(folder + "/w001001x.adf", idx, kMaxIndexBytes + 100) || idx.size() < 108 || idx.size() % 8 != 4)
        return false;
    fd_ = ::open((folder + "/w001001.adf").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // A failure here may leave fd_ open; the destructor closes it.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size < 100) return false;
    dataBytes_ = static_cast<std::uint64_t>(st.st_size);
    const std::size_t n = (idx.size() - 100) / 8;
    const std::uint64_t tiles = static_cast<std::uint64_t>(hdr_.tilesPerRow) * hdr_.tilesPerCol;
    // Fewer entries than the layout has tiles is allowed, and read() answers the rest as missing.
    // More entries contradict the header.
    if (n > tiles) return false;
    index_.resize(n);
    for (std::size_t t = 0; t < n; ++t) {
        const std::uint64_t off = get_be32(&idx[100 + 8 * t]), size = get_be32(&idx[104 + 8 * t]);
        index_[t] = off << 32 | size;
    }
    return true;
}

// The caller provides room for tileCols x tileRows cells. Calls share buf_ and floats_, so one
// object must not be read from two threads at once.
TileStatus TileSource::read(std::int64_t t, std::int32_t* cells) {
    const int count = hdr_.tileCols * hdr_.tileRows;
    // Float grids also answer through 32-bit integers, so their missing value is passed as its bit
    // pattern, not converted to a number.
    const std::int32_t missing = [&] {
        if (hdr_.cellType == 1) return kNodataInt;
        std::int32_t b;
        std::memcpy(&b, &kNodataFloat, 4);
        return b;
    }();
    if (t < 0 || t >= tile_count() || (index_[t] & 0xFFFFFFFFu) == 0) {
        for (int i = 0; i < count; ++i) cells[i] = missing;
        return TileStatus::Ok;
    }
    const std::uint64_t off = index_[t] >> 32, size = index_[t] & 0xFFFFFFFFu;
    // The tile, with its size field, must lie inside the tile file past its header.
    if (off < 50 || (off + size + 1) * 2 > dataBytes_) return TileStatus::Corrupt;
    // Offsets and sizes count 16-bit words, and the size leaves out its own field. Offset 50 with
    // size 3 covers bytes 100 to 107, so the file needs 108 bytes and the buffer 8. The range test
    // above also bounds this allocation by the file's size.
    buf_.resize(static_cast<std::size_t>(size * 2 + 2));
    if (!read_exact(fd_, buf_.data(), buf_.size(), off * 2)) return TileStatus::Corrupt;
    // The tile's own size field must agree with the index.
    if (((static_cast<std::uint64_t>(buf_[0]) << 8) | buf_[1]) != size) return TileStatus::Corrupt;
    if (hdr_.cellType == 2) {
        floats_.resize(static_cast<std::size_t>(count));
        const TileStatus s = decode_float_tile(buf_.data() + 2, buf_.size() - 2, floats_.data(), count);
        if (s == TileStatus::Ok) std::memcpy(cells, floats_.data(), 4 * static_cast<std::size_t>(count));
        return s;
    }
    // The compression flag matters for integer grids only; float tiles were handled before it is
    // looked at.
    if (!hdr_.compressed) return TileStatus::Unsupported;
    return decode_int_tile(buf_.data() + 2, buf_.size() - 2, cells, count);
}

}  // namespace esri
}  // namespace gridio
