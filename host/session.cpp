#include "host/session.h"

#include <typeinfo>

#include <boost/algorithm/string/trim.hpp>
#include <boost/core/demangle.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "grd_svr/client/GSvrClientImpl.h"
#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/service/GSvrIO.h"
#include "grd_svr/service/GSvrLog.h"
#include "host/call_log.h"
#include "host/entry_frame.h"
#include "host/gio_holder.h"
#include "platform/interrupt.h"

namespace lorv {

namespace {

std::optional<grd_svr::GSvrClientTiming>& client_timing() {
    static auto* timing = new std::optional<grd_svr::GSvrClientTiming>();
    return *timing;
}

const char* const kCallLogFile = "lorv_lib_log.txt";
const char* const kServiceLogFile = "grid_server_log.txt";

// Io mode 1: client and ping. Returns 1 or the failure code.
int open_remote(Session& s) {
    try {
        if (s.source_name.empty()) return -624;
        auto& timing = client_timing();
        s.client = timing ? grd_svr::CreateGSvrClient(s.source_name, s.port, &call_log(), *timing)
                          : grd_svr::CreateGSvrClient(s.source_name, s.port, &call_log());
        if (!s.client) return -628;
        platform::clear_interrupt();  // a stop asked for before this call is not this call's
        boost::shared_ptr<grd_svr::CGSvrPacket> ping =
            boost::make_shared<grd_svr::CGSvrPk_PingServer>(grd_svr::atRequest);
        boost::shared_ptr<grd_svr::CGSvrPacket> answer = s.client->Exchange(ping);
        std::string text;
        if (!grd_svr::GSvrPacketCast<grd_svr::CGSvrPk_PingServer>(answer, grd_svr::atResponse, text))
            return -625;
        return 1;
    } catch (const grd_svr::CGSvrInterrupted&) {
        platform::clear_interrupt();  // answered by this code; the next call starts afresh
        return platform::kInterruptedCode;
    } catch (...) {
        return -629;
    }
}

// Io mode 2: the grid library holder (once per process) and the service.
int open_local(Session& s, const char* root) {
    try {
        if (gio_holder_ensure_loaded())
            s.service = boost::make_shared<grd_svr::CGSvrIO>(root, 2, s.service_log.get());
        if (!s.service) return -627;
        return 1;
    } catch (...) {
        return -626;
    }
}

}  // namespace

// Never destroyed by the C++ run time: clean_up runs from the library's unload
// hook, which may come after static destructors have run, and must still find
// the session intact.
Session& session() {
    static auto* s = new Session();
    return *s;
}

void session_teardown() {
    Session& s = session();
    s.io_mode = 0;
    s.source_name.clear();
    s.port = 0;
    s.service.reset();
    s.client.reset();
    call_log_close();
    s.service_log.reset();
}

void session_release_gio_holder() { gio_holder_release(); }

void set_client_timing(std::optional<grd_svr::GSvrClientTiming> timing) {
    client_timing() = timing;
    // The open session's client takes it for its next exchange too.
    if (auto* c = dynamic_cast<grd_svr::CGSvrClient*>(session().client.get()))
        c->SetTiming(timing ? *timing : grd_svr::GSvrClientTiming());
}

void set_client_timing_for_tests(std::optional<grd_svr::GSvrClientTiming> timing) { set_client_timing(timing); }

namespace {

// The router; `answered` tells whether a response came back.
int route(boost::shared_ptr<grd_svr::CGSvrPacket>& packet, bool& answered) {
    answered = false;
    try {
        Session& s = session();
        boost::shared_ptr<grd_svr::CGSvrPacket> response;
        if (s.io_mode == 1 && s.client) {
            platform::clear_interrupt();
            response = s.client->Exchange(packet);
        } else if (s.io_mode == 2 && s.service) {
            std::string message;
            response = s.service->ProcessPacket(packet, message);
        } else {
            return -630;
        }
        packet = response;
        if (!packet) return -631;
        answered = true;
        return packet->GetErrorCode();
    } catch (const grd_svr::CGSvrInterrupted&) {
        // The request may or may not have reached the server; the packet is kept
        // as it was sent. The stop is answered by this code: the next call,
        // whichever it is, starts afresh.
        platform::clear_interrupt();
        return platform::kInterruptedCode;
    } catch (...) {
        return -620;
    }
}

std::string packet_text(const grd_svr::CGSvrPacket& p) {
    return boost::str(boost::format("%s | %s | %s | %s") % boost::core::demangle(typeid(p).name()) %
                      boost::trim_copy(grd_svr::ActionIDText(p.GetActionID())) %
                      boost::trim_copy(grd_svr::ActionTypeText(p.GetActionType())) %
                      boost::trim_copy(grd_svr::ErrorCodeText(p.GetErrorCode())));
}

}  // namespace

int submit_request(boost::shared_ptr<grd_svr::CGSvrPacket>& packet) {
    bool answered = false;
    return route(packet, answered);
}

int submit_for_answer(boost::shared_ptr<grd_svr::CGSvrPacket>& packet, int failure_code) {
    if (!packet) return submit_request(packet);
    const std::type_info& sent_type = typeid(*packet);
    const int sent_action = packet->GetActionID();
    const std::string sent = call_log_is_open() ? packet_text(*packet) : std::string();
    bool answered = false;
    const int code = route(packet, answered);
    if (!answered) return code;
    const grd_svr::CGSvrPacket& got = *packet;
    if (typeid(got) == sent_type && got.GetActionID() == sent_action && got.GetActionType() == grd_svr::atResponse)
        return code;
    // An answer of another class that reports a failure (the server's own error
    // packet for a body it could not decode) carries the peer's reason: its code
    // passes through as every service code does. Only an answer claiming success
    // for some other request is turned into the operation's failure.
    const bool reports_failure = got.GetActionType() == grd_svr::atResponse && code != grd_svr::ErrNone;
    // A peer that echoes the request or answers another one: nothing in it
    // belongs to this call.
    try {
        if (call_log_is_open())
            log_line("  not the answer to the request\n"
                     "                           sent    : " + sent + "\n"
                     "                           received: " + packet_text(got));
    } catch (...) {
    }
    packet.reset();
    return reports_failure ? code : failure_code;
}

}  // namespace lorv

extern "C" LORV_EXPORT int gridinit(int io_mode, char* source_name, int source_port, int do_log) {
    using namespace lorv;
    Session& s = session();
    if (do_log != 0 && s.io_mode == 0) {
        try {
            s.service_log = grd_svr::CreateGSvrLog(false, true, kServiceLogFile);
            // A stream left open by an earlier gridinit that failed its argument
            // tests keeps taking lines.
            call_log_open(kCallLogFile);
        } catch (...) {
            session_teardown();
            return -620;
        }
    }
    log_entering("gridinit");
    if (io_mode != 1 && io_mode != 2) return log_returned("gridinit", -621);
    if (!source_name) return log_returned("gridinit", -622);
    if (s.io_mode != 0) return log_returned("gridinit", -623);
    // The resolver would take a port beyond the TCP range modulo 65536 and talk to
    // some other service; io mode 2 never uses the port.
    if (io_mode == 1 && source_port > kMaxPort) return log_returned("gridinit", kBadPortCode);

    int code = -620;
    try {
        s.io_mode = io_mode;
        s.source_name = source_name;
        s.port = source_port > 0 ? source_port : kDefaultGridServerPort;
        if (call_log_is_open()) {
            log_line(boost::str(boost::format("  Session parameters\n"
                                              "                           io_mode    : %d\n"
                                              "                           source_name: %s\n"
                                              "                           source_port: %d\n"
                                              "                           do_log     : %d") %
                                io_mode % source_name % source_port % do_log));
        }
        code = io_mode == 1 ? open_remote(s) : open_local(s, source_name);
    } catch (...) {
        code = -620;
    }
    if (code != 1) {
        session_teardown();  // closes the call log: no return line for these codes
        return log_returned("gridinit", code);
    }
    return log_returned("gridinit", 1);
}
LORV_R_TWIN(gridinit, int, char*, int, int)
