// Small platform layer: the few operating-system services the libraries need,
// in their POSIX form (dynamic loading, a re-entrant lock, a developer trace,
// machine facts, file search).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// ---- dynamic loading -------------------------------------------------------
using LibHandle = void*;
// Opens a shared library by path or name (RTLD_NOW | RTLD_LOCAL); null on failure.
LibHandle lib_open(const std::string& name);
void* lib_symbol(LibHandle lib, const char* name);
void lib_close(LibHandle lib);
// Text of the last loader error, empty when none.
std::string lib_error();
// Folder (without trailing '/') of the shared object that contains `address`;
// empty when it cannot be told.
std::string folder_of_address(const void* address);

// ---- locking ---------------------------------------------------------------
// Re-entrant like a Windows critical section: the owning thread may enter again.
class Mutex {
public:
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    bool try_lock() { return m_.try_lock(); }
private:
    std::recursive_mutex m_;
};

// ---- developer trace (the debugger output of the original platform) --------
// Lines go to the installed sink; without one they are dropped.
using TraceSink = std::function<void(const std::string&)>;
void trace(const std::string& text);
// Installs a sink (empty function removes it); returns the previous one.
TraceSink set_trace_sink(TraceSink sink);

// ---- machine facts ---------------------------------------------------------
// The machine's host name (up to 64 characters on Linux); empty when the system
// does not give it.
std::string computer_name();
// Replaces where computer_name takes the name from (tests: names the machine does
// not have, or a source that throws); an empty function restores the system's.
void set_computer_name_source(std::function<std::string()> source);
int process_id();
// Available physical memory in bytes. Tests may override what it reports.
std::uint64_t available_physical_memory();
void set_available_memory_override(std::optional<std::uint64_t> bytes);
// Free bytes on the file system holding `path`; nullopt when it cannot be told.
std::optional<std::uint64_t> free_disk_bytes(const std::string& path);

// ---- files -----------------------------------------------------------------
struct FileEntry {
    std::string name;        // entry name only
    std::string path;        // folder + '/' + name
    bool is_directory = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // seconds since the epoch
};
// Entries of `folder` whose names match `pattern` ('*' and '?'), sorted by name.
// "." and ".." are never listed.
std::vector<FileEntry> find_files(const std::string& folder, const std::string& pattern);
// True when `pattern` contains '*' or '?'.
bool has_wildcards(const std::string& pattern);
// The short form of an existing path; Linux has no short names, so it is the path
// itself. nullopt when the path does not exist.
std::optional<std::string> short_path(const std::string& path);

}  // namespace platform

namespace platform {
// Local calendar time of `seconds_since_epoch` under the zone rules in force now:
// the rules are read afresh on every call, so a TZ the host process changes after
// start (R's Sys.setenv) counts from the next call on.
std::tm local_calendar_time(std::int64_t seconds_since_epoch);
// Local time now as "2011-Mar-07 14:02:33" (English month, whole seconds): the stamp
// both logs put in front of their lines.
std::string local_time_stamp();
// The same form for a given calendar time.
std::string local_time_stamp(std::int64_t seconds_since_epoch);
}  // namespace platform
