/*
 * Estimates the bytes a new grid may take and compares them with the free space of the disk under
 * its folder. The free figure comes from the platform unless an override is set; the override is
 * shared by the process and read and written under its own mutex.
 */
#include "grd_svr/service/GSvrDiskSpace.h"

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
std::optional<std::uint64_t>& Override() {
    static std::optional<std::uint64_t> bytes;
    return bytes;
}

std::optional<std::uint64_t> FreeBytes(const std::string& folder) {
    {
        std::lock_guard<std::mutex> guard(OverrideMutex());
        if (Override()) return Override();
    }
    return platform::free_disk_bytes(folder);
}

}  // namespace

std::uint64_t GridBytesEstimate(std::int64_t rows, std::int64_t cols, bool with_cells) {
    if (rows < 0) rows = 0;
    if (cols < 0) cols = 0;
    const std::uint64_t r = static_cast<std::uint64_t>(rows), c = static_cast<std::uint64_t>(cols);
    // Tiles one row high and 256 cells wide, rounded up: 10 rows of 300 columns make 10 * 2 = 20
    // tiles, so 16384 + 100 + 160 = 16644 bytes, and 12000 + 80 more with cells.
    const std::uint64_t tiles = r * ((c + 255) / 256);
    std::uint64_t bytes = 16 * 1024 + 100 + 8 * tiles;  // header, bounds, statistics, projection; index
    if (with_cells) bytes += r * c * 4 + tiles * 4;
    return bytes;
}

bool GridFitsOnDisk(const std::string& path, std::uint64_t bytes, IGSvrLog* log) {
    const std::string folder = GridFolderOf(path);
    const std::optional<std::uint64_t> free = FreeBytes(folder);
    // A need equal to the free space still fits.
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
