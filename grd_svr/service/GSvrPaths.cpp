/*
 * Joins, normalises and inspects grid paths, and clears the directory left at one. No state is
 * shared, and only RemoveLeftoverDirectory changes the disk. It passes entry names to
 * IsGridOwnFile and deletes nothing until the whole listing has passed.
 */
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>

#include "grd_svr/service/GSvrResponse.h"

namespace grd_svr {

namespace fs = boost::filesystem;

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string RootedPath(const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    // Without drive letters a name is complete exactly when it is absolute.
    if (!name.empty() && name.front() == '/') return name;
    // A separator on either side is enough: "/data" and "dem" give "/data/dem", while "D:" and
    // "dem" give "D:dem".
    const char last = base.back();
    const bool joined = last == ':' || IsSeparator(last) || (!name.empty() && IsSeparator(name.front()));
    return joined ? base + name : base + "/" + name;
}

bool IsGridOwnFile(const std::string& leaf) {
    const std::string name = boost::algorithm::to_lower_copy(leaf);
    // "log" must match whole, so a user's "dem.log" does not count as the grid's own.
    return name == "log" || name == "grid.tif" || boost::algorithm::ends_with(name, ".adf") ||
           boost::algorithm::ends_with(name, ".aux.xml") || boost::algorithm::ends_with(name, ".ovr");
}

bool RemoveLeftoverDirectory(const std::string& path) {
    boost::system::error_code ec;
    const fs::path p(path);
    // A missing path or a plain file also returns true here, with nothing removed.
    if (!fs::is_directory(p, ec)) return true;
    bool leftover = true;
    try {
        for (fs::directory_iterator it(p), end; it != end; ++it) {
            // Only a grid's own files, and no link: removing follows nothing.
            if (fs::symlink_status(it->path()).type() != fs::regular_file ||
                !IsGridOwnFile(it->path().filename().string())) {
                leftover = false;
                break;
            }
        }
    } catch (...) {
        leftover = false;  // an unreadable entry: leave everything in place
    }
    if (leftover) fs::remove_all(p, ec);
    // The disk is asked again because remove_all reports failure only through ec, which is not
    // read.
    return !fs::is_directory(p, ec);
}

std::string GridFolderOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    // Without the trimming above, "/data/dem/" would yield "/data/dem" instead of "/data".
    const std::string parent = fs::path(p).parent_path().string();
    return parent.empty() ? std::string(".") : parent;
}

std::string ResolvedGridPath(const std::string& path) {
    boost::system::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec);
    if (ec) p = fs::path(path);
    // weakly_canonical accepts a path whose last parts do not exist yet; on error the unresolved
    // path is normalised instead.
    const fs::path resolved = fs::weakly_canonical(p, ec);
    std::string out = (ec ? p : resolved).lexically_normal().string();
    while (out.size() > 1 && (out.back() == '/' || out.back() == '.')) {
        // A dot goes only when it is a whole component: "/data/dem/." becomes "/data/dem", but
        // "/data/dem." keeps its dot.
        if (out.back() == '.' && out.size() > 1 && out[out.size() - 2] != '/') break;
        out.pop_back();
    }
    return out;
}

}  // namespace grd_svr
