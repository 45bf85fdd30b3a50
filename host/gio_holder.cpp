#include "host/gio_holder.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "grd_svr/gio/GIO.h"

namespace lorv {

namespace {
// Never destroyed by the C++ run time: only the unload hook releases it.
boost::shared_ptr<grd_svr::IGIO>& holder() {
    static auto* h = new boost::shared_ptr<grd_svr::IGIO>();
    return *h;
}
}  // namespace

bool gio_holder_ensure_loaded() {
    auto& h = holder();
    if (!h) h = boost::make_shared<grd_svr::CGIO_Holder>();
    return h && h->IsLoaded();
}

void gio_holder_release() { holder().reset(); }

}  // namespace lorv
