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
    const char last = base.back();
    const bool joined = last == ':' || IsSeparator(last) || (!name.empty() && IsSeparator(name.front()));
    return joined ? base + name : base + "/" + name;
}

bool RemoveLeftoverDirectory(const std::string& path) {
    boost::system::error_code ec;
    const fs::path p(path);
    if (!fs::is_directory(p, ec)) return true;
    bool leftover = true;
    try {
        for (fs::directory_iterator it(p), end; it != end; ++it) {
            if (fs::is_directory(it->status())) {
                leftover = false;
                break;
            }
        }
    } catch (...) {
        leftover = false;  // an unreadable entry: leave everything in place
    }
    if (leftover) fs::remove_all(p, ec);
    return !fs::is_directory(p, ec);
}

}  // namespace grd_svr
