/*
 * Builds the in-process grid service on a given root, with one library holder shared by later
 * calls.
 */
#include "tests/cpp/client/LocalService.h"

#include "grd_svr/gio/GIO.h"

namespace lorv_test {

std::unique_ptr<grd_svr::IGSvrIO> MakeLocalService(const std::string& root) {
    static grd_svr::CGIO_Holder holder;
    if (!holder.IsLoaded()) return nullptr;
    return std::unique_ptr<grd_svr::IGSvrIO>(new grd_svr::CGSvrIO(root, 2, nullptr));
}

}  // namespace lorv_test
