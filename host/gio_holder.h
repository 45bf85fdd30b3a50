// The grid IO library holder of the session: created at the first io-mode-2
// gridinit, kept for the rest of the process (teardown leaves it alone), released
// only when lorv_lib is unloaded. Kept apart from the packet headers, whose
// action-id names the binding's function names would collide with.
#pragma once

namespace lorv {

// Creates the holder when there is none yet (which loads the grid IO library) and
// tells whether the library is loaded and complete. A holder whose load failed
// stays: later calls report not loaded without trying again. May throw.
bool gio_holder_ensure_loaded();

// Releases the holder (unloads the library).
void gio_holder_release();

}  // namespace lorv
