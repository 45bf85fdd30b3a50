// The call log: one process-wide text stream that operations write their entry
// line, return line and parameter records to. Closed until the session opens it;
// while it is closed every write is dropped silently. Output errors are ignored.
#pragma once

#include <fstream>
#include <string>

namespace lorv {

// The stream itself (the session owns its opening and closing; the client keeps a
// non-owning pointer to it).
std::ofstream& call_log();

// Opens `path` for appending (existing lines stay). Returns whether it is open.
// Opening an already open stream keeps it open and taking lines.
bool call_log_open(const std::string& path);
void call_log_close();
bool call_log_is_open();

// "<stamp> | <message>\n", flushed; a message with line breaks keeps one stamp.
void log_line(const std::string& message) noexcept;
// "Entering <name>"
void log_entering(const char* name) noexcept;
// "<name> returned with code: <code>"; yields code.
int log_returned(const char* name, int code) noexcept;

}  // namespace lorv
