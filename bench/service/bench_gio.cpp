// Loads the grid IO binding (kept apart from the packet headers, whose action ids
// GridCopy and GridKill share names with binding wrappers).
#include <memory>

#include "grd_svr/gio/GIO.h"

bool BenchLoadGridLibrary() {
    static std::unique_ptr<grd_svr::CGIO_Holder> holder(new grd_svr::CGIO_Holder());
    return holder->IsLoaded();
}
