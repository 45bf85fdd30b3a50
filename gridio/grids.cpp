// Grids on disk as paths (see grids.h).
#include "gridio/grids.h"

#include <cpl_string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "gridio/durable.h"
#include "gridio/esri_files.h"
#include "gridio/esri_tilestat.h"
#include "gridio/gdal_read.h"
#include "gridio/grid_lock.h"
#include "gridio/gridio_codes.h"
#include "gridio/layers.h"

namespace fs = std::filesystem;

namespace gridio {

namespace {

const char* const kOldLayerFile = "grid.tif";

bool is_file(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A regular file itself, not through a link.
bool is_file_here(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string pam_sibling(const std::string& folder) { return folder + ".aux.xml"; }

// The files of the grid: what GDAL names inside its folder (for an ESRI grid its .adf
// files, for an old folder grid.tif and its side file), and the folder's own .aux.xml
// beside it.
std::vector<std::string> grid_files(const GridRef& g) {
    std::vector<std::string> out;
    Raster r;
    if (!r.open(g.target, g.kind == Kind::Esri)) return out;
    char** list = GDALGetFileList(r.dataset());
    const std::string prefix = canonical_folder(g.folder) + "/";
    const std::string pam = canonical_folder(pam_sibling(g.folder));
    for (char** p = list; p && *p; ++p) {
        const std::string f = canonical_folder(*p);
        if (f == pam) {
            out.push_back(f);
            continue;
        }
        if (f.compare(0, prefix.size(), prefix) != 0 || f.find('/', prefix.size()) != std::string::npos) continue;
        const std::string leaf = f.substr(prefix.size());
        // GDAL lists every file of an ESRI grid's folder; only the .adf files are the grid.
        if (g.kind == Kind::Esri && !ends_with(leaf, ".adf")) continue;
        if (g.kind == Kind::Ours && leaf.compare(0, std::strlen(kOldLayerFile), kOldLayerFile) != 0) continue;
        out.push_back(f);
    }
    CSLDestroy(list);
    return out;
}

// Whether a folder entry is a file of the grid kept there (replaced by a rewrite).
bool is_grid_file(const std::string& leaf) {
    return ends_with(leaf, ".adf") || leaf == kOldLayerFile || leaf == std::string(kOldLayerFile) + ".aux.xml";
}

// Copies the regular files of the grid's folder (our temporaries excepted), each
// synced, hdr.adf last.
int copy_files(const GridRef& g, const std::string& target) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(g.folder, ec)) {
        std::error_code ec2;
        if (!e.is_regular_file(ec2) || e.path().filename() == kLockFile ||
            durable::is_temporary_name(e.path().filename().string())) continue;
        files.push_back(e.path());
    }
    if (ec) return kIoFailure;
    std::stable_partition(files.begin(), files.end(), [](const fs::path& p) { return p.filename() != "hdr.adf"; });
    for (const auto& f : files) {
        const fs::path dst = fs::path(target) / f.filename();
        std::error_code ec2;
        durable::crash_point("write");
        if (!fs::copy_file(f, dst, ec2) || ec2) return kIoFailure;
        const int fd = ::open(dst.c_str(), O_RDONLY | O_CLOEXEC);
        const bool synced = fd >= 0 && durable::sync_fd(fd);
        if (fd >= 0) ::close(fd);
        if (!synced) return kIoFailure;
    }
    return kOk;
}

// Writes the raster of `g` as an ESRI grid into the folder `target`.
int convert_to_esri(const GridRef& g, const std::string& target) {
    Raster r;
    if (!open_raster(g, r)) return r.served() ? kUnsupported : kNotFound;
    esri::Geometry geom;
    if (!geometry_of(r, geom)) return kUnsupported;
    if (geom.indexBytes() > esri::kMaxIndexBytes) return kTooLarge;
    esri::TileStore store(geom, raster_loader(&r, geom));
    return store.write_files(target, grid_projection(g, r)) ? kOk : kIoFailure;
}

}  // namespace

std::string clean_path(const char* path) {
    if (path == nullptr) return {};
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string canonical_folder(const std::string& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) return p;
    return c.string();
}

bool is_dir(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

GridRef classify(const std::string& path) {
    GridRef g;
    if (path.empty()) return g;
    g.folder = path;
    g.target = path;
    if (is_dir(path)) {
        if (is_file(path + "/" + kOldLayerFile)) {
            g.kind = Kind::Ours;
            g.target = path + "/" + kOldLayerFile;
        } else {
            g.kind = esri::is_esri_folder(path) ? Kind::Esri : Kind::Other;
        }
    } else if (is_file(path) && !ends_with(path, ".adf")) {
        // A file of an ESRI grid is not a grid of its own, though GDAL opens it.
        g.kind = Kind::File;
    }
    return g;
}

bool open_raster(const GridRef& g, Raster& r) {
    if (g.kind == Kind::None) return false;
    return r.open(g.target, g.kind == Kind::Esri);
}

GridRef find_grid(const char* path) {
    GridRef g = locate(clean_path(path));
    if (g.kind == Kind::None) return g;
    if (has_writer_layer(canonical_folder(g.folder))) return g;
    Raster r;
    if (!open_raster(g, r)) return GridRef{};
    return g;
}

std::string grid_projection(const GridRef& g, const Raster& r) {
    if (g.kind == Kind::Esri) {
        std::string text;
        return esri::read_text(g.folder + "/prj.adf", text) ? text : std::string();
    }
    return r.esri_projection();
}

bool has_more_tile_files(const std::string& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string leaf = e.path().filename().string();
        if (leaf.size() == 11 && leaf[0] == 'w' && leaf.compare(7, 4, ".adf") == 0 && leaf != "w001001.adf")
            return true;
    }
    return ec ? true : false;
}

namespace {

// Moments of an ESRI grid's valid cells read from its tiles on disk, folded tile by tile
// in tile order (as the writer folds them): the cost is the tiles present, whatever
// extent the grid declares. A tile of a type the codec does not read is read through
// GDAL, by its own window. False when the tiles cannot tell (another layout, more tile
// files, a corrupt tile): the caller reads the rows through GDAL.
bool tile_moments(const GridRef& g, Raster& r, Moments& m) {
    esri::TileSource src;
    esri::Geometry geom;
    if (!src.open(g.folder) || !geometry_of(r, geom) || has_more_tile_files(g.folder)) return false;
    const esri::Header& h = src.header();
    if (h.tileCols != esri::kTileCols || h.tileRows != esri::kTileRows || h.cellType != geom.cellType) return false;
    const std::int64_t tpr = geom.tilesPerRow(), tpc = geom.tilesPerCol();
    const esri::TileLoader viaGdal = raster_loader(&r, geom);
    constexpr int kCells = esri::kTileCols * esri::kTileRows;
    std::vector<std::int32_t> cells(kCells);
    Moments all;
    for (std::int64_t s = 0; s < src.tile_count(); ++s) {
        if (!src.may_hold(s)) continue;
        const std::int64_t sx = s % h.tilesPerRow, sy = s / h.tilesPerRow;
        if (sx >= tpr || sy >= tpc) continue;
        const esri::TileStatus st = src.read(s, cells.data());
        if (st == esri::TileStatus::Corrupt) return false;
        if (st == esri::TileStatus::Unsupported && !viaGdal(sy * tpr + sx, cells.data())) return false;
        // Cells past the grid's edge are none of its cells.
        const std::int64_t nr = std::min<std::int64_t>(esri::kTileRows, geom.rows - sy * esri::kTileRows);
        const std::int64_t nc = std::min<std::int64_t>(esri::kTileCols, geom.cols - sx * esri::kTileCols);
        const std::int32_t miss = geom.cellType == 1 ? kMissingInt : [] {
            std::int32_t b;
            std::memcpy(&b, &kMissingFloat, 4);
            return b;
        }();
        for (std::int64_t i = 0; i < esri::kTileRows; ++i)
            for (std::int64_t j = i < nr ? nc : 0; j < esri::kTileCols; ++j) cells[i * esri::kTileCols + j] = miss;
        if (geom.cellType == 1) {
            all.merge(moments_of<std::int32_t>(cells.data(), kCells, kMissingInt));
        } else {
            std::vector<float> f(kCells);
            std::memcpy(f.data(), cells.data(), 4 * static_cast<std::size_t>(kCells));
            all.merge(moments_of<float>(f.data(), kCells, kMissingFloat));
        }
    }
    m = all;
    return true;
}

}  // namespace

int describe_grid(const char* path, double* cellsize, int* size, double* box, double* stats, int* celltype,
                  int* nclass, int* reclen) {
    if (path == nullptr) return kBadArgument;
    GridRef g = locate(clean_path(path));
    if (g.kind == Kind::None) return kNotFound;
    flush_layers_of(canonical_folder(g.folder));
    Raster r;
    if (!open_raster(g, r)) return r.served() ? kUnsupported : kNotFound;
    if (stats) {
        // The statistics an ESRI grid keeps, when they are sound; computed otherwise.
        if (g.kind != Kind::Esri || !esri::read_stats(g.folder, stats)) {
            Moments m;
            if (!(g.kind == Kind::Esri && tile_moments(g, r, m)) && !r.moments(m)) return kIoFailure;
            m.store(stats);
        }
    }
    const LayerGrid& lg = r.grid();
    double b[4];
    layer_box(lg, b);
    if (cellsize) *cellsize = lg.gt[1];
    if (size) {
        size[0] = lg.ny;
        size[1] = lg.nx;
    }
    if (box) std::copy(b, b + 4, box);
    if (celltype) *celltype = r.cellType();
    // The class count is the number of rows of the value attribute table, when the
    // grid has one; each record holds a value and a count of 4 bytes each.
    int classes = 0;
    if (GDALRasterAttributeTableH rat = GDALGetDefaultRAT(r.band())) classes = GDALRATGetRowCount(rat);
    if (nclass) *nclass = classes;
    if (reclen) *reclen = classes > 0 ? 8 : 0;
    note_described(b, lg.gt[1], grid_projection(g, r));
    return kOk;
}

int copy_grid(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return kBadArgument;
    GridRef g = find_grid(from);
    if (g.kind == Kind::None) return kNotFound;
    const std::string target = clean_path(to);
    if (target.empty()) return kBadArgument;
    if (canonical_folder(target) == canonical_folder(g.folder)) return kExists;
    std::error_code ec;
    if (exists_any(target) && (!is_dir(target) || !fs::is_empty(target, ec) || ec)) return kExists;
    flush_layers_of(canonical_folder(g.folder));
    // The copy is written whole into a temporary folder beside the target and renamed
    // onto it (an empty folder there is replaced): the target holds no grid or the
    // whole copy, never a part of it.
    FolderSwap s;
    if (!begin_swap(target, s)) return kIoFailure;
    // An ESRI grid is copied as its files, everything it has included; any other
    // raster becomes an ESRI grid.
    esri::Header h;
    esri::TileStats ts;
    const bool sound =
        g.kind == Kind::Esri && esri::read_header(g.folder, h) && esri::load_tile_stats(g.folder, h.cellType, ts);
    int rc = g.kind == Kind::Esri ? copy_files(g, s.fresh) : convert_to_esri(g, s.fresh);
    // The per-tile statistics vouch for the copy's own files, so that it too is
    // updated in place (copied as they were, they vouch for the source's only).
    if (rc == kOk && sound) esri::save_tile_stats(s.fresh, ts);
    if (rc == kOk && !durable::sync_dir(s.fresh)) rc = kIoFailure;
    if (rc == kOk && !publish_fresh(target, s)) rc = kIoFailure;
    abandon_swap(s);  // the temporary folder, when it is still there
    if (rc != kOk) return rc;
    if (g.kind == Kind::Esri && is_file(pam_sibling(g.folder)) && !exists_any(pam_sibling(target)))
        fs::copy_file(pam_sibling(g.folder), pam_sibling(target), ec);
    return kOk;
}

int rename_grid(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return kBadArgument;
    GridRef g = find_grid(from);
    if (g.kind == Kind::None) return kNotFound;
    if (g.kind == Kind::File) return kReadOnly;
    const std::string target = clean_path(to);
    if (target.empty()) return kBadArgument;
    if (exists_any(target)) return kExists;
    if (has_open_layers(canonical_folder(g.folder))) return kBusy;
    GridLock lock;
    if (is_dir(g.folder) && lock.acquire(g.folder) != kOk) return kBusy;
    std::error_code ec;
    durable::crash_point("rename");
    fs::rename(g.folder, target, ec);
    if (ec) return kIoFailure;
    lock.moved_to(target);
    if (is_file(pam_sibling(g.folder)) && !exists_any(pam_sibling(target)))
        fs::rename(pam_sibling(g.folder), pam_sibling(target), ec);
    // A reported rename is on the disk: both folders that changed are synced.
    durable::sync_dir(parent_of(target));
    if (parent_of(target) != parent_of(g.folder)) durable::sync_dir(parent_of(g.folder));
    return kOk;
}

namespace {

// Whether every entry of `folder` is a regular file among `files` (full paths).
bool holds_only(const std::string& folder, const std::vector<std::string>& files) {
    std::set<std::string> mine;
    const fs::path inside = canonical_folder(folder);
    for (const auto& f : files)
        if (fs::path(canonical_folder(f)).parent_path() == inside) mine.insert(fs::path(f).filename().string());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        std::error_code ec2;
        if (!e.is_regular_file(ec2) || e.is_symlink(ec2) || !mine.count(e.path().filename().string())) return false;
    }
    return !ec;
}

}  // namespace

int delete_grid(const char* path) {
    GridRef g = find_grid(path);
    if (g.kind == Kind::None) return kNotFound;
    if (g.kind == Kind::File) return kReadOnly;  // a raster file that is not ours to delete
    // Not while another writer works on it.
    GridLock lock;
    if (is_dir(g.folder) && lock.acquire(g.folder) != kOk) return kBusy;
    const std::string canon = canonical_folder(g.folder);
    discard_layers_of(canon);
    std::vector<std::string> files = grid_files(g);
    if (g.kind == Kind::Esri) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(g.folder, ec))
            if (ends_with(e.path().filename().string(), ".adf")) files.push_back(e.path().string());
    }
    if (g.kind == Kind::Ours) {
        files.push_back(canon + "/" + kOldLayerFile);
        files.push_back(canon + "/" + kOldLayerFile + ".aux.xml");
    }
    // hdr.adf goes first and alone, synced: from then on no reader finds a grid there,
    // so a kill part way leaves no grid rather than a torn one. Only regular files go:
    // a folder named like a grid file is the user's.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    // A folder holding the grid's files alone goes at once: renamed onto a temporary
    // folder beside (which the swap recovery clears if a kill stops us), then removed.
    if (holds_only(g.folder, files)) {
        FolderSwap s;
        if (begin_swap(g.folder, s)) {
            const bool moved = retire_into(g.folder, s);
            abandon_swap(s);  // removes the temporary folder: the old grid when it moved
            if (moved) {
                std::error_code ec;
                if (is_file(pam_sibling(g.folder))) fs::remove(pam_sibling(g.folder), ec);
                return kOk;
            }
        }
    }
    std::stable_partition(files.begin(), files.end(), [](const std::string& f) { return ends_with(f, "/hdr.adf"); });
    std::error_code ec;
    bool failed = false;
    bool first = true;
    for (const auto& f : files) {
        struct stat st {};
        if (::lstat(f.c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        durable::crash_point("unlink");
        if (::unlink(f.c_str()) != 0) failed = true;
        if (first) {
            durable::sync_dir(g.folder);
            first = false;
        }
    }
    if (is_file(pam_sibling(g.folder))) fs::remove(pam_sibling(g.folder), ec);
    // The folder goes when nothing else is left in it; other files are not ours to delete.
    if (fs::is_empty(g.folder, ec) && !ec) fs::remove(g.folder, ec);
    durable::sync_dir(g.folder);
    durable::sync_dir(parent_of(g.folder));
    return failed ? kIoFailure : kOk;
}

void remove_written_grid(const std::string& folder, bool made) {
    std::error_code ec;
    // Regular files only: a folder of the user's named like one of them stays.
    for (const char* f : {"hdr.adf", "w001001.adf", "w001001x.adf", "dblbnd.adf", "sta.adf", "prj.adf",
                          esri::kTileStatFile, kLockFile})
        if (is_file_here(folder + "/" + f)) ::unlink((folder + "/" + f).c_str());
    if (made) fs::remove(folder, ec);  // only when empty
}

bool swap_in(const std::string& folder, const FolderSwap& s) {
    // Whatever else the old folder held (notes, tables of other tools) stays with the grid.
    if (!finish_swap(folder, s, is_grid_file)) return false;
    durable::sync_dir(parent_of(folder));  // the renames reach the disk before the success
    std::error_code ec;
    if (is_file(pam_sibling(folder))) fs::remove(pam_sibling(folder), ec);  // described the old cells
    return true;
}

GridRef locate(const std::string& path) {
    // Files a killed writer of ours left in the folder go first (proved ours by their
    // bytes, see durable.h).
    if (is_dir(path)) durable::clean_leftovers(path);
    GridRef g = classify(path);
    if (g.kind != Kind::None || path.empty()) return g;
    // A grid missing because a process was killed in the middle of replacing it is put
    // back (or its replacement completed) before the answer.
    recover_swaps(parent_of(path));
    return classify(path);
}

}  // namespace gridio
