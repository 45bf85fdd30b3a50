#include "host/call_log.h"

#include "platform/platform.h"

namespace lorv {

std::ofstream& call_log() {
    static std::ofstream stream;
    return stream;
}

bool call_log_open(const std::string& path) {
    std::ofstream& s = call_log();
    if (s.is_open()) {
        // Asking an open stream to open again would fail it for good; the sound
        // form keeps the stream that is already taking lines.
        s.clear();
        return true;
    }
    s.clear();
    s.open(path, std::ios::out | std::ios::app);
    return s.is_open();
}

void call_log_close() {
    std::ofstream& s = call_log();
    if (s.is_open()) s.close();
    s.clear();
}

bool call_log_is_open() { return call_log().is_open(); }

void log_line(const std::string& message) {
    std::ofstream& s = call_log();
    if (!s.is_open()) return;
    try {
        s << platform::local_time_stamp() << " | " << message << '\n';
        s.flush();
    } catch (...) {
        // A failing log never changes what an operation returns.
    }
}

void log_entering(const char* name) { log_line(std::string("Entering ") + (name ? name : "")); }

int log_returned(const char* name, int code) {
    log_line(std::string(name ? name : "") + " returned with code: " + std::to_string(code));
    return code;
}

}  // namespace lorv
