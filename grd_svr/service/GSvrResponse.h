// Small routines shared by every piece of the in-process service: response
// completion, root-relative grid paths and leftover-directory removal.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

namespace grd_svr {

class CGSvrPacket;
class IGSvrLog;

// Marks the packet as a response carrying `error_code`, writes the response line
// and the packet's brief summary to the log (when set), and empties the bulk cell
// data unless the code is ErrNone or ErrGridAccessWindowExists. Returns the packet.
boost::shared_ptr<CGSvrPacket> FinishResponse(const boost::shared_ptr<CGSvrPacket>& request, IGSvrLog* log,
                                              int error_code);

// The path of grid `name` under directory `base`. An empty base or an absolute
// name leaves the name as it is; otherwise base and name are joined with '/'
// unless base already ends in a separator (or ':') or name starts with one.
std::string RootedPath(const std::string& base, const std::string& name);

// Removes a directory left at a grid path before a grid is created there, when it
// is empty or holds nothing but a grid's own files (see IsGridOwnFile). Anything
// else in it (a user's file, a folder, a link) leaves it whole. Returns whether
// `path` is no longer an existing directory.
bool RemoveLeftoverDirectory(const std::string& path);

// Whether a file of this name inside a grid folder is the grid's own: the ESRI grid
// files ("*.adf", attribute tables included, and the "log" the vendor's tools keep),
// the "grid.tif" of grids written by earlier versions, and GDAL's side files
// ("*.aux.xml", "*.ovr"). Letter case does not matter.
bool IsGridOwnFile(const std::string& leaf);

// The grid path in one spelling for comparisons: absolute, links and "." / ".."
// resolved, no trailing separator.
std::string ResolvedGridPath(const std::string& path);

// The folder that holds the grid at `path` (trailing separators ignored); "." for a
// bare name.
std::string GridFolderOf(const std::string& path);

}  // namespace grd_svr
