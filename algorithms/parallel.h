// The worker team of platform/threads.h under the names the algorithms use.
#pragma once

#include "platform/threads.h"

namespace lorv {

using platform::CTeamBarrier;
using platform::parallel_any_size;
using platform::parallel_chunks;
using platform::run_team;
using platform::team_share;
using platform::threads_for;

}  // namespace lorv
