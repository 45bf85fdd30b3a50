#include "server/RootGuard.h"

#include "grd_svr/packets/GSvrPackets.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>

namespace fs = boost::filesystem;

namespace gridserver {

using namespace grd_svr;

namespace {

// A grid folder holds a handful of files; one with more entries than this, or
// folders deeper than this, is not a grid and is not served.
constexpr int kMaxGridEntries = 4096;
constexpr int kMaxGridDepth = 3;

// The kernel's resolution of an existing path (links followed, ".." applied).
bool RealPath(const fs::path& p, fs::path& out, int& error) {
    std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
    if (!r) {
        error = errno;
        return false;
    }
    out = fs::path(r.get());
    return true;
}

bool IsLink(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

CRootGuard::CRootGuard(const std::string& root) {
    boost::system::error_code ec;
    fs::path p = fs::canonical(fs::absolute(root), ec);
    if (ec || !fs::is_directory(p, ec)) throw std::runtime_error("the root folder " + root + " is not a directory");
    m_Root = p.string();
}

std::string CRootGuard::RootedName(const std::string& name) const {
    if (!name.empty() && name.front() == '/') return name;
    if (!m_Root.empty() && m_Root.back() == '/') return m_Root + name;
    return m_Root + "/" + name;
}

// Resolves the existing part of the path in one step, so that a folder renamed or
// removed meanwhile cannot make a name inside look like one outside: when the
// resolution fails because a component does not exist (yet, or for the moment),
// the name is judged by its nearest existing parent, the missing rest appended
// as written. A missing component that is a link (dangling: its target does not
// exist) is refused, since creating the grid would create its target.
bool CRootGuard::Resolve(const fs::path& full, fs::path& resolved) {
    std::vector<fs::path> missing;  // innermost first
    fs::path cur = full;
    for (;;) {
        fs::path real;
        int error = 0;
        if (RealPath(cur, real, error)) {
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) real /= *it;
            resolved = real.lexically_normal();
            return true;
        }
        if (error != ENOENT && error != ENOTDIR) return false;  // a loop, no permission, too long
        if (IsLink(cur)) return false;
        if (!cur.has_parent_path() || cur.parent_path() == cur) return false;
        missing.push_back(cur.filename());
        cur = cur.parent_path();
    }
}

bool CRootGuard::UnderRoot(const fs::path& resolved, bool allowRootItself) const {
    fs::path root(m_Root);
    auto r = root.begin(), p = resolved.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == resolved.end() || *p != *r) return false;
    }
    // Whatever follows must be a real component (a trailing "." names the root).
    bool deeper = false;
    for (; p != resolved.end(); ++p) {
        if (p->string() == "..") return false;
        if (!p->empty() && p->string() != ".") deeper = true;
    }
    return deeper || allowRootItself;
}

bool CRootGuard::Inside(const std::string& path, bool allowRootItself) const {
    // A NUL ends the name for the grid library but not for the checks below.
    if (path.find('\0') != std::string::npos) return false;
    try {
        fs::path resolved;
        return Resolve(fs::absolute(fs::path(path)), resolved) && UnderRoot(resolved, allowRootItself);
    } catch (...) {
        return false;
    }
}

// An entry the grid library may open: a link must lead inside the root (a
// dangling one would be created outside); a folder is searched in turn.
bool CRootGuard::EntryInside(const fs::path& entry, int depth, int& budget) const {
    if (--budget < 0) return false;
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) return true;  // gone meanwhile: nothing to open
    if (S_ISLNK(st.st_mode)) {
        fs::path real;
        int error = 0;
        if (!RealPath(entry, real, error) || !UnderRoot(real, false)) return false;
        return true;  // a link to a folder inside is searched where it lies, if it is a grid
    }
    if (S_ISDIR(st.st_mode)) return FolderFilesInside(entry, depth + 1, budget);
    return true;
}

bool CRootGuard::FolderFilesInside(const fs::path& folder, int depth, int& budget) const {
    if (depth > kMaxGridDepth) return false;
    boost::system::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return ec == boost::system::errc::no_such_file_or_directory ||
                   ec == boost::system::errc::not_a_directory;  // renamed away meanwhile
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        if (!EntryInside(it->path(), depth, budget)) return false;
    }
    return !ec;
}

bool CRootGuard::GridFilesInside(const std::string& rooted) const {
    if (rooted.find('\0') != std::string::npos) return false;
    try {
        // Not folded first: "link/.." leads where the link's target lies, as the kernel goes.
        const fs::path given = fs::absolute(fs::path(rooted));
        fs::path resolved;
        if (!Resolve(given, resolved) || !UnderRoot(resolved, false)) return false;
        int budget = kMaxGridEntries;
        // The grid's own files: everything inside the grid folder.
        struct stat st;
        if (::stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            !FolderFilesInside(resolved, 0, budget))
            return false;
        // Its companions beside it, found by name as the library finds them
        // ("x.tif.aux.xml", "x.prj", "x.clr"): in the folder the name is given in.
        fs::path folder;
        const std::string name = given.filename().string();
        if (name.empty() || name == "." || name == ".." || !Resolve(given.parent_path(), folder)) return true;
        const std::string stem = fs::path(name).stem().string();
        boost::system::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string entry = it->path().filename().string();
            if (entry == name) continue;  // the grid itself, judged above
            if (!boost::algorithm::starts_with(entry, name + ".") && !boost::algorithm::starts_with(entry, stem + "."))
                continue;
            if (IsLink(it->path()) && !EntryInside(it->path(), kMaxGridDepth, budget)) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool CRootGuard::GridNameInside(const std::string& name) const {
    // The grid cache keys grids by the name stripped of surrounding white space and
    // roots that stripped name, while the other actions root the name as sent: both
    // readings must stay inside (" ../x" is a folder " .." to the one, a way out
    // to the other; "  " is the root itself once stripped).
    const std::string stripped = boost::algorithm::trim_copy_if(name, boost::algorithm::is_any_of(" \t\n\v\f\r"));
    return GridFilesInside(RootedName(name)) && (stripped == name || GridFilesInside(RootedName(stripped)));
}

bool CRootGuard::FolderInside(const std::string& folder) const { return Inside(folder, true); }

void CRootGuard::FilterListed(CGSvrPk_GridList& response) const {
    try {
        const fs::path folder = response.m_GrdRoot.empty() ? fs::path(m_Root) : fs::absolute(response.m_GrdRoot);
        auto& names = response.m_GrdList;
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [&](const std::string& name) { return !GridFilesInside((folder / name).string()); }),
                    names.end());
    } catch (...) {
        response.m_GrdList.clear();
    }
}

bool CRootGuard::Allows(const CGSvrPacket& request, std::string& offending) const {
    auto grid = [&](const std::string& name) {
        if (GridNameInside(name)) return true;
        offending = name;
        return false;
    };
    if (auto p = dynamic_cast<const CGSvrPk_GridDescribe*>(&request)) return grid(p->m_GrdName);  // kill, load, write too
    if (auto p = dynamic_cast<const CGSvrPk_GridCreate*>(&request)) return grid(p->m_GrdName);
    if (auto p = dynamic_cast<const CGSvrPk_BlockOp*>(&request)) return grid(p->m_GrdName);
    if (auto p = dynamic_cast<const CGSvrPk_AccWndSet*>(&request)) return grid(p->m_GrdName);
    if (auto p = dynamic_cast<const CGSvrPk_GridCopy*>(&request)) return grid(p->m_SrcGrdName) && grid(p->m_DstGrdName);
    if (auto p = dynamic_cast<const CGSvrPk_GridList*>(&request)) {
        if (p->m_GrdRoot.empty() || FolderInside(p->m_GrdRoot)) return true;
        offending = p->m_GrdRoot;
        return false;
    }
    // Pings, retire, cache clearing, AccWndMake and AccWndGet name no file.
    return true;
}

}  // namespace gridserver
