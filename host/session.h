// The session: which grid service requests go to (a remote grid server in io
// mode 1, the in-process service in io mode 2), the logs, and the router that
// every grid operation hands its request packet to.
#pragma once

#include <optional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "grd_svr/client/GSvrClient.h"
#include "host/entry_frame.h"

namespace grd_svr {
class CGSvrPacket;
class IGSvrLog;
class IGSvrIO;
class IGIO;
}  // namespace grd_svr

extern "C" {
// Opens the session; 1, a code of -620 .. -629, or -632 for an io-mode-1 port
// above 65535.
LORV_EXPORT int gridinit(int io_mode, char* source_name, int source_port, int do_log);
}

namespace lorv {

// Default port of the grid server.
constexpr int kDefaultGridServerPort = 3339;
// gridinit refuses an io-mode-1 port above the TCP range with this code, an
// argument test like -621 .. -623 (return line written, nothing torn down).
constexpr int kMaxPort = 65535;
constexpr int kBadPortCode = -632;

// Process-wide session state. Empty (io mode 0) when no session is open.
struct Session {
    int io_mode = 0;
    std::string source_name;
    int port = 0;
    boost::shared_ptr<grd_svr::IGSvrLog> service_log;
    boost::shared_ptr<grd_svr::IGSvrClient> client;
    boost::shared_ptr<grd_svr::IGSvrIO> service;
};
Session& session();

// Hands `packet` (a request) to the session's service and replaces it by the
// response (or nothing). Returns the response's error code, -630 without a
// session, -631 when the remote server gave no answer, -620 on an exception.
int submit_request(boost::shared_ptr<grd_svr::CGSvrPacket>& packet);

// submit_request for a grid operation: a response that does not answer the
// request sent (another class, another action id, or not marked atResponse, as
// an echoed request is) is refused with `failure_code`, the operation's own
// failure code, after a call-log record of what was sent and what arrived;
// `packet` then holds nothing. Other codes are the router's.
int submit_for_answer(boost::shared_ptr<grd_svr::CGSvrPacket>& packet, int failure_code);

// Tears the session down: io mode reset, service, client, call log closed,
// service log released. Safe to call any number of times. Leaves the grid
// library holder alone.
void session_teardown();

// Releases the grid library holder (unloads the grid IO library). Only the
// library's unload does this, after clean_up.
void session_release_gio_holder();

// The retry schedule of the open session's client and of the clients gridinit
// creates later (nullopt: the exported schedule of 25 attempts 10 s apart).
void set_client_timing(std::optional<grd_svr::GSvrClientTiming> timing);

// Tests only: the retry schedule of the clients that gridinit creates (nullopt:
// the exported schedule of 25 attempts 10 s apart).
void set_client_timing_for_tests(std::optional<grd_svr::GSvrClientTiming> timing);

}  // namespace lorv
