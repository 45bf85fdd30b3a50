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

// Removes a plain directory (one holding only files) left at a grid path before a
// grid is created there. A directory holding a subdirectory is a workspace or a
// grid and stays. Returns whether `path` is no longer an existing directory.
bool RemoveLeftoverDirectory(const std::string& path);

}  // namespace grd_svr
