// Session state and routing of grid requests (see session.cpp).
#pragma once

namespace lorv {

// Tears the session down: io mode reset, service, client, call log closed,
// service log released. Safe to call any number of times.
void session_teardown();

}  // namespace lorv
