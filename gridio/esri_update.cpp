// In-place update of a grid of our own layout: the tiles whose cells changed, written
// into the files where they are (see esri_writer.h, update_in_place).
//
// Order of the writes: tilestat.adf goes first, so that an update cut short (a kill,
// a full disk) leaves a grid whose next update writes it whole; then the tiles that
// outgrow their slots (or had none), appended past the end of the tile file, where
// no reader looks yet, so that a full disk fails the update before any cell changed;
// then the tiles that fit their slots, written there; then the tile file's length, the
// index entries changed (the index grows when a tile past its end gets a valid cell),
// sta.adf and a new tilestat.adf. A tile left without a valid cell takes the entry
// every empty tile shares, and its slot is let go.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "gridio/esri_files.h"
#include "gridio/esri_tiles.h"
#include "gridio/esri_writer.h"

namespace gridio {
namespace esri {

namespace {

bool pwrite_all(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
        at += static_cast<std::uint64_t>(w);
    }
    return true;
}

class Fd {
public:
    explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool close() {
        const bool ok = fd_ >= 0 && ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }

private:
    int fd_;
};

// The largest tile the encoder writes, in words, not counting its size field.
constexpr std::uint64_t kMaxTileWords = (4 + 4 * static_cast<std::uint64_t>(kTileCols) * kTileRows) / 2;

}  // namespace

TileStore::Update TileStore::update_in_place(const std::string& folder, TileStats& ts) {
    std::vector<std::int64_t> ids;
    for (const auto& kv : tiles_)
        if (kv.second.changed) ids.push_back(kv.first);
    if (ids.empty()) return Update::Done;
    std::sort(ids.begin(), ids.end());
    if (ts.cellType != g_.cellType) return Update::Whole;

    std::vector<std::uint8_t> idx;
    if (!read_bytes(folder + "/w001001x.adf", idx, kMaxIndexBytes + 100) || idx.size() < 108 || idx.size() % 8 != 4)
        return Update::Whole;
    Fd data(folder + "/w001001.adf");
    struct stat st {};
    if (data.get() < 0 || ::fstat(data.get(), &st) != 0 || st.st_size < 100 || st.st_size % 2) return Update::Whole;
    const std::uint64_t oldWords = static_cast<std::uint64_t>(st.st_size) / 2;
    // Offsets are 32-bit counts of words: an update that might pass them is written whole.
    if (oldWords + ids.size() * (kMaxTileWords + 1) > 0xFFFFFFFFull) return Update::Whole;
    const std::uint64_t oldEntries = (idx.size() - 100) / 8;
    const std::uint64_t newEntries = std::max<std::uint64_t>(oldEntries, static_cast<std::uint64_t>(ids.back()) + 1);
    if (100 + 8 * newEntries > kMaxIndexBytes) return Update::Whole;

    if (!drop_tile_stats(folder)) return Update::Failed;
    auto entry_at = [&](std::int64_t t) { return &idx[100 + 8 * static_cast<std::size_t>(t)]; };
    std::int64_t firstEntry = ids.back();  // the first entry changed
    auto set_entry = [&](std::int64_t t, std::uint64_t off, std::uint64_t size) {
        if (static_cast<std::uint64_t>(t) >= (idx.size() - 100) / 8) {
            std::uint8_t e[8];
            put_be32(e, ts.emptyOff);
            put_be32(e + 4, ts.emptySize);
            firstEntry = std::min<std::int64_t>(firstEntry, static_cast<std::int64_t>((idx.size() - 100) / 8));
            while (static_cast<std::uint64_t>(t) >= (idx.size() - 100) / 8) idx.insert(idx.end(), e, e + 8);
        }
        put_be32(entry_at(t), static_cast<std::uint32_t>(off));
        put_be32(entry_at(t) + 4, static_cast<std::uint32_t>(size));
        firstEntry = std::min(firstEntry, t);
    };

    // Encodes the tiles of `list` a batch at a time, handing each to take(tile, encoded, i).
    auto each_encoded = [&](const std::vector<std::int64_t>& list, const auto& take) {
        constexpr std::size_t kBatch = 1024;
        std::vector<const std::uint32_t*> cells;
        for (std::size_t k0 = 0; k0 < list.size(); k0 += kBatch) {
            const std::size_t n = std::min(kBatch, list.size() - k0);
            cells.clear();
            for (std::size_t i = 0; i < n; ++i) {
                Tile& tile = tiles_[list[k0 + i]];
                fill_unset_rows(tile);
                cells.push_back(tile.cells.get());
            }
            const Encoded e = encode(cells.data(), n);
            if (!e.ok) return false;
            for (std::size_t i = 0; i < n; ++i)
                if (!take(list[k0 + i], e, i)) return false;
        }
        return true;
    };

    // First the tiles that go past the end of the file: a failure there (a full disk)
    // leaves every cell the index reaches as it was.
    std::vector<TileRecord> fresh;  // the changed tiles holding a valid cell
    std::vector<std::int64_t> emptied, inPlace;
    std::uint64_t words = oldWords, appendAt = oldWords;
    std::vector<std::uint8_t> appended;
    auto flush = [&] {
        const bool ok = appended.empty() || pwrite_all(data.get(), appended.data(), appended.size(), appendAt * 2);
        appendAt = words;
        appended.clear();
        return ok;
    };
    const bool placed = each_encoded(ids, [&](std::int64_t t, const Encoded& e, std::size_t i) {
        const auto old = std::lower_bound(ts.recs.begin(), ts.recs.end(), t,
                                          [](const TileRecord& r, std::int64_t id) { return r.id < id; });
        const bool had = old != ts.recs.end() && old->id == t;
        if (!e.valid[i]) {
            if (static_cast<std::uint64_t>(t) < oldEntries) set_entry(t, ts.emptyOff, ts.emptySize);
            if (had) emptied.push_back(t);
            return true;
        }
        const std::vector<std::uint8_t>& bytes = e.bytes[i];
        const std::uint64_t size = (bytes.size() - 2) / 2;
        TileRecord rec;
        rec.id = t;
        rec.m = e.m[i];
        if (had && old->room >= size) {
            rec.room = old->room;
            set_entry(t, get_be32(entry_at(t)), size);
            inPlace.push_back(t);
        } else {
            rec.room = static_cast<std::uint32_t>(size);
            set_entry(t, words, size);
            appended.insert(appended.end(), bytes.begin(), bytes.end());
            words += size + 1;
        }
        fresh.push_back(rec);
        return appended.size() < (16u << 20) || flush();
    });
    if (!placed || !flush()) return Update::Failed;
    // Then the tiles that fit their slots, encoded again (the same bytes) and written there.
    const bool rewritten = each_encoded(inPlace, [&](std::int64_t t, const Encoded& e, std::size_t i) {
        const std::uint32_t off = get_be32(entry_at(t)), size = get_be32(entry_at(t) + 4);
        return e.valid[i] && e.bytes[i].size() == 2 * (std::size_t{size} + 1) &&
               pwrite_all(data.get(), e.bytes[i].data(), e.bytes[i].size(), 2 * std::uint64_t{off});
    });
    if (!rewritten) return Update::Failed;
    if (words != oldWords) {
        std::uint8_t len[4];
        put_be32(len, static_cast<std::uint32_t>(words));
        if (!pwrite_all(data.get(), len, 4, 24)) return Update::Failed;
    }
    if (!data.close()) return Update::Failed;

    Fd index(folder + "/w001001x.adf");
    if (index.get() < 0) return Update::Failed;
    if (idx.size() != 100 + 8 * oldEntries) {
        put_be32(&idx[24], static_cast<std::uint32_t>(idx.size() / 2));
        if (!pwrite_all(index.get(), idx.data() + 24, 4, 24)) return Update::Failed;
    }
    const std::size_t from = 100 + 8 * static_cast<std::size_t>(firstEntry);
    if (from < idx.size() && !pwrite_all(index.get(), idx.data() + from, idx.size() - from, from))
        return Update::Failed;
    if (!index.close()) return Update::Failed;

    // The records: those untouched, the changed ones with valid cells, in tile order.
    std::vector<TileRecord> recs;
    recs.reserve(ts.recs.size() + fresh.size());
    std::size_t f = 0;
    for (const TileRecord& r : ts.recs) {
        while (f < fresh.size() && fresh[f].id < r.id) recs.push_back(fresh[f++]);
        if (f < fresh.size() && fresh[f].id == r.id) continue;  // replaced
        if (std::binary_search(emptied.begin(), emptied.end(), r.id)) continue;
        recs.push_back(r);
    }
    while (f < fresh.size()) recs.push_back(fresh[f++]);
    ts.recs = std::move(recs);
    if (!write_sta(folder, ts.total())) return Update::Failed;
    return save_tile_stats(folder, ts) ? Update::Done : Update::Failed;
}

}  // namespace esri
}  // namespace gridio
