// Keeps a remote peer inside the server's root folder.
//
// The service roots relative grid names under its root but takes absolute names,
// ".." and links as they come (in-process callers rely on that). A remote peer must
// not reach beyond the root, so the server checks every grid name and every listed
// folder of a request before the service sees it.
#pragma once

#include <boost/shared_ptr.hpp>

#include <string>

namespace grd_svr {
class CGSvrPacket;
class CGSvrPk_GridList;
}

namespace gridserver {

class CRootGuard {
public:
    // `root` must be an existing directory; it is resolved once (links included).
    // Throws std::runtime_error when it is not a directory.
    explicit CRootGuard(const std::string& root);

    // The resolved root.
    const std::string& Root() const { return m_Root; }

    // True when every name the request carries stays inside the root; otherwise
    // false with `offending` set to the first name refused. Never throws.
    bool Allows(const grd_svr::CGSvrPacket& request, std::string& offending) const;

    // The path the service works on for a grid name: relative names joined under
    // the root, absolute names unchanged (the service's own rooting rule).
    std::string RootedName(const std::string& name) const;

    // A grid name is allowed when it resolves strictly inside the root, both as sent
    // and stripped of surrounding white space (the grid cache's reading of it).
    bool GridNameInside(const std::string& name) const;
    // A listed folder is allowed when it is the root or inside it. The service uses
    // the folder as given (a relative one from the server's working directory).
    bool FolderInside(const std::string& folder) const;

    // Drops from a GridList answer the grids that lie outside the root although
    // their entry is inside it (a link to a grid elsewhere): a peer is only told of
    // grids it may use. An empty request folder is the root.
    void FilterListed(grd_svr::CGSvrPk_GridList& response) const;

private:
    bool Inside(const std::string& path, bool allowRootItself) const;

    std::string m_Root;
};

}  // namespace gridserver
