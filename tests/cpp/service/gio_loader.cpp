// Loads the grid IO binding for the tests. Kept apart: the binding's wrapper names
// GridCopy and GridKill clash with packet action ids, so no file includes both.
#include <memory>
#include <string>

#include "grd_svr/gio/GIO.h"

namespace svc_test {

std::string BuildDir();

bool GridLibraryLoaded() {
    static std::unique_ptr<grd_svr::CGIO_Holder> holder;
    if (!holder) {
        grd_svr::gio_testing::SetLibrarySearch(BuildDir(), {"gridio_gdal.so"});
        holder.reset(new grd_svr::CGIO_Holder());
    }
    return holder->IsLoaded();
}

int HoldWriteLock(const std::string& path) { return grd_svr::GridLockWrite(path.c_str()); }
int ReleaseWriteLock(int handle) { return grd_svr::GridUnlockWrite(handle); }

}  // namespace svc_test
