// The ESRI binary grid writer (see esri_writer.h).
#include "gridio/esri_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <cmath>
#include <cstring>
#include <vector>

#include "gridio/durable.h"
#include "gridio/esri_files.h"
#include "gridio/esri_tiles.h"
#include "gridio/stats.h"
#include "gridio/workers.h"

namespace gridio {
namespace esri {

namespace {

constexpr int kTileCells = kTileCols * kTileRows;
// Float cells are kept as their 32-bit patterns; this type reads them as floats in place.
typedef float __attribute__((may_alias)) AliasFloat;

std::uint32_t missing_bits(int cellType) {
    if (cellType == 1) return static_cast<std::uint32_t>(kNodataInt);
    std::uint32_t b;
    std::memcpy(&b, &kNodataFloat, 4);
    return b;
}

void put_be_double(std::uint8_t* p, double d) {
    std::uint64_t v;
    std::memcpy(&v, &d, 8);
    put_be32(p, static_cast<std::uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<std::uint32_t>(v));
}

// Sequential writes to one file, every failure kept (a full disk, a file size limit).
class FileOut {
public:
    // A new file, or (append) the end of an existing one.
    explicit FileOut(const std::string& path, bool append = false)
        : fd_(::open(path.c_str(), append ? O_RDWR | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)),
          ok_(fd_ >= 0) {
        if (ok_ && append) {
            const off_t end = ::lseek(fd_, 0, SEEK_END);
            ok_ = end >= 0 && end % 2 == 0;
            start_ = ok_ ? static_cast<std::uint64_t>(end) : 0;
        }
    }
    ~FileOut() {
        if (fd_ >= 0) ::close(fd_);
    }
    void write(const std::uint8_t* p, std::size_t n) {
        while (ok_ && n > 0) {
            durable::crash_point("write");
            const ssize_t w = ::write(fd_, p, n);
            if (w <= 0) {
                ok_ = false;
                break;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
            bytes_ += static_cast<std::uint64_t>(w);
        }
    }
    void write_at(const std::uint8_t* p, std::size_t n, std::uint64_t at) {
        if (ok_ && !durable::pwrite_all(fd_, p, n, at)) ok_ = false;
    }
    // Every byte written reaches the disk before the file counts as written.
    bool sync() {
        if (ok_ && !durable::sync_fd(fd_)) ok_ = false;
        return ok_;
    }
    bool close() {
        if (fd_ >= 0 && ::close(fd_) != 0) ok_ = false;
        fd_ = -1;
        return ok_;
    }
    std::uint64_t start() const { return start_; }  // the file's length when opened to append
    // Writes the buffers in order with as few calls as the system allows.
    void write_all(const std::vector<const std::vector<std::uint8_t>*>& bufs) {
        std::vector<iovec> iov;
        for (const auto* b : bufs)
            if (!b->empty()) iov.push_back({const_cast<std::uint8_t*>(b->data()), b->size()});
        std::size_t at = 0;
        while (ok_ && at < iov.size()) {
            durable::crash_point("write");
            const int n = static_cast<int>(std::min<std::size_t>(iov.size() - at, 512));
            ssize_t w = ::writev(fd_, &iov[at], n);
            if (w <= 0) {
                ok_ = false;
                break;
            }
            bytes_ += static_cast<std::uint64_t>(w);
            while (w > 0 && at < iov.size()) {  // a partial write: resume inside a buffer
                if (static_cast<std::size_t>(w) >= iov[at].iov_len) {
                    w -= static_cast<ssize_t>(iov[at].iov_len);
                    ++at;
                } else {
                    iov[at].iov_base = static_cast<std::uint8_t*>(iov[at].iov_base) + w;
                    iov[at].iov_len -= static_cast<std::size_t>(w);
                    w = 0;
                }
            }
        }
    }
    std::uint64_t bytes() const { return bytes_; }
    bool good() const { return ok_; }

private:
    int fd_;
    bool ok_;
    std::uint64_t bytes_ = 0;
    std::uint64_t start_ = 0;
};

void file_header(std::uint8_t* h, std::uint64_t bytes) {
    std::memset(h, 0, 100);
    const std::uint8_t magic[8] = {0x00, 0x00, 0x27, 0x0A, 0xFF, 0xFF, 0xFC, 0x08};
    std::memcpy(h, magic, 8);
    put_be32(h + 24, static_cast<std::uint32_t>(bytes / 2));
}

bool write_small(const std::string& path, const std::uint8_t* p, std::size_t n) {
    return durable::replace_file(path, p, n);
}

bool write_doubles(const std::string& path, const double* v, int n) {
    std::vector<std::uint8_t> b(8 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) put_be_double(&b[8 * i], v[i]);
    return write_small(path, b.data(), b.size());
}

std::vector<std::uint8_t> header_bytes(const Geometry& g) {
    std::vector<std::uint8_t> h(308, 0);
    std::memcpy(h.data(), "GRID1.2", 8);
    put_be32(&h[12], 0x20);
    put_be32(&h[16], static_cast<std::uint32_t>(g.cellType));
    put_be32(&h[20], g.cellType == 1 ? 0 : 1);  // integer tiles carry a tile type
    put_be32(&h[28], 0x3F800000);
    const double tpr = static_cast<double>(g.tilesPerRow()), tpc = static_cast<double>(g.tilesPerCol());
    put_be_double(&h[256], g.cellSize);
    put_be_double(&h[264], g.cellSize);
    put_be_double(&h[272], g.llx - tpr * kTileCols * g.cellSize / 2);
    put_be_double(&h[280], g.lly + g.rows * g.cellSize - 3 * tpc * kTileRows * g.cellSize / 2);
    put_be32(&h[288], static_cast<std::uint32_t>(g.tilesPerRow()));
    put_be32(&h[292], static_cast<std::uint32_t>(g.tilesPerCol()));
    put_be32(&h[296], kTileCols);
    put_be32(&h[300], 1);
    put_be32(&h[304], kTileRows);
    return h;
}

}  // namespace

std::int64_t Geometry::tilesPerRow() const { return (static_cast<std::int64_t>(cols) + kTileCols - 1) / kTileCols; }
std::int64_t Geometry::tilesPerCol() const { return (static_cast<std::int64_t>(rows) + kTileRows - 1) / kTileRows; }
std::uint64_t Geometry::indexBytes() const {
    return 100 + 8 * static_cast<std::uint64_t>(tilesPerRow()) * static_cast<std::uint64_t>(tilesPerCol());
}

TileStore::TileStore(const Geometry& g, TileLoader loader)
    : g_(g), loader_(std::move(loader)), missing_(missing_bits(g.cellType)) {}

TileStore::Tile* TileStore::tile(std::int64_t t, bool& ok) {
    ok = true;
    auto it = tiles_.find(t);
    if (it != tiles_.end()) return &it->second;
    Tile fresh;
    fresh.cells.reset(new std::uint32_t[kTileCells]);  // rows are filled when first used
    if (loader_) {
        if (!load(t, fresh.cells.get())) {
            ok = false;
            return nullptr;
        }
        fresh.rowsSet = kAllRows;
    }
    return &tiles_.emplace(t, std::move(fresh)).first->second;
}

void TileStore::fill_unset_rows(Tile& tile) const {
    for (int i = 0; i < kTileRows; ++i)
        if (!(tile.rowsSet >> i & 1))
            std::fill(tile.cells.get() + i * kTileCols, tile.cells.get() + (i + 1) * kTileCols, missing_);
    tile.rowsSet = kAllRows;
}

bool TileStore::load(std::int64_t t, std::uint32_t* cells) {
    if (!loader_(t, reinterpret_cast<std::int32_t*>(cells))) return false;
    // Cells past the grid's edge are missing whatever the source held there.
    const std::int64_t tpr = g_.tilesPerRow();
    const std::int64_t r0 = (t / tpr) * kTileRows, c0 = (t % tpr) * kTileCols;
    const std::int64_t nr = std::min<std::int64_t>(kTileRows, g_.rows - r0);
    const std::int64_t nc = std::min<std::int64_t>(kTileCols, g_.cols - c0);
    for (std::int64_t i = 0; i < kTileRows; ++i)
        for (std::int64_t j = i < nr ? nc : 0; j < kTileCols; ++j) cells[i * kTileCols + j] = missing_;
    return true;
}

void TileStore::mark_clean() {
    dirty_ = false;
    for (auto& kv : tiles_) kv.second.changed = false;
}

bool TileStore::may_hold(std::int64_t t) {
    if (!loader_ || !candidates_) return true;
    if (!mayHold_) {
        std::vector<std::int64_t> list;
        candidates_(list);
        mayHold_ = std::make_unique<std::unordered_set<std::int64_t>>(list.begin(), list.end());
    }
    return mayHold_->count(t) != 0;
}

bool TileStore::read(int r, int c0, int n, void* out) {
    std::uint8_t* o = static_cast<std::uint8_t*>(out);
    const std::int64_t ty = r / kTileRows, row = r % kTileRows;
    if (ty < streamed_ && !unstream()) return false;
    for (int c = c0; c < c0 + n;) {
        const std::int64_t tx = c / kTileCols;
        const int in = c % kTileCols, k = std::min(kTileCols - in, c0 + n - c);
        const std::int64_t t = ty * g_.tilesPerRow() + tx;
        auto it = tiles_.find(t);
        const Tile* p = it != tiles_.end() ? &it->second : nullptr;
        if (!p && loader_ && may_hold(t)) {
            bool ok;
            p = tile(t, ok);
            if (!ok) return false;
        }
        if (p && (p->rowsSet >> row & 1))
            std::memcpy(o, p->cells.get() + row * kTileCols + in, 4 * static_cast<std::size_t>(k));
        else
            std::fill(reinterpret_cast<std::uint32_t*>(o), reinterpret_cast<std::uint32_t*>(o) + k, missing_);
        o += 4 * static_cast<std::size_t>(k);
        c += k;
    }
    return true;
}

// Whether the k cells at s are all missing (NaN counts as missing in a float grid).
bool TileStore::all_missing(const std::uint8_t* s, int k) const {
    for (int i = 0; i < k; ++i) {
        std::uint32_t u;
        std::memcpy(&u, s + 4 * static_cast<std::size_t>(i), 4);
        if (u == missing_) continue;
        if (g_.cellType == 2 && (u & 0x7FFFFFFFu) > 0x7F800000u) continue;
        return false;
    }
    return true;
}

bool TileStore::write(int r, int c0, int n, const void* in) {
    const std::uint8_t* s = static_cast<const std::uint8_t*>(in);
    const std::int64_t ty = r / kTileRows, row = r % kTileRows;
    if (ty < streamed_ && !unstream()) return false;
    for (int c = c0; c < c0 + n;) {
        const std::int64_t tx = c / kTileCols;
        const int at = c % kTileCols, k = std::min(kTileCols - at, c0 + n - c);
        const std::int64_t t = ty * g_.tilesPerRow() + tx;
        if (loader_ && tiles_.find(t) == tiles_.end() && !may_hold(t) && all_missing(s, k)) {
            s += 4 * static_cast<std::size_t>(k);  // missing cells onto a tile without any
            c += k;
            continue;
        }
        bool ok;
        Tile* p = tile(t, ok);
        if (!ok) return false;
        std::uint32_t* d = p->cells.get() + row * kTileCols + at;
        if (!(p->rowsSet >> row & 1)) {
            if (k != kTileCols)
                std::fill(p->cells.get() + row * kTileCols, p->cells.get() + (row + 1) * kTileCols, missing_);
            p->rowsSet = static_cast<std::uint16_t>(p->rowsSet | 1u << row);
            p->changed = true;
        }
        // A tile counts as changed only when a cell does: rows written back whole with
        // one cell changed rewrite only the tile holding it.
        if (g_.cellType == 2) {  // NaN is missing in a float grid; one pass copies and checks
            const std::uint32_t miss = missing_;
            std::uint32_t diff = 0;
            for (int i = 0; i < k; ++i) {
                std::uint32_t u;
                std::memcpy(&u, s + 4 * static_cast<std::size_t>(i), 4);
                u = (u & 0x7FFFFFFFu) > 0x7F800000u ? miss : u;
                diff |= d[i] ^ u;
                d[i] = u;
            }
            p->changed = p->changed || diff != 0;
        } else {
            p->changed = p->changed || std::memcmp(d, s, 4 * static_cast<std::size_t>(k)) != 0;
            std::memcpy(d, s, 4 * static_cast<std::size_t>(k));
        }
        s += 4 * static_cast<std::size_t>(k);
        c += k;
    }
    dirty_ = true;
    // Whole rows count toward their band being complete.
    if (!streamFolder_.empty() && c0 == 0 && n == g_.cols) {
        if (bandRows_.empty()) bandRows_.assign(static_cast<std::size_t>(g_.tilesPerCol()), 0);
        bandRows_[static_cast<std::size_t>(ty)] |= static_cast<std::uint16_t>(1u << row);
        if (ty >= streamed_) return stream_bands();
    }
    return true;
}

// The tile file and index being written: the header and the shared empty tile first,
// then tiles in increasing order.
struct TileStore::Output {
    FileOut data;
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(100, 0), index = std::vector<std::uint8_t>(100, 0);
    std::uint64_t words = 50;  // words written to the tile file so far
    std::uint64_t emptyOff = 50, emptySize = 0;
    std::int64_t next = 0;  // the next tile whose entry is due
    Moments all;
    std::vector<TileRecord> recs;  // the tiles written, for tilestat.adf
    bool ok = true;
    bool append = false;  // tiles go past the end of the grid's live tile file
    Output(const std::string& path, bool toEnd) : data(path, toEnd), append(toEnd) {}
    void entry(std::uint64_t off, std::uint64_t size) {
        std::uint8_t e[8];
        put_be32(e, static_cast<std::uint32_t>(off));
        put_be32(e + 4, static_cast<std::uint32_t>(size));
        index.insert(index.end(), e, e + 8);
    }
    void flush() {
        data.write(out.data(), out.size());
        out.clear();
    }
};

// Bands handed to a background writer as they complete (see stream_into).
struct TileStore::Stream {
    std::string path;
    std::unique_ptr<Output> out;
    // Groups of bands being written, oldest first, each with its tiles (dropped from
    // memory once written). Each group's writer waits for the one before it.
    std::deque<std::pair<std::shared_future<void>, std::vector<std::int64_t>>> pending;
};

std::unique_ptr<TileStore::Output> TileStore::begin_output(const std::string& path) const {
    auto o = std::make_unique<Output>(path, appendFiles_);
    // The entry every empty tile shares: a size of zero for integers, a tile of missing
    // cells for floats.
    if (g_.cellType == 1) {
        o->out.push_back(0);
        o->out.push_back(0);
    } else {
        std::vector<float> m(kTileCells, kNodataFloat);
        m[0] = 0;  // encodable, then put back to missing
        encode_float_tile(m.data(), kTileCells, o->out);
        std::uint32_t nb;
        std::memcpy(&nb, &kNodataFloat, 4);
        put_be32(&o->out[102], nb);
        o->emptySize = (o->out.size() - 102) / 2;
    }
    o->words += o->emptySize + 1;
    if (o->append) {
        // The header and the shared empty tile are the live file's own (this store wrote
        // them): the tiles follow whatever the file holds now, no live byte is touched.
        if (o->data.start() < 2 * o->words) o->ok = false;
        o->words = o->data.start() / 2;
        o->out.clear();
    }
    return o;
}

TileStore::Encoded TileStore::encode(const std::uint32_t* const* cells, std::size_t n) const {
    Encoded e;
    e.bytes.resize(n);
    e.m.resize(n);
    e.valid.assign(n, 0);
    std::atomic<bool> failed{false};
    const bool isInt = g_.cellType == 1;
    parallel_for(n, 16, [&](std::size_t i) {
        try {
            if (isInt) {
                const std::int32_t* c = reinterpret_cast<const std::int32_t*>(cells[i]);
                e.m[i] = moments_of<std::int32_t>(c, kTileCells, kNodataInt);
                e.valid[i] = encode_int_tile(c, kTileCells, e.bytes[i]);
            } else {
                const float* f = reinterpret_cast<const AliasFloat*>(cells[i]);
                e.m[i] = moments_of<float>(f, kTileCells, kNodataFloat);
                e.valid[i] = encode_float_tile(f, kTileCells, e.bytes[i]);
            }
        } catch (...) {
            failed = true;
        }
    });
    e.ok = !failed;
    return e;
}

// Writes encoded tiles ids[0..n) (tile numbers increasing) in order, so the bytes do
// not depend on the thread count that encoded them.
void TileStore::commit(Output& o, const std::int64_t* ids, const Encoded& e) const {
    if (!e.ok) o.ok = false;
    if (!o.ok) return;
    o.flush();
    std::vector<const std::vector<std::uint8_t>*> bufs;
    for (std::size_t i = 0; i < e.bytes.size(); ++i) {
        if (!e.valid[i]) continue;
        o.all.merge(e.m[i]);
        const std::uint64_t size = (e.bytes[i].size() - 2) / 2;
        if (o.words + size + 1 > esri::kMaxOffsetWords) {
            o.ok = false;  // no reader finds a tile past the offsets it takes
            return;
        }
        for (; o.next < ids[i]; ++o.next) o.entry(o.emptyOff, o.emptySize);  // earlier tiles left are empty
        o.entry(o.words, size);
        TileRecord rec;
        rec.id = ids[i];
        rec.room = static_cast<std::uint32_t>(size);
        rec.m = e.m[i];
        o.recs.push_back(rec);
        bufs.push_back(&e.bytes[i]);
        o.words += size + 1;
        o.next = ids[i] + 1;
    }
    o.data.write_all(bufs);
}

void TileStore::emit(Output& o, const std::int64_t* ids, const std::uint32_t* const* cells, std::size_t n) const {
    commit(o, ids, encode(cells, n));
}

// Emits every tile held from tile `from` on, in order, in batches.
void TileStore::emit_held(Output& o, std::int64_t from) {
    std::vector<std::int64_t> keys;
    keys.reserve(tiles_.size());
    for (const auto& kv : tiles_)
        if (kv.first >= from) keys.push_back(kv.first);
    std::sort(keys.begin(), keys.end());
    constexpr std::size_t kBatch = 1024;
    std::vector<const std::uint32_t*> cells(kBatch);
    for (std::size_t k0 = 0; k0 < keys.size() && o.ok; k0 += kBatch) {
        const std::size_t n = std::min(kBatch, keys.size() - k0);
        for (std::size_t i = 0; i < n; ++i) {
            Tile& tile = tiles_[keys[k0 + i]];
            fill_unset_rows(tile);
            cells[i] = tile.cells.get();
        }
        emit(o, keys.data() + k0, cells.data(), n);
    }
}

// The grid's other files, written so that every state a reader can meet on the way is
// a whole grid. A new grid: the tile file and every small file synced, hdr.adf last
// (until it is there the folder holds no grid), tilestat.adf after it. A grid whose tile file took the tiles
// at its end: the tile file synced and its length field set, sta.adf widened to hold
// the old cells and the new (readers type the band from it), then the index replaced
// (the commit), then the exact sta.adf and tilestat.adf.
bool TileStore::end_output(Output& o, const std::string& folder, const std::string& prj) const {
    if (!o.ok) return false;
    if (o.next == 0) o.entry(o.emptyOff, o.emptySize);  // the index holds at least one entry
    o.flush();
    std::uint8_t h[100];
    file_header(h, o.words * 2);
    if (o.append) {
        if (!o.data.sync()) return false;
        o.data.write_at(h + 24, 4, 24);
        if (!o.data.sync()) return false;
    } else {
        o.data.write_at(h, 100, 0);
    }
    file_header(o.index.data(), o.index.size());
    TileStats ts;
    ts.cellType = g_.cellType;
    ts.emptyOff = static_cast<std::uint32_t>(o.emptyOff);
    ts.emptySize = static_cast<std::uint32_t>(o.emptySize);
    ts.recs = std::move(o.recs);
    if (o.append) return o.data.close() && commit_index(folder, o.index, o.all, ts);
    // No grid is in the folder until hdr.adf: the other files are written plainly, then
    // all synced together (one journal commit serves them all), then hdr.adf.
    std::vector<std::unique_ptr<FileOut>> files;
    auto plain = [&](const char* leaf, const std::uint8_t* p, std::size_t n) {
        files.push_back(std::make_unique<FileOut>(folder + "/" + leaf));
        files.back()->write(p, n);
        return files.back()->good();
    };
    double stats[4];
    o.all.store(stats);
    const double bounds[4] = {g_.llx, g_.lly, g_.llx + g_.cols * g_.cellSize, g_.lly + g_.rows * g_.cellSize};
    std::uint8_t sta[32], bnd[32];
    for (int i = 0; i < 4; ++i) {
        put_be_double(sta + 8 * i, stats[i]);
        put_be_double(bnd + 8 * i, bounds[i]);
    }
    if (!plain("w001001x.adf", o.index.data(), o.index.size()) || !plain("dblbnd.adf", bnd, 32) ||
        !plain("sta.adf", sta, 32))
        return false;
    if (!prj.empty() && !plain("prj.adf", reinterpret_cast<const std::uint8_t*>(prj.data()), prj.size())) return false;
    if (!o.data.sync() || !o.data.close()) return false;
    for (auto& f : files)
        if (!f->sync() || !f->close()) return false;
    durable::crash_point("commit");
    const std::vector<std::uint8_t> hdr = header_bytes(g_);
    if (!write_small(folder + "/hdr.adf", hdr.data(), hdr.size())) return false;
    return save_tile_stats(folder, ts);  // vouches for the files as they now are, hdr.adf included
}

bool write_sta(const std::string& folder, const Moments& m) {
    double stats[4];
    m.store(stats);
    return write_doubles(folder + "/sta.adf", stats, 4);
}

bool write_sta_covering(const std::string& folder, const double* old, const Moments& m) {
    double now[4];
    m.store(now);
    if (m.n == 0) return true;  // no new cell to make room for
    double wide[4] = {std::min(old[0], now[0]), std::max(old[1], now[1]), now[2], now[3]};
    if (wide[0] == old[0] && wide[1] == old[1]) return true;  // the band's type holds them already
    return write_doubles(folder + "/sta.adf", wide, 4);
}

bool TileStore::write_files(const std::string& folder, const std::string& prj) {
    if (!unstream()) return false;
    const std::int64_t tiles = g_.tilesPerRow() * g_.tilesPerCol();
    std::unique_ptr<Output> o = begin_output(folder + "/w001001.adf");
    if (!loader_) {
        emit_held(*o, 0);
        return end_output(*o, folder, prj);
    }
    // The tiles to visit: every tile, or those that may hold cells on disk and those
    // held.
    std::vector<std::int64_t> visit;
    if (candidates_) {
        candidates_(visit);
        for (const auto& kv : tiles_) visit.push_back(kv.first);
        std::sort(visit.begin(), visit.end());
        visit.erase(std::unique(visit.begin(), visit.end()), visit.end());
        visit.erase(std::remove_if(visit.begin(), visit.end(), [&](std::int64_t t) { return t < 0 || t >= tiles; }),
                    visit.end());
    }
    const std::int64_t count = candidates_ ? static_cast<std::int64_t>(visit.size()) : tiles;
    // Tiles not held are loaded in order (a loader reads files), a batch at a time.
    constexpr std::size_t kBatch = 1024;
    std::vector<const std::uint32_t*> cells(kBatch);
    std::vector<std::int64_t> ids(kBatch);
    std::vector<std::uint32_t> loaded(kBatch * kTileCells);
    for (std::int64_t t0 = 0; t0 < count && o->ok; t0 += kBatch) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kBatch, count - t0));
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t k = t0 + static_cast<std::int64_t>(i);
            const std::int64_t t = candidates_ ? visit[static_cast<std::size_t>(k)] : k;
            ids[i] = t;
            auto it = tiles_.find(t);
            if (it != tiles_.end()) {
                fill_unset_rows(it->second);
                cells[i] = it->second.cells.get();
            } else {
                std::uint32_t* p = loaded.data() + i * kTileCells;
                if (!load(t, p)) return false;
                cells[i] = p;
            }
        }
        emit(*o, ids.data(), cells.data(), n);
    }
    return end_output(*o, folder, prj);
}

void TileStore::stream_into(const std::string& folder) {
    if (!loader_) streamFolder_ = folder;
}

// Waits until at most `keep` groups are still being written, dropping the tiles of
// those done from memory.
bool TileStore::wait_stream(std::size_t keep) {
    if (!stream_) return true;
    bool ok = true;
    while (stream_->pending.size() > keep) {
        auto& front = stream_->pending.front();
        try {
            front.first.get();
        } catch (...) {
            ok = false;
        }
        for (std::int64_t t : front.second) tiles_.erase(t);
        stream_->pending.pop_front();
    }
    return ok && stream_->out->ok;
}

// Hands the next group of complete bands to the background writer. Bands go strictly in
// order, a group of up to 256 tiles at a time, so that the workers share its encoding
// while the caller goes on writing rows.
bool TileStore::stream_bands() {
    const std::int64_t tpc = g_.tilesPerCol(), tpr = g_.tilesPerRow();
    const std::int64_t group = std::max<std::int64_t>(1, std::min<std::int64_t>(16, 256 / std::max<std::int64_t>(tpr, 1)));
    auto complete = [&](std::int64_t band) {
        const int rowsIn = static_cast<int>(std::min<std::int64_t>(kTileRows, g_.rows - band * kTileRows));
        return bandRows_[static_cast<std::size_t>(band)] == static_cast<std::uint16_t>((1u << rowsIn) - 1);
    };
    for (;;) {
        std::int64_t ready = 0;
        while (streamed_ + ready < tpc && ready < group && complete(streamed_ + ready)) ++ready;
        if (ready == 0 || (ready < group && streamed_ + ready < tpc)) return true;
        if (!stream_) {
            stream_ = std::make_unique<Stream>();
            stream_->path = streamFolder_ + "/w001001.adf";
            stream_->out = begin_output(stream_->path);
            if (!stream_->out->data.good()) return false;
        }
        if (!wait_stream(1)) return false;  // one group may still be on its way
        std::vector<std::int64_t> ids;
        std::vector<const std::uint32_t*> cells;
        for (std::int64_t t = streamed_ * tpr; t < (streamed_ + ready) * tpr; ++t) {
            auto it = tiles_.find(t);
            if (it == tiles_.end()) continue;
            fill_unset_rows(it->second);
            ids.push_back(t);
            cells.push_back(it->second.cells.get());
        }
        Output* out = stream_->out.get();
        std::shared_future<void> before = stream_->pending.empty() ? std::shared_future<void>()
                                                                  : stream_->pending.back().first;
        // A group is encoded while the one before it is still being written.
        std::shared_future<void> job = std::async(std::launch::async, [this, out, before, ids, cells = std::move(cells)] {
            const Encoded e = encode(cells.data(), cells.size());
            if (before.valid()) before.wait();
            commit(*out, ids.data(), e);
        }).share();
        stream_->pending.emplace_back(std::move(job), std::move(ids));
        streamed_ += ready;
    }
}

// Brings the bands already written back into memory from the tile file (a write or a
// read went back to them) and stops streaming for good.
bool TileStore::unstream() {
    streamFolder_.clear();
    if (!stream_) return true;
    bool ok = wait_stream(0);
    std::unique_ptr<Stream> st = std::move(stream_);
    Output& o = *st->out;
    o.flush();
    ok = o.data.close() && ok;
    const int fd = ok ? ::open(st->path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    ok = fd >= 0;
    std::vector<std::uint8_t> buf;
    const std::size_t entries = (o.index.size() - 100) / 8;
    for (std::size_t t = 0; t < entries && ok; ++t) {
        const std::uint64_t off = get_be32(&o.index[100 + 8 * t]), size = get_be32(&o.index[104 + 8 * t]);
        if (off == o.emptyOff) continue;  // an empty tile
        buf.resize(static_cast<std::size_t>(size * 2 + 2));
        ok = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off * 2)) == static_cast<ssize_t>(buf.size());
        if (!ok) break;
        Tile tile;
        tile.cells.reset(new std::uint32_t[kTileCells]);
        tile.rowsSet = kAllRows;
        const TileStatus status =
            g_.cellType == 1
                ? decode_int_tile(buf.data() + 2, buf.size() - 2, reinterpret_cast<std::int32_t*>(tile.cells.get()),
                                  kTileCells)
                : decode_float_tile(buf.data() + 2, buf.size() - 2, reinterpret_cast<AliasFloat*>(tile.cells.get()),
                                    kTileCells);
        ok = status == TileStatus::Ok;
        if (ok) tiles_[static_cast<std::int64_t>(t)] = std::move(tile);
    }
    if (fd >= 0) ::close(fd);
    // Appended to a live grid, those tiles were never committed: no reader reaches past
    // the start, and the tiles go again, in order, when the grid is written.
    if (ok && o.append && ::truncate(st->path.c_str(), static_cast<off_t>(o.data.start())) != 0) ok = false;
    streamed_ = 0;
    return ok;
}

bool TileStore::finish(const std::string& folder, const std::string& prj) {
    if (!stream_) return write_files(folder, prj);
    const bool ok = wait_stream(0);
    std::unique_ptr<Stream> st = std::move(stream_);
    streamFolder_.clear();
    if (!ok) return false;
    emit_held(*st->out, streamed_ * g_.tilesPerRow());
    return end_output(*st->out, folder, prj);
}

TileStore::~TileStore() {
    if (stream_)
        for (auto& p : stream_->pending) p.first.wait();
}

}  // namespace esri
}  // namespace gridio
