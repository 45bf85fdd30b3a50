#include "server/RootGuard.h"

#include "grd_svr/packets/GSvrPackets.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace gridserver {

using namespace grd_svr;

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

bool CRootGuard::Inside(const std::string& path, bool allowRootItself) const {
    // A NUL ends the name for the grid library but not for the checks below.
    if (path.find('\0') != std::string::npos) return false;
    try {
        boost::system::error_code ec;
        fs::path full = fs::absolute(fs::path(path));
        // Links in the part that exists are followed; ".." in the rest is folded.
        fs::path resolved = fs::weakly_canonical(full, ec);
        if (ec) return false;
        resolved = resolved.lexically_normal();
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
    return Inside(RootedName(name), false) && Inside(RootedName(stripped), false);
}

bool CRootGuard::FolderInside(const std::string& folder) const { return Inside(folder, true); }

void CRootGuard::FilterListed(CGSvrPk_GridList& response) const {
    try {
        const fs::path folder = response.m_GrdRoot.empty() ? fs::path(m_Root) : fs::absolute(response.m_GrdRoot);
        auto& names = response.m_GrdList;
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [&](const std::string& name) { return !Inside((folder / name).string(), false); }),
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
