/*
 * Computes the smallest disk footprint of a grid and compares such a figure with the free space of
 * the folder that will hold the grid. Both GridBytesAtLeast overloads hand their cells to one
 * template, which counts the tiles with a valid cell and notes the last of them. In GridFitsOnDisk
 * the free figure comes from the platform unless an override is set; that override is shared by
 * the whole process and guarded by a mutex.
 */
#include "grd_svr/service/GSvrDiskSpace.h"

#include <algorithm>
#include <mutex>

#include <boost/format.hpp>

#include "grd_svr/service/GSvrLog.h"
#include "grd_svr/service/GSvrLogField.h"
#include "grd_svr/service/GSvrResponse.h"
#include "platform/platform.h"

namespace grd_svr {

namespace {

std::mutex& OverrideMutex() {
    static std::mutex m;
    return m;
}
// Read or write the returned reference only with OverrideMutex held.
std::optional<std::uint64_t>& Override() {
    static std::optional<std::uint64_t> bytes;
    return bytes;
}

std::optional<std::uint64_t> FreeBytes(const std::string& folder) {
    {
        std::lock_guard<std::mutex> guard(OverrideMutex());
        // The result is copied before the guard is released, and the block ends before the
        // platform call, so the mutex is not held during a disk query.
        if (Override()) return Override();
    }
    return platform::free_disk_bytes(folder);
}

}  // namespace

namespace {

constexpr int kTileCols = 256, kTileRows = 16;
// hdr.adf, dblbnd.adf, sta.adf, the headers of the tile file and the index, the head
// of tilestat.adf.
constexpr std::uint64_t kSmallFiles = 308 + 32 + 32 + 100 + 100 + 104;
constexpr std::uint64_t kFloatTile = 2 + 4ull * kTileCols * kTileRows;

template <class T>
bool Valid(T v, T missing) {
    // NaN differs from itself, so v == v rejects it; for int cells that half is always true.
    return v != missing && v == v;
}

// Example: 20 rows x 300 columns of int make 2 x 2 tiles. With one valid cell at row 17, column
// 299, held is 1 and last is 1 * 2 + 1 + 1 = 4, giving 676 + 2 + 8 * 4 + 60 = 770 bytes.
template <class T>
std::uint64_t AtLeast(int rows, int cols, const T* cells, T missing, bool is_float) {
    const std::uint64_t r = static_cast<std::uint64_t>(rows > 0 ? rows : 0);
    const std::uint64_t c = static_cast<std::uint64_t>(cols > 0 ? cols : 0);
    const std::uint64_t tpr = (c + kTileCols - 1) / kTileCols, tpc = (r + kTileRows - 1) / kTileRows;
    std::uint64_t held = 0, last = 0;
    if (cells != nullptr) {
        for (std::uint64_t ty = 0; ty < tpc; ++ty) {
            const std::uint64_t r1 = std::min(r, (ty + 1) * kTileRows);
            for (std::uint64_t tx = 0; tx < tpr; ++tx) {
                const std::uint64_t c0 = tx * kTileCols, c1 = std::min(c, c0 + kTileCols);
                bool any = false;
                for (std::uint64_t y = ty * kTileRows; y < r1 && !any; ++y)
                    for (std::uint64_t x = c0; x < c1 && !any; ++x) any = Valid(cells[y * c + x], missing);
                if (any) {
                    ++held;
                    last = ty * tpr + tx + 1;
                }
            }
        }
    }
    const std::uint64_t tile = is_float ? kFloatTile : 4;
    // A float grid's empty tiles share one tile of missing cells; the index holds at
    // least one entry; tilestat.adf 56 bytes a tile holding cells.
    return kSmallFiles + (is_float ? kFloatTile : 2) + 8 * std::max<std::uint64_t>(last, 1) + held * (tile + 56);
}

}  // namespace

std::uint64_t GridBytesAtLeast(int rows, int cols, const int* cells, int missing) {
    return AtLeast<int>(rows, cols, cells, missing, false);
}
std::uint64_t GridBytesAtLeast(int rows, int cols, const float* cells, float missing) {
    return AtLeast<float>(rows, cols, cells, missing, true);
}

bool GridFitsOnDisk(const std::string& path, std::uint64_t bytes, IGSvrLog* log) {
    const std::string folder = GridFolderOf(path);
    const std::optional<std::uint64_t> free = FreeBytes(folder);
    // An exact fit passes.
    if (!free || bytes <= *free) return true;
    if (log) {
        log->Write(boost::str(boost::format("Not enough free disk space for grid: %s [needs: %d bytes, free: %d bytes]") %
                              LogField(path) % bytes % *free),
                   true, true);
        log->Flush();
    }
    return false;
}

namespace disk_space_testing {
void SetFreeBytes(std::optional<std::uint64_t> bytes) {
    std::lock_guard<std::mutex> guard(OverrideMutex());
    Override() = bytes;
}
}  // namespace disk_space_testing

}  // namespace grd_svr
