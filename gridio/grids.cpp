// Grids on disk as paths (see grids.h).
#include "gridio/grids.h"

#include <cpl_string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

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

int copy_files(const GridRef& g, const std::string& target) {
    std::error_code ec;
    std::vector<fs::path> copied;
    bool failed = false;
    for (const auto& e : fs::directory_iterator(g.folder, ec)) {
        std::error_code ec2;
        if (!e.is_regular_file(ec2) || e.path().filename() == kLockFile) continue;
        const fs::path dst = fs::path(target) / e.path().filename();
        if (!fs::copy_file(e.path(), dst, ec2) || ec2) {
            failed = true;
            break;
        }
        copied.push_back(dst);
    }
    if (ec) failed = true;
    if (failed) {
        for (const auto& p : copied) fs::remove(p, ec);
        return kIoFailure;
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
            if (!r.moments(m)) return kIoFailure;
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
    bool made = false;
    if (exists_any(target)) {
        if (!is_dir(target) || !fs::is_empty(target, ec) || ec) return kExists;
    } else {
        if (::mkdir(target.c_str(), 0777) != 0) return kIoFailure;
        made = true;
    }
    // The copy is written under the target's lock; a writer that came first keeps it.
    GridLock lock;
    if (const int rc = lock.acquire(target); rc != kOk) {
        if (made) remove_written_grid(target, made);
        return rc == kBusy ? kBusy : kIoFailure;
    }
    if (!made) {
        for (const auto& e : fs::directory_iterator(target, ec))
            if (e.path().filename() != kLockFile) return kExists;
    }
    flush_layers_of(canonical_folder(g.folder));
    // An ESRI grid is copied as its files, everything it has included; any other
    // raster becomes an ESRI grid.
    esri::Header h;
    esri::TileStats ts;
    const bool sound =
        g.kind == Kind::Esri && esri::read_header(g.folder, h) && esri::load_tile_stats(g.folder, h.cellType, ts);
    const int rc = g.kind == Kind::Esri ? copy_files(g, target) : convert_to_esri(g, target);
    if (rc != kOk) {
        remove_written_grid(target, made);
        return rc;
    }
    // The per-tile statistics vouch for the copy's own files, so that it too is
    // updated in place (copied as they were, they vouch for the source's only).
    if (sound) esri::save_tile_stats(target, ts);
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
    fs::rename(g.folder, target, ec);
    if (ec) return kIoFailure;
    lock.moved_to(target);
    if (is_file(pam_sibling(g.folder)) && !exists_any(pam_sibling(target)))
        fs::rename(pam_sibling(g.folder), pam_sibling(target), ec);
    return kOk;
}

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
    std::error_code ec;
    bool failed = false;
    for (const auto& f : files) {
        fs::remove(f, ec);
        if (ec) failed = true;
    }
    if (fs::exists(pam_sibling(g.folder), ec)) fs::remove(pam_sibling(g.folder), ec);
    // The folder goes when nothing else is left in it; other files are not ours to delete.
    if (fs::is_empty(g.folder, ec) && !ec) fs::remove(g.folder, ec);
    return failed ? kIoFailure : kOk;
}

void remove_written_grid(const std::string& folder, bool made) {
    std::error_code ec;
    for (const char* f : {"hdr.adf", "w001001.adf", "w001001x.adf", "dblbnd.adf", "sta.adf", "prj.adf",
                          esri::kTileStatFile, kLockFile})
        fs::remove(folder + "/" + f, ec);
    if (made) fs::remove(folder, ec);
}

bool swap_in(const std::string& folder, const FolderSwap& s) {
    // Whatever else the old folder held (notes, tables of other tools) stays with the grid.
    if (!finish_swap(folder, s, is_grid_file)) return false;
    std::error_code ec;
    if (is_file(pam_sibling(folder))) fs::remove(pam_sibling(folder), ec);  // described the old cells
    return true;
}

GridRef locate(const std::string& path) {
    GridRef g = classify(path);
    if (g.kind != Kind::None || path.empty()) return g;
    // A grid missing because a process was killed in the middle of replacing it is put
    // back (or its replacement completed) before the answer.
    recover_swaps(parent_of(path));
    return classify(path);
}

}  // namespace gridio
