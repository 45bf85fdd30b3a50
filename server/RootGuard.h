// Keeps a remote peer inside the server's root folder.
//
// The service roots relative grid names under its root but takes absolute names,
// ".." and links as they come (in-process callers rely on that). A remote peer must
// not reach beyond the root, so the server checks every grid name and every listed
// folder of a request before the service sees it, and for a grid every file the
// grid IO library may open for it: the files inside a grid folder and the
// companions beside a grid file, any of which may be a link.
//
// The check and the library's opening of the files are separate steps: links
// present when a request comes are caught; one swapped in between the two by
// someone who may write into the root is not.
#pragma once

#include <boost/filesystem/path.hpp>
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
    // and stripped of surrounding white space (the grid cache's reading of it), and
    // so does every file the grid library may open for it (GridFilesInside).
    bool GridNameInside(const std::string& name) const;
    // For a grid path (rooted): the path resolves strictly inside the root; when it
    // is a folder, no entry in it (or in its sub-folders) is a link leading outside
    // or nowhere; no companion file beside it ("x.tif.aux.xml", "x.prj": the name,
    // or its stem, and a dot) is such a link. A missing name is judged by its
    // nearest existing parent.
    bool GridFilesInside(const std::string& rooted) const;
    // A listed folder is allowed when it is the root or inside it. The service uses
    // the folder as given (a relative one from the server's working directory).
    bool FolderInside(const std::string& folder) const;

    // Drops from a GridList answer the grids that lie outside the root although
    // their entry is inside it (a link to a grid elsewhere): a peer is only told of
    // grids it may use. An empty request folder is the root.
    void FilterListed(grd_svr::CGSvrPk_GridList& response) const;

    // The path as the kernel would resolve it now: links followed and ".." applied
    // in the part that exists; a missing rest is appended as written and folded.
    // False when it cannot be resolved: a dangling link, a loop, no permission.
    static bool Resolve(const boost::filesystem::path& full, boost::filesystem::path& resolved);

private:
    bool Inside(const std::string& path, bool allowRootItself) const;
    bool UnderRoot(const boost::filesystem::path& resolved, bool allowRootItself) const;
    bool EntryInside(const boost::filesystem::path& entry, int depth, int& budget) const;
    bool FolderFilesInside(const boost::filesystem::path& folder, int depth, int& budget) const;

    std::string m_Root;
};

}  // namespace gridserver
