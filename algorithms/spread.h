// Cost spread (see spread.cpp for the contract).
#pragma once

namespace lorv {
// Releases the work grid kept between calls of spread and resets its recorded
// extents to -1 x -1.
void release_spread_work_grid();
}  // namespace lorv
