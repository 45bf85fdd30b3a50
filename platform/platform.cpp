/*
 * Answers questions about the Linux host for the rest of the program: shared libraries, host name,
 * process id, free memory and disk, directory listings and local time. Failures come back as null,
 * empty, zero or nullopt values rather than as exceptions of its own. Three replaceable settings
 * (trace sink, memory override, name source) are process-wide, each behind its own mutex, and a
 * query consults its setting before asking the system. The remaining functions keep no state here.
 */
#include "platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <sstream>

namespace platform {

// RTLD_NOW resolves undefined functions at once, so a library with a missing dependency fails here
// with nullptr instead of at a later call. RTLD_LOCAL keeps its symbols from satisfying libraries
// loaded afterwards.
LibHandle lib_open(const std::string& name) {
    if (name.empty()) return nullptr;
    return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* lib_symbol(LibHandle lib, const char* name) {
    if (!lib || !name) return nullptr;
    return dlsym(lib, name);
}

void lib_close(LibHandle lib) {
    if (lib) dlclose(lib);
}

// dlerror clears the message as it hands it over, so read it right after the failure; a second
// call gives an empty string.
std::string lib_error() {
    const char* e = dlerror();
    return e ? std::string(e) : std::string();
}

std::string folder_of_address(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname) return {};
    std::string file = info.dli_fname;
    char resolved[PATH_MAX];
    // Links are resolved first, so the folder is that of the real file; if realpath fails, the
    // loader's own name is kept. "/opt/a/x.so" gives "/opt/a", "/x.so" gives "/", and a bare
    // "x.so" gives ".".
    if (realpath(file.c_str(), resolved)) file = resolved;
    auto slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return file.substr(0, slash);
}

namespace {
// Function-local statics are built on first use, so these settings already work when another
// file's static initialiser calls in.
std::mutex& trace_mutex() {
    static std::mutex m;
    return m;
}
TraceSink& trace_sink() {
    static TraceSink s;
    return s;
}
std::mutex& memory_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::uint64_t>& memory_override() {
    static std::optional<std::uint64_t> v;
    return v;
}
std::mutex& name_mutex() {
    static std::mutex m;
    return m;
}
std::function<std::string()>& name_source() {
    static std::function<std::string()> s;
    return s;
}
}  // namespace

// The sink runs with the mutex held, which keeps messages from overlapping. It must therefore not
// call trace or set_trace_sink itself: the mutex is not recursive.
void trace(const std::string& text) {
    std::lock_guard<std::mutex> g(trace_mutex());
    if (trace_sink()) trace_sink()(text);
}

// Hands back the previous sink so that a caller can restore it later.
TraceSink set_trace_sink(TraceSink sink) {
    std::lock_guard<std::mutex> g(trace_mutex());
    TraceSink old = std::move(trace_sink());
    trace_sink() = std::move(sink);
    return old;
}

std::string computer_name() {
    std::function<std::string()> source;
    {
        std::lock_guard<std::mutex> g(name_mutex());
        // Copied under the lock but called after its release, so a slow source blocks nobody and
        // may itself replace the source.
        source = name_source();
    }
    if (source) return source();
    // Room for the longest name and its NUL: gethostname refuses a buffer that
    // cannot hold both.
    char buf[HOST_NAME_MAX + 1] = {0};
    if (gethostname(buf, sizeof buf) != 0) return {};
    buf[HOST_NAME_MAX] = '\0';
    return buf;
}

void set_computer_name_source(std::function<std::string()> source) {
    std::lock_guard<std::mutex> g(name_mutex());
    name_source() = std::move(source);
}

int process_id() { return static_cast<int>(syscall(SYS_getpid)); }

std::uint64_t available_physical_memory() {
    {
        std::lock_guard<std::mutex> g(memory_mutex());
        if (memory_override()) return *memory_override();
    }
    // MemAvailable is what the kernel can hand out without swapping, the closest
    // match to "available physical memory".
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kb = 0;
    std::string unit;
    // Reads name, number and unit per round: "MemAvailable: 2048 kB" returns 2097152.
    while (in >> key >> kb >> unit) {
        if (key == "MemAvailable:") return kb * 1024ULL;
    }
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, hence the sign tests before the casts to unsigned. A result
    // of 0 means the amount is unknown.
    if (pages > 0 && page > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    return 0;
}

void set_available_memory_override(std::optional<std::uint64_t> bytes) {
    std::lock_guard<std::mutex> g(memory_mutex());
    memory_override() = bytes;
}

std::optional<std::uint64_t> free_disk_bytes(const std::string& path) {
    struct statvfs s{};
    if (statvfs(path.empty() ? "." : path.c_str(), &s) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000.
    return static_cast<std::uint64_t>(s.f_bavail) * static_cast<std::uint64_t>(s.f_frsize);
}

bool has_wildcards(const std::string& pattern) {
    return pattern.find_first_of("*?") != std::string::npos;
}

std::vector<FileEntry> find_files(const std::string& folder, const std::string& pattern) {
    std::vector<FileEntry> out;
    std::string dir = folder.empty() ? std::string(".") : folder;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // FNM_PERIOD makes a leading dot match only a literal dot: "*" passes over ".profile",
        // ".*" finds it.
        if (fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
        FileEntry fe;
        fe.name = name;
        fe.path = (dir == "/" ? std::string() : dir) + "/" + name;
        struct stat st{};
        // stat follows links, so a link to a folder counts as a folder. An entry that cannot be
        // read, such as a dangling link, is still listed, with these fields left as constructed.
        if (stat(fe.path.c_str(), &st) == 0) {
            fe.is_directory = S_ISDIR(st.st_mode);
            fe.size = static_cast<std::uint64_t>(st.st_size);
            fe.mtime = static_cast<std::int64_t>(st.st_mtime);
        }
        out.push_back(std::move(fe));
    }
    closedir(d);
    // readdir promises no order; sorting by name makes the result repeatable.
    std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
    return out;
}

std::optional<std::string> short_path(const std::string& path) {
    struct stat st{};
    if (path.empty() || stat(path.c_str(), &st) != 0) return std::nullopt;
    return path;
}

}  // namespace platform

#include <cstdio>
#include <ctime>

namespace platform {

std::tm local_calendar_time(std::int64_t seconds_since_epoch) {
    // localtime_r, unlike localtime, may keep the zone it read first; tzset reads
    // TZ and the zone files again.
    tzset();
    std::time_t t = static_cast<std::time_t>(seconds_since_epoch);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string local_time_stamp(std::int64_t seconds_since_epoch) {
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm tm = local_calendar_time(seconds_since_epoch);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%s-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  months[(tm.tm_mon % 12 + 12) % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string local_time_stamp() { return local_time_stamp(static_cast<std::int64_t>(std::time(nullptr))); }

}  // namespace platform
