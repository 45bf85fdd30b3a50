// Machine utilities in their Linux form.
//
// fileinfo: a path, a folder (with or without a trailing '/') or a pattern with
// '*' and '?' in its last component; sizes in megabytes of 1 000 000 bytes, the
// newest last-write time in local time, and the free megabytes of the file system
// that holds the path.
#include "host/utilities.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include "host/call_log.h"
#include "platform/platform.h"

namespace lorv {

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct FileTime {
    std::int64_t seconds = std::numeric_limits<std::int64_t>::min();
    int nanos = 0;
    bool operator<(const FileTime& o) const {
        return seconds < o.seconds || (seconds == o.seconds && nanos < o.nanos);
    }
};

FileTime mtime_of(const struct stat& st) {
    FileTime t;
    t.seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    t.nanos = static_cast<int>(st.st_mtim.tv_nsec);
    return t;
}

std::string text_of(const FileTime& t) { return file_time_text(t.seconds, t.nanos / 1000000); }

// Free megabytes of the file system holding `path`; a path that does not exist
// (a pattern, a missing file) is asked about through its nearest existing folder.
int free_megabytes(const std::string& path) {
    std::string p = path.empty() ? std::string(".") : path;
    for (int guard = 0; guard < 4096; ++guard) {
        struct stat st{};
        if (stat(p.c_str(), &st) == 0) break;
        auto slash = p.find_last_of('/');
        if (slash == std::string::npos) {
            p = ".";
            break;
        }
        p = slash == 0 ? std::string("/") : p.substr(0, slash);
    }
    auto bytes = platform::free_disk_bytes(p);
    if (!bytes) return 0;
    // The low 32 bits of the quotient, as the interface's 32-bit integer.
    return static_cast<int>(static_cast<std::uint32_t>(*bytes / 1000000ULL));
}

struct Aggregate {
    bool searched = false;  // the search matched at least one entry
    bool found = false;     // at least one match was not a folder
    FileTime latest;
    double size_mb = 0.0;
};

// All entries of `folder` matching `pattern` (hidden files included, as on a
// system without hidden-name conventions). "." and ".." count as matches, as a
// directory search reports them, so that a folder holding nothing or only
// folders is an answer and not "no match"; folders are skipped in the sums.
Aggregate aggregate(const std::string& folder, const std::string& pattern) {
    Aggregate a;
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return a;
    std::string base = folder.empty() ? std::string(".") : folder;
    if (base.back() != '/') base += '/';
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (fnmatch(pattern.c_str(), name, 0) != 0) continue;
        a.searched = true;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st{};
        if (stat((base + name).c_str(), &st) != 0) continue;  // vanished or a dangling link
        if (S_ISDIR(st.st_mode)) continue;
        FileTime t = mtime_of(st);
        if (!a.found || a.latest < t) a.latest = t;
        a.found = true;
        a.size_mb += static_cast<double>(st.st_size) / 1000000.0;
    }
    closedir(d);
    return a;
}

// Writes `text` into an output string whose room is its length on entry; false
// (nothing written) when the room is too small.
bool fits(const char* out, const std::string& text) { return std::strlen(out) >= text.size(); }

}  // namespace

std::string file_time_text(std::int64_t seconds, int milliseconds) {
    const std::tm tm = platform::local_calendar_time(seconds);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d %s %d, %02d:%02d:%02d:%03d", tm.tm_mday,
                  kMonths[(tm.tm_mon % 12 + 12) % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec, milliseconds);
    return buf;
}

int process_id_of_caller() { return platform::process_id(); }

}  // namespace lorv

using lorv::log_entering;
using lorv::log_returned;

extern "C" LORV_EXPORT int fileinfo(char* file_spec, char* file_time, double* size_mb, int* free_mb) {
    log_entering("fileinfo");
    if (!file_spec) return log_returned("fileinfo", -861);
    if (!file_time) return log_returned("fileinfo", -862);
    if (!size_mb) return log_returned("fileinfo", -863);
    if (!free_mb) return log_returned("fileinfo", -864);
    try {
        std::string spec = file_spec;
        if (!spec.empty() && spec.back() == '/') spec += "*";
        if (spec.size() > 257) return -866;

        const int free = lorv::free_megabytes(spec);
        std::string folder, pattern;
        bool is_pattern = platform::has_wildcards(spec);
        double size = 0.0;
        std::string text;
        if (!is_pattern) {
            struct stat st{};
            if (stat(spec.c_str(), &st) != 0) {
                *size_mb = 0.0;
                *free_mb = free;
                return -865;
            }
            if (S_ISDIR(st.st_mode)) {
                folder = spec;
                pattern = "*";
                is_pattern = true;
            } else {
                size = static_cast<double>(st.st_size) / 1000000.0;
                text = lorv::text_of(lorv::mtime_of(st));
            }
        } else {
            auto slash = spec.find_last_of('/');
            folder = slash == std::string::npos ? std::string(".")
                     : slash == 0               ? std::string("/")
                                                : spec.substr(0, slash);
            pattern = slash == std::string::npos ? spec : spec.substr(slash + 1);
        }
        if (is_pattern) {
            lorv::Aggregate a = lorv::aggregate(folder, pattern);
            if (!a.searched) {
                *size_mb = 0.0;
                *free_mb = free;
                return -865;
            }
            size = a.size_mb;
            if (a.found) text = lorv::text_of(a.latest);
        }
        // The output string's room is its length on entry: refuse one too short
        // for the text instead of writing past it.
        if (!lorv::fits(file_time, text)) return log_returned("fileinfo", -862);
        *size_mb = size;
        *free_mb = free;
        std::memcpy(file_time, text.c_str(), text.size() + 1);
        return 1;
    } catch (...) {
        return -860;
    }
}
LORV_R_TWIN(fileinfo, char*, char*, double*, int*)

extern "C" LORV_EXPORT int computername(char* computer_name) {
    log_entering("computername");
    if (!computer_name) return log_returned("computername", -541);
    try {
        // Linux host names reach 64 characters (HOST_NAME_MAX), and every request
        // packet carries the whole name: a name is taken wherever it fits the
        // output. When the system gives none, more than it can have, or a name
        // longer than the output holds, the caller gets the empty string, as when
        // the system cannot deliver the name at all.
        const std::string name = platform::computer_name();
        if (name.empty() || name.size() > lorv::kMaxComputerName || !lorv::fits(computer_name, name)) {
            computer_name[0] = '\0';
            return -542;
        }
        std::memcpy(computer_name, name.c_str(), name.size() + 1);
        return 1;
    } catch (...) {
        computer_name[0] = '\0';
        return -540;
    }
}
LORV_R_TWIN(computername, char*)

// The exported name shadows the C library's getpid for whoever looks it up in
// this library; the id itself comes from the platform layer, never from a call
// to getpid, which could land here again.
static int getpid_op() {
    log_entering("getpid");
    return lorv::process_id_of_caller();
}
extern "C" LORV_EXPORT pid_t getpid() noexcept { return getpid_op(); }
extern "C" LORV_EXPORT int R_getpid(int* result) { return lorv::store_result(result, getpid_op()); }

extern "C" LORV_EXPORT int shortpath(char* full_path, char* short_path) {
    log_entering("shortpath");
    if (!full_path) return log_returned("shortpath", -881);
    if (!short_path) return log_returned("shortpath", -882);
    try {
        auto shortened = platform::short_path(full_path);
        if (!shortened) return -883;
        if (shortened->size() + 1 > 259) return -884;
        if (!lorv::fits(short_path, *shortened)) return log_returned("shortpath", -885);
        std::memcpy(short_path, shortened->c_str(), shortened->size() + 1);
        return 1;
    } catch (...) {
        return -860;
    }
}
LORV_R_TWIN(shortpath, char*, char*)
