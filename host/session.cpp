#include "host/session.h"

#include "host/call_log.h"

namespace lorv {

void session_teardown() { call_log_close(); }

}  // namespace lorv
