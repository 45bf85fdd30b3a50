#include "host/call_log.h"

#include "platform/platform.h"

namespace lorv {

std::ofstream& call_log() {
    // Never destroyed: clean_up closes the log from the library's unload hook,
    // which may run after the static objects have been torn down.
    static std::ofstream* const stream = new std::ofstream;
    return *stream;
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

// The writers never throw: they run in front of the argument tests and on the
// return paths of every operation, outside its catch-all, and a failing log (out
// of memory for the text included) must never change what an operation returns.
void log_line(const std::string& message) noexcept {
    std::ofstream& s = call_log();
    if (!s.is_open()) return;
    try {
        s << platform::local_time_stamp() << " | " << message << '\n';
        s.flush();
    } catch (...) {
    }
    s.clear();  // an output error must not silence the lines after it
}

void log_entering(const char* name) noexcept {
    if (!call_log_is_open()) return;
    try {
        log_line(std::string("Entering ") + (name ? name : ""));
    } catch (...) {
    }
}

int log_returned(const char* name, int code) noexcept {
    if (!call_log_is_open()) return code;
    try {
        log_line(std::string(name ? name : "") + " returned with code: " + std::to_string(code));
    } catch (...) {
    }
    return code;
}

}  // namespace lorv
