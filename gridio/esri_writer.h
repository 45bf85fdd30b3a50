// The ESRI binary grid writer: the cells of a grid held as tiles of 256 x 16 cells in
// memory (only the tiles written or read so far), written out as a whole grid folder
// (hdr.adf, w001001.adf, w001001x.adf, dblbnd.adf, sta.adf and prj.adf when a
// projection is known) by write_files.
//
// Tiles without a valid cell cost an index entry only (integer grids: size 0; float
// grids: all such entries share one tile of missing cells) and none past the last tile
// holding a valid cell, so an empty grid of any size takes a few kilobytes. sta.adf
// gets the minimum, maximum, mean and sample standard deviation of the valid cells
// (all zero when there is none), and tilestat.adf the moments of each tile (see
// esri_tilestat.h).
//
// A grid of this layout whose tilestat.adf is sound is updated in place
// (update_in_place): only the tiles whose cells changed are written, appended to the
// tile file (no live byte is overwritten), the new index renamed over the old one as
// the commit, sta.adf refolded from the tiles' moments; hdr.adf and dblbnd.adf stay.
// Every file a reader opens changes by a synced rename, or by appending before the
// rename that makes the bytes reachable (see durable.h), so a kill or a power loss at
// any moment leaves the old grid or the new one for every reader, GDAL included.
//
// A new grid is written into a folder that holds none yet with hdr.adf last (the
// folder holds no grid until then). A created layer's later writes append to the
// grid it made and commit the same way.
//
// Cells cross this interface as 32-bit patterns of the grid's cell type (int32 or
// float), missing cells as the grid IO library's missing values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gridio/esri_tilestat.h"
#include "gridio/stats.h"

namespace gridio {
namespace esri {

struct Geometry {
    int cellType = 1;
    double cellSize = 0;
    double llx = 0, lly = 0;
    int rows = 0, cols = 0;
    std::int64_t tilesPerRow() const;
    std::int64_t tilesPerCol() const;
    std::uint64_t indexBytes() const;  // the index when every tile holds a valid cell
};

// Fills tile t (256 x 16 cells, row by row) from the grid being replaced; false on a
// read failure.
using TileLoader = std::function<bool(std::int64_t t, std::int32_t* cells)>;

class TileStore {
public:
    TileStore(const Geometry& g, TileLoader loader);
    ~TileStore();
    const Geometry& geometry() const { return g_; }
    // n cells of grid row r from column c0 (inside the grid); false when a tile could
    // not be loaded.
    bool read(int r, int c0, int n, void* out);
    bool write(int r, int c0, int n, const void* in);
    bool dirty() const { return dirty_; }
    void mark_clean();
    // Writes the grid's files into `folder` (which exists); false on any failure.
    bool write_files(const std::string& folder, const std::string& prj);
    // A store without a loader may hand the bands whose rows have all been written, in
    // order, to a background writer of the tile file in `folder` (which then drops them
    // from memory); finish() writes the rest and the other files. Going back to a band
    // already handed over brings those bands back into memory and stops that.
    void stream_into(const std::string& folder);
    // From now on the grid this store wrote into its folder is live: later writes of the
    // store append their tiles to its tile file and commit by replacing the index,
    // instead of writing the files anew.
    void append_on_write() { appendFiles_ = true; }
    // For a store with a loader: lists the tiles the loader may find cells in (any order,
    // repeats allowed). A whole write then visits those and the tiles held, instead of
    // every tile of the geometry: the others hold no cell and cost an index entry only
    // where a later tile needs it. Empty function: every tile is visited.
    // The same list also spares reads and writes of the tiles outside it: a row read
    // there gives missing cells without loading (or holding) the tile, and a row
    // written there with missing cells only leaves it alone.
    void set_candidates(std::function<void(std::vector<std::int64_t>&)> list) {
        candidates_ = std::move(list);
        mayHold_.reset();
    }
    bool finish(const std::string& folder, const std::string& prj);
    // Writes the tiles whose cells changed into the grid of our layout in `folder`,
    // whose statistics file `ts` was just read (and is brought up to date). Whole: the
    // grid is better written whole (its tile file would pass what 32-bit offsets reach,
    // or its dead bytes outweigh the live ones), nothing was written; Failed: nothing
    // was committed, the old cells stand.
    enum class Update { Done, Failed, Whole };
    Update update_in_place(const std::string& folder, TileStats& ts);

private:
    // A tile's cells and which of its rows hold cells yet (the others read as missing).
    struct Tile {
        std::unique_ptr<std::uint32_t[]> cells;
        std::uint16_t rowsSet = 0;
        bool changed = false;  // cells differ from those the tile was loaded with
    };
    static constexpr std::uint16_t kAllRows = 0xFFFF;
    Tile* tile(std::int64_t t, bool& ok);
    void fill_unset_rows(Tile& tile) const;
    struct Output;
    struct Stream;
    std::unique_ptr<Output> begin_output(const std::string& path) const;
    // Tiles encoded by the workers, with their statistics, waiting to be written.
    struct Encoded {
        std::vector<std::vector<std::uint8_t>> bytes;
        std::vector<Moments> m;
        std::vector<char> valid;
        bool ok = true;
    };
    Encoded encode(const std::uint32_t* const* cells, std::size_t n) const;
    void commit(Output& o, const std::int64_t* ids, const Encoded& e) const;
    void emit(Output& o, const std::int64_t* ids, const std::uint32_t* const* cells, std::size_t n) const;
    void emit_held(Output& o, std::int64_t from);
    bool end_output(Output& o, const std::string& folder, const std::string& prj) const;
    bool stream_bands();
    bool wait_stream(std::size_t keep);
    bool unstream();
    bool load(std::int64_t t, std::uint32_t* cells);
    Geometry g_;
    TileLoader loader_;
    std::function<void(std::vector<std::int64_t>&)> candidates_;
    std::unique_ptr<std::unordered_set<std::int64_t>> mayHold_;  // candidates_, listed once
    // Whether tile t (not held) may hold cells on disk.
    bool may_hold(std::int64_t t);
    bool all_missing(const std::uint8_t* s, int k) const;
    std::uint32_t missing_;
    std::unordered_map<std::int64_t, Tile> tiles_;
    bool dirty_ = false;
    bool appendFiles_ = false;
    std::string streamFolder_;
    std::unique_ptr<Stream> stream_;
    std::int64_t streamed_ = 0;            // bands handed to the background writer
    std::vector<std::uint16_t> bandRows_;  // whole rows written, per band
};

// Writes sta.adf of `folder` from the moments of the valid cells (atomically).
bool write_sta(const std::string& folder, const Moments& m);
// Before an update's cells become visible: sta.adf widened so that its range holds the
// old statistics' (`old`: minimum, maximum, mean, deviation) and the new cells', when
// the old range does not already; readers that type the band from sta.adf then hold
// both the old cells and the new.
bool write_sta_covering(const std::string& folder, const double* old, const Moments& m);
// Puts the index `idx` (its length field set here) of a grid whose tiles are already on
// disk in place of the old one, by one rename, with sta.adf for the cells of `total`
// ordered around it so that every state in between types the band to hold old and new
// cells, then tilestat.adf for `after`. false: nothing was committed, the old cells
// stand; true: the new cells are the grid's.
bool commit_index(const std::string& folder, std::vector<std::uint8_t>& idx, const Moments& total,
                  const TileStats& after);

}  // namespace esri
}  // namespace gridio
