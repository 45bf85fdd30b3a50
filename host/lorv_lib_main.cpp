// Load and unload hooks of lorv_lib.so and the teardown routine clean_up.
#include "algorithms/spread.h"
#include "host/entry_frame.h"
#include "host/session.h"
#include "platform/platform.h"

extern "C" LORV_EXPORT void clean_up() {
    try {
        lorv::release_spread_work_grid();
    } catch (...) {
    }
    try {
        lorv::session_teardown();
    } catch (...) {
    }
}

namespace {
__attribute__((constructor)) void lorv_lib_attach() { platform::trace("DLL_PROCESS_ATTACH"); }
__attribute__((destructor)) void lorv_lib_detach() { clean_up(); }
}  // namespace
