// The in-process service for comparisons, built in its own source file: the grid
// library binding's header and the packet header cannot meet in one file (the
// binding's GridCopy/GridKill wrappers share their names with action ids).
#pragma once

#include "grd_svr/service/GSvrIO.h"

#include <memory>
#include <string>

namespace lorv_test {
// Loads the grid IO library once per process; null when it cannot be loaded.
std::unique_ptr<grd_svr::IGSvrIO> MakeLocalService(const std::string& root);
}  // namespace lorv_test
