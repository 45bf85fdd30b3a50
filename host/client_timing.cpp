// lorv_set_client_timing: a bounded schedule for the grid server client.
//
// The .C pairs keep the client's exported schedule (25 attempts, 10 s pauses,
// no practical limit on one attempt); the R front end asks for a short one so
// that a dead or silent server costs seconds, not minutes.
//
//   attempt_ms  limit on one attempt (connect, send, answer), 1 .. 86400000
//   attempts    attempts per request, 1 .. 1000; 0 restores the exported
//               schedule (the other arguments are then not looked at)
//   pause_ms    pause after a failed attempt, 0 .. 3600000
//
// Takes effect for the open session's client at its next request and for the
// clients later gridinit calls create. Answers 1, or -901 / -902 / -903 for the
// first argument out of its range (nothing changed then), -900 on an exception.
#include "grd_svr/client/GSvrClient.h"
#include "host/entry_frame.h"
#include "host/session.h"

extern "C" LORV_EXPORT int lorv_set_client_timing(int attempt_ms, int attempts, int pause_ms) {
    try {
        if (attempts == 0) {
            lorv::set_client_timing(std::nullopt);
            return 1;
        }
        if (attempt_ms < 1 || attempt_ms > 86400000) return -901;
        if (attempts < 1 || attempts > 1000) return -902;
        if (pause_ms < 0 || pause_ms > 3600000) return -903;
        grd_svr::GSvrClientTiming t;
        t.attempt_limit_ms = attempt_ms;
        t.attempts = attempts;
        t.retry_pause_ms = pause_ms;
        lorv::set_client_timing(t);
        return 1;
    } catch (...) {
        return -900;
    }
}
LORV_R_TWIN(lorv_set_client_timing, int, int, int)
