// The per-tile statistics file of a grid of our own layout (see esri_tilestat.h).
//
//   0    8 bytes  magic "LVTSTAT1"
//   8    u32      cell type, u32 empty entry offset, u32 empty entry size, u32 zero
//   24   3 x u64  w001001.adf: size, modification time (ns), inode
//   48   3 x u64  w001001x.adf: the same
//   72   u64      hash of w001001x.adf
//   80   u64      hash of hdr.adf followed by dblbnd.adf
//   88   u64      record count k
//   96   k x 56   records: i64 tile, u32 room, u32 zero, doubles n, mean, m2, min, max
//   end  u64      hash of all the bytes before
#include "gridio/esri_tilestat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "gridio/durable.h"
#include "gridio/esri_files.h"

namespace gridio {
namespace esri {

const char* const kTileStatFile = "tilestat.adf";

namespace {

constexpr char kMagic[8] = {'L', 'V', 'T', 'S', 'T', 'A', 'T', '1'};
constexpr std::size_t kHead = 96, kRecord = 56;

// A 64-bit hash of bytes, eight at a time: only to tell files apart, not against
// an adversary.
std::uint64_t hash_bytes(const std::uint8_t* p, std::size_t n, std::uint64_t h = 0x9E3779B97F4A7C15ull) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    h ^= n;
    return h * 0xBF58476D1CE4E5B9ull ^ (h >> 31);
}

struct Stamp {
    std::uint64_t size = 0, mtime = 0, ino = 0;
    bool operator==(const Stamp& o) const { return size == o.size && mtime == o.mtime && ino == o.ino; }
};

bool stamp_of(const std::string& file, Stamp& s) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    s.ino = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

// What the side file vouches for: the grid's files as they are now.
struct GridState {
    Stamp tiles, index;
    std::vector<std::uint8_t> indexBytes;
    std::uint64_t indexHash = 0, headHash = 0;
};

bool state_of(const std::string& folder, GridState& g) {
    std::vector<std::uint8_t> hdr, bnd;
    if (!stamp_of(folder + "/w001001.adf", g.tiles) || !stamp_of(folder + "/w001001x.adf", g.index)) return false;
    if (!read_bytes(folder + "/w001001x.adf", g.indexBytes, kMaxIndexBytes + 100)) return false;
    if (!read_bytes(folder + "/hdr.adf", hdr, 4096) || !read_bytes(folder + "/dblbnd.adf", bnd, 4096)) return false;
    // Files that changed while they were read are not what the stamps describe.
    Stamp again;
    if (!stamp_of(folder + "/w001001x.adf", again) || !(again == g.index) || g.indexBytes.size() != g.index.size)
        return false;
    g.indexHash = hash_bytes(g.indexBytes.data(), g.indexBytes.size());
    g.headHash = hash_bytes(bnd.data(), bnd.size(), hash_bytes(hdr.data(), hdr.size()));
    return true;
}

template <typename T>
void put(std::vector<std::uint8_t>& b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}
template <typename T>
T get(const std::vector<std::uint8_t>& b, std::size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

void put_stamp(std::vector<std::uint8_t>& b, std::size_t at, const Stamp& s) {
    put(b, at, s.size);
    put(b, at + 8, s.mtime);
    put(b, at + 16, s.ino);
}
Stamp get_stamp(const std::vector<std::uint8_t>& b, std::size_t at) {
    Stamp s;
    s.size = get<std::uint64_t>(b, at);
    s.mtime = get<std::uint64_t>(b, at + 8);
    s.ino = get<std::uint64_t>(b, at + 16);
    return s;
}

// The records must describe the index: one for each entry holding a tile, each slot
// inside the tile file past the shared empty tile, no two slots overlapping.
bool records_fit(const TileStats& ts, const GridState& g) {
    const std::vector<std::uint8_t>& idx = g.indexBytes;
    if (idx.size() < 108 || idx.size() % 8 != 4) return false;
    const std::size_t entries = (idx.size() - 100) / 8;
    auto empty = [&](std::uint32_t off, std::uint32_t size) {
        return size == 0 || (off == ts.emptyOff && size == ts.emptySize);
    };
    std::size_t held = 0;
    for (std::size_t t = 0; t < entries; ++t)
        if (!empty(get_be32(&idx[100 + 8 * t]), get_be32(&idx[104 + 8 * t]))) ++held;
    if (held != ts.recs.size()) return false;
    const std::uint64_t firstFree = static_cast<std::uint64_t>(ts.emptyOff) + ts.emptySize + 1;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> slots;  // offset, room
    slots.reserve(ts.recs.size());
    std::int64_t last = -1;
    for (const TileRecord& r : ts.recs) {
        if (r.id <= last || static_cast<std::uint64_t>(r.id) >= entries || !(r.m.n > 0)) return false;
        last = r.id;
        const std::uint32_t off = get_be32(&idx[100 + 8 * r.id]), size = get_be32(&idx[104 + 8 * r.id]);
        if (empty(off, size) || size > r.room || off < firstFree) return false;
        if ((static_cast<std::uint64_t>(off) + r.room + 1) * 2 > g.tiles.size) return false;
        slots.emplace_back(off, r.room);
    }
    std::sort(slots.begin(), slots.end());
    for (std::size_t i = 1; i < slots.size(); ++i)
        if (slots[i - 1].first + slots[i - 1].second + 1 > slots[i].first) return false;
    return true;
}

}  // namespace

Moments TileStats::total() const {
    Moments all;
    for (const TileRecord& r : recs) all.merge(r.m);
    return all;
}

bool load_tile_stats(const std::string& folder, int cellType, TileStats& ts) {
    std::vector<std::uint8_t> b;
    // At most one record per index entry.
    Stamp index;
    if (!stamp_of(folder + "/w001001x.adf", index) || index.size < 108 || index.size > kMaxIndexBytes + 100) return false;
    const std::size_t limit = kHead + kRecord * static_cast<std::size_t>((index.size - 100) / 8) + 8;
    if (!read_bytes(folder + "/" + kTileStatFile, b, limit) || b.size() < kHead + 8) return false;
    if (std::memcmp(b.data(), kMagic, 8) != 0) return false;
    const std::uint64_t count = get<std::uint64_t>(b, 88);
    if (count > (b.size() - kHead) / kRecord || b.size() != kHead + kRecord * count + 8) return false;
    if (get<std::uint64_t>(b, b.size() - 8) != hash_bytes(b.data(), b.size() - 8)) return false;
    if (get<std::uint32_t>(b, 8) != static_cast<std::uint32_t>(cellType)) return false;
    GridState now;
    if (!state_of(folder, now)) return false;
    if (!(get_stamp(b, 24) == now.tiles) || !(get_stamp(b, 48) == now.index)) return false;
    if (get<std::uint64_t>(b, 72) != now.indexHash || get<std::uint64_t>(b, 80) != now.headHash) return false;
    TileStats out;
    out.cellType = cellType;
    out.emptyOff = get<std::uint32_t>(b, 12);
    out.emptySize = get<std::uint32_t>(b, 16);
    out.recs.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < out.recs.size(); ++i) {
        const std::size_t at = kHead + kRecord * i;
        TileRecord& r = out.recs[i];
        r.id = get<std::int64_t>(b, at);
        r.room = get<std::uint32_t>(b, at + 8);
        r.m.n = get<double>(b, at + 16);
        r.m.mean = get<double>(b, at + 24);
        r.m.m2 = get<double>(b, at + 32);
        r.m.min = get<double>(b, at + 40);
        r.m.max = get<double>(b, at + 48);
    }
    if (!records_fit(out, now)) return false;
    ts = std::move(out);
    return true;
}

bool save_tile_stats(const std::string& folder, const TileStats& ts) {
    GridState now;
    if (!state_of(folder, now)) return false;
    std::vector<std::uint8_t> b(kHead + kRecord * ts.recs.size() + 8, 0);
    std::memcpy(b.data(), kMagic, 8);
    put(b, 8, static_cast<std::uint32_t>(ts.cellType));
    put(b, 12, ts.emptyOff);
    put(b, 16, ts.emptySize);
    put_stamp(b, 24, now.tiles);
    put_stamp(b, 48, now.index);
    put(b, 72, now.indexHash);
    put(b, 80, now.headHash);
    put(b, 88, static_cast<std::uint64_t>(ts.recs.size()));
    for (std::size_t i = 0; i < ts.recs.size(); ++i) {
        const std::size_t at = kHead + kRecord * i;
        const TileRecord& r = ts.recs[i];
        put(b, at, r.id);
        put(b, at + 8, r.room);
        put(b, at + 16, r.m.n);
        put(b, at + 24, r.m.mean);
        put(b, at + 32, r.m.m2);
        put(b, at + 40, r.m.min);
        put(b, at + 48, r.m.max);
    }
    put(b, b.size() - 8, hash_bytes(b.data(), b.size() - 8));
    return durable::replace_file(folder + "/" + kTileStatFile, b.data(), b.size());
}

bool drop_tile_stats(const std::string& folder) {
    return ::unlink((folder + "/" + kTileStatFile).c_str()) == 0 || errno == ENOENT;
}

}  // namespace esri
}  // namespace gridio
