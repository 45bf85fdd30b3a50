#include "algorithms/spread.h"

namespace lorv {
void release_spread_work_grid() {}
}  // namespace lorv
