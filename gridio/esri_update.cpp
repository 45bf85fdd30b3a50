// In-place update of a grid of our own layout: the tiles whose cells changed, added to
// the grid's files without touching a byte a reader may be using (see esri_writer.h,
// update_in_place).
//
// Every changed tile holding a valid cell is appended past the end of the tile file,
// whatever room its old slot had; no live byte of the tile file is ever overwritten
// but its length field. The steps, each synced before the next:
//   1. the tiles appended (a full disk fails here, before any file a reader uses
//      changed), the tile file synced, its length field set, synced again;
//   2. sta.adf widened, when its range does not hold the new cells, so that a reader
//      typing the band from it holds old and new cells alike;
//   3. the new index written beside and renamed over the old: the commit;
//   4. the exact sta.adf, then tilestat.adf, each replaced the same way.
// A kill before 3 leaves the old cells (the bytes appended are dead), after it the
// new ones; sta.adf always holds the cells the index reaches. A tile left without a
// valid cell takes the entry every empty tile shares.
//
// The bytes no index entry reaches (slots of replaced tiles, tiles appended by an
// update that was cut short) are dead; once they outweigh the live ones the update is
// answered Whole, so the caller rewrites the grid compactly beside and swaps it in.
//
// tilestat.adf (the caller loaded and checked it) supplies the moments of the tiles not
// changed and the shared empty entry only; which bytes are written, and where, follows
// from the cells and the tile file alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gridio/durable.h"
#include "gridio/esri_files.h"
#include "gridio/esri_tiles.h"
#include "gridio/esri_writer.h"

namespace gridio {
namespace esri {

namespace {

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
// Dead bytes are let grow to the live bytes' share, and at least this many words.
constexpr std::uint64_t kDeadFloorWords = 1u << 20;

// Words of the tile file the index reaches: every distinct slot once (empty entries
// share one), each with its size field.
std::uint64_t live_words(const std::vector<std::uint8_t>& idx) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> slots;
    slots.reserve((idx.size() - 100) / 8);
    for (std::size_t at = 100; at + 8 <= idx.size(); at += 8) {
        const std::uint32_t size = get_be32(&idx[at + 4]);
        if (size > 0) slots.emplace_back(get_be32(&idx[at]), size);
    }
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    std::uint64_t words = 0;
    for (const auto& s : slots) words += std::uint64_t{s.second} + 1;
    return words;
}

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
    // An update that might append past the furthest offset readers take is written whole.
    if (oldWords + ids.size() * (kMaxTileWords + 1) > kMaxOffsetWords) return Update::Whole;
    const std::uint64_t oldEntries = (idx.size() - 100) / 8;
    const std::uint64_t newEntries = std::max<std::uint64_t>(oldEntries, static_cast<std::uint64_t>(ids.back()) + 1);
    if (100 + 8 * newEntries > kMaxIndexBytes) return Update::Whole;
    // Compaction: the dead bytes have passed the live ones.
    const std::uint64_t live = live_words(idx) + 50;
    if (oldWords > live && oldWords - live > std::max(live, kDeadFloorWords)) return Update::Whole;

    auto entry_at = [&](std::int64_t t) { return &idx[100 + 8 * static_cast<std::size_t>(t)]; };
    auto set_entry = [&](std::int64_t t, std::uint64_t off, std::uint64_t size) {
        if (static_cast<std::uint64_t>(t) >= (idx.size() - 100) / 8) {
            std::uint8_t e[8];
            put_be32(e, ts.emptyOff);
            put_be32(e + 4, ts.emptySize);
            while (static_cast<std::uint64_t>(t) >= (idx.size() - 100) / 8) idx.insert(idx.end(), e, e + 8);
        }
        put_be32(entry_at(t), static_cast<std::uint32_t>(off));
        put_be32(entry_at(t) + 4, static_cast<std::uint32_t>(size));
    };

    // 1. The changed tiles, encoded a batch at a time and appended in tile order.
    std::vector<TileRecord> fresh;  // the changed tiles holding a valid cell
    std::vector<std::int64_t> emptied;
    std::uint64_t words = oldWords, appendAt = oldWords;
    std::vector<std::uint8_t> appended;
    auto flush = [&] {
        const bool ok = appended.empty() || durable::pwrite_all(data.get(), appended.data(), appended.size(), appendAt * 2);
        appendAt = words;
        appended.clear();
        return ok;
    };
    // A failure before the commit takes the appended bytes back off (nothing reaches
    // them) and puts the length field back, so the grid's files are the old ones again
    // and tilestat.adf, vouched for afresh, still serves the next update.
    auto rollback = [&] {
        const std::string tiles = folder + "/w001001.adf";
        const int fd = ::open(tiles.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return Update::Failed;
        std::uint8_t len[4];
        put_be32(len, static_cast<std::uint32_t>(oldWords));
        const bool back = ::ftruncate(fd, static_cast<off_t>(oldWords * 2)) == 0 &&
                          durable::pwrite_all(fd, len, 4, 24) && durable::sync_fd(fd);
        ::close(fd);
        if (back) save_tile_stats(folder, ts);
        return Update::Failed;
    };
    constexpr std::size_t kBatch = 1024;
    std::vector<const std::uint32_t*> cells;
    for (std::size_t k0 = 0; k0 < ids.size(); k0 += kBatch) {
        const std::size_t n = std::min(kBatch, ids.size() - k0);
        cells.clear();
        for (std::size_t i = 0; i < n; ++i) {
            Tile& tile = tiles_[ids[k0 + i]];
            fill_unset_rows(tile);
            cells.push_back(tile.cells.get());
        }
        const Encoded e = encode(cells.data(), n);
        if (!e.ok) return Update::Failed;
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t t = ids[k0 + i];
            if (!e.valid[i]) {
                if (static_cast<std::uint64_t>(t) < oldEntries) set_entry(t, ts.emptyOff, ts.emptySize);
                emptied.push_back(t);
                continue;
            }
            const std::vector<std::uint8_t>& bytes = e.bytes[i];
            const std::uint64_t size = (bytes.size() - 2) / 2;
            TileRecord rec;
            rec.id = t;
            rec.m = e.m[i];
            rec.room = static_cast<std::uint32_t>(size);
            set_entry(t, words, size);
            appended.insert(appended.end(), bytes.begin(), bytes.end());
            words += size + 1;
            fresh.push_back(rec);
            if (appended.size() >= (16u << 20) && !flush()) return rollback();
        }
    }
    if (!flush()) return rollback();
    if (words != oldWords) {
        if (!durable::sync_fd(data.get())) return rollback();
        std::uint8_t len[4];
        put_be32(len, static_cast<std::uint32_t>(words));
        if (!durable::pwrite_all(data.get(), len, 4, 24)) return rollback();
    }
    if (!durable::sync_fd(data.get()) || !data.close()) return rollback();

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
    TileStats next = ts;
    next.recs = std::move(recs);
    const Moments total = next.total();

    // 2. to 4.
    if (!commit_index(folder, idx, total, next)) return rollback();
    ts = std::move(next);
    return Update::Done;
}

bool commit_index(const std::string& folder, std::vector<std::uint8_t>& idx, const Moments& total,
                  const TileStats& after) {
    put_be32(&idx[24], static_cast<std::uint32_t>(idx.size() / 2));
    double exact[4], old[4];
    total.store(exact);
    std::uint8_t staBytes[32];
    for (int i = 0; i < 4; ++i) {
        std::uint64_t v;
        std::memcpy(&v, &exact[i], 8);
        put_be32(staBytes + 8 * i, static_cast<std::uint32_t>(v >> 32));
        put_be32(staBytes + 8 * i + 4, static_cast<std::uint32_t>(v));
    }
    const std::string sta = folder + "/sta.adf";
    // The range readers type the band from now: sta.adf's minimum and maximum, when
    // finite, even if the rest of it is not sound.
    const bool oldSound = read_stats(folder, old) ||
                          (read_doubles(sta, old, 4) && std::isfinite(old[0]) && std::isfinite(old[1]) && old[0] <= old[1]);
    // The exact statistics go first when their range holds the old cells too; else after
    // the commit (prepared before it, so that a full disk cannot stop them half way),
    // the old range widened first when it does not hold the new cells.
    const bool exactFirst = !oldSound || (exact[0] <= old[0] && exact[1] >= old[1]);
    // Failing before the commit, sta.adf goes back to what it was (the old cells' own).
    std::vector<std::uint8_t> oldSta;
    const bool hadSta = read_bytes(sta, oldSta, 4096);
    auto give_up = [&] {
        if (hadSta) durable::replace_file(sta, oldSta.data(), oldSta.size());
        return false;
    };
    durable::Prepared later;
    if (exactFirst) {
        if (!durable::replace_file(sta, staBytes, sizeof staBytes)) return give_up();
    } else {
        if (!write_sta_covering(folder, old, total)) return give_up();
        if (!later.prepare(sta, staBytes, sizeof staBytes)) return give_up();
    }
    durable::crash_point("commit");
    const std::string index = folder + "/w001001x.adf";
    if (!durable::replace_file(index, idx.data(), idx.size())) {
        // Renamed but not synced after: the new index is what readers find, committed.
        std::vector<std::uint8_t> now;
        if (!read_bytes(index, now, kMaxIndexBytes + 100) || now != idx) return give_up();
    }
    // Committed: the new cells are on disk, whatever follows.
    if (!exactFirst && !later.publish()) {
        drop_tile_stats(folder);  // the next update writes the grid whole, statistics anew
        return true;
    }
    if (!save_tile_stats(folder, after)) drop_tile_stats(folder);
    return true;
}

}  // namespace esri
}  // namespace gridio
