// Projections of grids: extensions of gridio_gdal.so beside the 56 entry points of
// gio_entries.h (a grid IO library without them is still complete; callers look them
// up on their own).
//
//   int GridSetWindowProjection(const char* text)
//   - the projection that grids created through the process-wide access window get
//     from here on, written with their cells (prj.adf, in the same all-or-nothing
//     write), until the window is set again; text as for GridWriteProjection below,
//     "" for none. kNoWindow without a window; text GDAL cannot read (or null)
//     answers kBadArgument and leaves the window's projection as it was.
//
//   int GridWriteProjection(const char* path, const char* text)
//   - path: an ESRI binary grid folder (hdr.adf inside); any other raster, an old
//     grid.tif folder or a file, is not ours to describe and answers kReadOnly; no
//     grid at all answers kNotFound; a grid with a layer open for writing, kBusy.
//   - text: a projection in any form GDAL's spatial reference API takes (WKT1,
//     WKT2, PROJ strings, "EPSG:32633"); it is written as ESRI WKT (morphToESRI),
//     the form ESRI grids and GDAL's AIG driver read; text in that form already
//     (ESRI WKT, or the older "Projection ..." lines of prj.adf) is written as it
//     is, so a grid's prj.adf carried over comes back unchanged. Text GDAL cannot
//     read, or an empty text, answers kBadArgument and changes nothing.
//   - the file changes all or nothing: the text goes to a new file in the folder,
//     is synced, renamed over prj.adf and the folder synced, so a reader sees the
//     old projection or the new one. A prj.adf that already holds the text is left
//     untouched. (Crash point "projection", for tests, ahead of a replacement.)
//   - cost: one parse of the projection and one small file.
#include <fcntl.h>
#include <ogr_srs_api.h>
#include <unistd.h>

#include <cpl_conv.h>
#include <cpl_string.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "gridio/durable.h"
#include "gridio/esri_files.h"
#include "gridio/gdal_read.h"
#include "gridio/gridio_codes.h"
#include "gridio/grids.h"
#include "gridio/layers.h"
#include "gridio/lib_lock.h"
#include "gridio/window.h"

#define GRIDIO_API extern "C" __attribute__((visibility("default")))

namespace gridio {

namespace {

// Whether `text` is already in a form ESRI grids hold (ESRI WKT, or the older
// "Projection ..." lines) and GDAL reads it as such.
bool esri_form(const std::string& text) {
    const std::size_t at = text.find_first_not_of(" \t\r\n");
    if (at == std::string::npos) return false;
    const std::string head = text.substr(at, 11);
    if (head.rfind("PROJCS[", 0) != 0 && head.rfind("GEOGCS[", 0) != 0 && head.rfind("Projection", 0) != 0)
        return false;
    char** lines = CSLTokenizeStringComplex(text.c_str(), "\r\n", FALSE, FALSE);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    const bool ok = srs && lines && OSRImportFromESRI(srs, lines) == OGRERR_NONE;
    if (srs) OSRDestroySpatialReference(srs);
    CSLDestroy(lines);
    return ok;
}

// The ESRI form of `text` (the text itself when it has that form already),
// empty when GDAL does not read it.
std::string esri_wkt(const char* text) {
    std::string out;
    if (esri_form(text)) return text;
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    if (!srs) return out;
    if (OSRSetFromUserInput(srs, text) == OGRERR_NONE && OSRMorphToESRI(srs) == OGRERR_NONE) {
        char* wkt = nullptr;
        if (OSRExportToWkt(srs, &wkt) == OGRERR_NONE && wkt) out = wkt;
        CPLFree(wkt);
    }
    OSRDestroySpatialReference(srs);
    return out;
}

bool write_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// prj.adf replaced by `text` through a synced new file renamed over it.
bool replace_prj(const std::string& folder, const std::string& text) {
    durable::crash_point("projection");
    const std::string target = folder + "/prj.adf";
    const std::string fresh = folder + "/prjnew.adf";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    const bool written = write_all(fd, text) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(fresh.c_str(), target.c_str()) != 0) {
        std::remove(fresh.c_str());
        return false;
    }
    return sync_folder(folder);
}

}  // namespace

int write_projection(const char* path, const char* text) {
    if (path == nullptr || text == nullptr || *text == '\0') return kBadArgument;
    const GridRef g = locate(clean_path(path));
    if (g.kind == Kind::None) return kNotFound;
    if (g.kind != Kind::Esri) return kReadOnly;
    if (has_writer_layer(canonical_folder(g.folder), true)) return kBusy;
    const std::string wkt = esri_wkt(text);
    if (wkt.empty()) return kBadArgument;
    std::string old;
    if (esri::read_text(g.folder + "/prj.adf", old) && old == wkt) return kOk;
    return replace_prj(g.folder, wkt) ? kOk : kIoFailure;
}

int set_window_projection(const char* text) {
    if (text == nullptr) return kBadArgument;
    Window& w = shared_window();
    if (!w.set) return kNoWindow;
    if (*text == '\0') {
        w.prj.clear();
        return kOk;
    }
    std::string wkt = esri_wkt(text);
    if (wkt.empty()) return kBadArgument;
    w.prj = std::move(wkt);
    return kOk;
}

}  // namespace gridio

GRIDIO_API int GridSetWindowProjection(const char* text) {
    try {
        std::lock_guard<std::recursive_mutex> lock(gridio::lib_mutex());
        gridio::QuietGdal quiet;
        return gridio::set_window_projection(text);
    } catch (...) {
        return gridio::kInternal;
    }
}

GRIDIO_API int GridWriteProjection(const char* path, const char* text) {
    try {
        std::lock_guard<std::recursive_mutex> lock(gridio::lib_mutex());
        gridio::QuietGdal quiet;
        return gridio::write_projection(path, text);
    } catch (...) {
        return gridio::kInternal;
    }
}
