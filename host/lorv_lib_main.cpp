// Load and unload hooks of lorv_lib.so and the teardown routine clean_up.
#include <cstdlib>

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

// Set by an exit handler. At process exit the C++ run time destroys static
// objects (those of the grid IO library it loaded included) before the unload
// hook runs, so the hook then leaves the grid IO library to the system; on an
// unload proper (dyn.unload) the hook runs first and unloads it cleanly.
bool process_exiting = false;
void note_process_exit() { process_exiting = true; }

__attribute__((constructor)) void lorv_lib_attach() {
    platform::trace("DLL_PROCESS_ATTACH");
    std::atexit(note_process_exit);
}
__attribute__((destructor)) void lorv_lib_detach() {
    clean_up();
    if (!process_exiting) {
        try {
            lorv::session_release_gio_holder();
        } catch (...) {
        }
    }
}

}  // namespace
