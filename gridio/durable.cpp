// Durable file changes and crash points (see durable.h).
#include "gridio/durable.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace gridio {
namespace durable {

namespace {

constexpr const char* kTempSuffix = ".lvtmp";
constexpr std::size_t kHashDigits = 16;
// Temporaries are the grid's small files and its index: at most the index's limit.
constexpr std::uint64_t kMaxTemporary = (1ull << 30) + 100;

std::atomic<std::uint64_t> g_steps{0};

struct CrashPlan {
    std::mutex m;
    std::string spec;  // the variable's text the counts belong to
    std::string step;
    std::uint64_t at = 0, seen = 0;
};
CrashPlan& plan() {
    static auto* p = new CrashPlan;  // never destroyed
    return *p;
}

bool syncing() {
    const char* v = std::getenv("LORV_UNSAFE_NO_SYNC");
    return !(v && std::strcmp(v, "1") == 0);
}

// 64-bit hash of bytes: tells a complete temporary from one cut short, not meant to
// stand against an adversary (who could remove the file anyway).
// Fed in pieces whose lengths are multiples of 8 but for the last.
struct Hasher {
    std::uint64_t h = 0xCBF29CE484222325ull, n = 0;
    void add(const std::uint8_t* p, std::size_t len) {
        std::size_t i = 0;
        for (; i + 8 <= len; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            h = (h ^ w) * 0x100000001B3ull;
            h ^= h >> 31;
        }
        for (; i < len; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
        n += len;
    }
    std::uint64_t done() const {
        std::uint64_t x = (h ^ n) * 0xBF58476D1CE4E5B9ull;
        return x ^ (x >> 29);
    }
};

std::uint64_t hash_bytes(const std::uint8_t* p, std::size_t n) {
    Hasher hs;
    hs.add(p, n);
    return hs.done();
}

std::string hex64(std::uint64_t v) {
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
std::string leaf_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        crash_point("write");
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The temporary's name for content hashing to h: "<leaf>.<hash>.lvtmp" beside it.
std::string temporary_for(const std::string& path, std::uint64_t h) { return path + "." + hex64(h) + kTempSuffix; }

// Removes the temporary at `path` when its bytes hash to the value its name carries.
bool remove_if_proved(const std::string& path) {
    const std::string leaf = leaf_of(path);
    if (!is_temporary_name(leaf)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxTemporary;
    // Hashed a piece at a time: the file is read once, never held whole.
    Hasher hs;
    std::vector<std::uint8_t> b(1u << 20);
    for (std::uint64_t at = 0; ok && at < static_cast<std::uint64_t>(st.st_size);) {
        const ssize_t r = ::pread(fd, b.data(), b.size(), static_cast<off_t>(at));
        if (r <= 0) {
            ok = false;
            break;
        }
        std::size_t got = static_cast<std::size_t>(r);
        // Pieces of whole words but the last.
        if (got % 8 && at + got < static_cast<std::uint64_t>(st.st_size)) got -= got % 8;
        hs.add(b.data(), got);
        at += got;
    }
    ::close(fd);
    if (!ok || hs.n != static_cast<std::uint64_t>(st.st_size)) return false;
    const std::size_t h = leaf.size() - std::strlen(kTempSuffix) - kHashDigits;
    if (leaf.compare(h, kHashDigits, hex64(hs.done())) != 0) return false;
    return ::unlink(path.c_str()) == 0;
}

}  // namespace

void crash_point(const char* step) {
    g_steps.fetch_add(1, std::memory_order_relaxed);
    const char* v = std::getenv("LORV_CRASH_AT");
    if (v == nullptr || *v == '\0') return;
    CrashPlan& p = plan();
    std::lock_guard<std::mutex> g(p.m);
    if (p.spec != v) {
        p.spec = v;
        p.seen = 0;
        p.at = 0;
        const char* colon = std::strrchr(v, ':');
        if (colon == nullptr) return;
        p.step.assign(v, static_cast<std::size_t>(colon - v));
        p.at = std::strtoull(colon + 1, nullptr, 10);
    }
    if (p.at == 0) return;
    if (p.step != "*" && p.step != step) return;
    if (++p.seen == p.at) {
        ::kill(::getpid(), SIGKILL);
        ::_exit(137);  // not reached
    }
}

std::uint64_t steps_reached() { return g_steps.load(std::memory_order_relaxed); }

bool sync_fd(int fd) {
    crash_point("sync");
    if (!syncing()) return true;
    return ::fsync(fd) == 0;
}

bool sync_dir(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = sync_fd(fd);
    ::close(fd);
    return ok;
}

bool pwrite_all(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        crash_point("write");
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
        at += static_cast<std::uint64_t>(w);
    }
    return true;
}

Prepared::~Prepared() { discard(); }

void Prepared::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (named_) ::unlink(temp_.c_str());
    named_ = false;
}

bool Prepared::prepare(const std::string& path, const std::uint8_t* p, std::size_t n) {
    discard();
    path_ = path;
    hash_ = hash_bytes(p, n);
    temp_ = temporary_for(path, hash_);
    const std::string folder = folder_of(path);
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // An unnamed file is named through /proc; without it, the temporary is named at once.
    if (fd_ >= 0 && ::access(("/proc/self/fd/" + std::to_string(fd_)).c_str(), F_OK) != 0) {
        ::close(fd_);
        fd_ = -1;
        errno = EOPNOTSUPP;
    }
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
        // No unnamed files here: the temporary gets its name now.
        for (int k = 0; fd_ < 0 && k <= 8; ++k) {
            if (k > 0) temp_ = temporary_for(path + "." + std::to_string(k), hash_);  // the user's is there
            remove_if_proved(temp_);  // one of ours, left by a kill
            fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        named_ = fd_ >= 0;
    }
    if (fd_ < 0) return false;
    if (!write_all(fd_, p, n) || !sync_fd(fd_)) {
        discard();
        return false;
    }
    return true;
}

bool Prepared::publish() {
    if (fd_ < 0) return false;
    if (!named_) {
        // Named only once whole and synced.
        crash_point("link");
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        auto link = [&] { return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0; };
        named_ = link() || (errno == EEXIST && remove_if_proved(temp_) && link());
        // A file of the user's under that very name: another name of the same form.
        for (int k = 1; !named_ && errno == EEXIST && k <= 8; ++k) {
            temp_ = temporary_for(path_ + "." + std::to_string(k), hash_);
            named_ = link() || (errno == EEXIST && remove_if_proved(temp_) && link());
        }
        if (!named_) {
            discard();
            return false;
        }
    }
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    crash_point("rename");
    if (!closed || ::rename(temp_.c_str(), path_.c_str()) != 0) {
        discard();
        return false;
    }
    named_ = false;
    return sync_dir(folder_of(path_));
}

bool replace_file(const std::string& path, const std::uint8_t* p, std::size_t n) {
    Prepared f;
    return f.prepare(path, p, n) && f.publish();
}

bool is_temporary_name(const std::string& leaf) {
    const std::size_t s = std::strlen(kTempSuffix);
    if (leaf.size() < s + kHashDigits + 2 || leaf.compare(leaf.size() - s, s, kTempSuffix) != 0) return false;
    const std::size_t h = leaf.size() - s - kHashDigits;
    if (leaf[h - 1] != '.') return false;
    for (std::size_t i = h; i < h + kHashDigits; ++i)
        if (!((leaf[i] >= '0' && leaf[i] <= '9') || (leaf[i] >= 'a' && leaf[i] <= 'f'))) return false;
    return true;
}

void clean_leftovers(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return;
    std::vector<std::string> candidates;
    while (dirent* e = ::readdir(d))
        if (is_temporary_name(e->d_name)) candidates.emplace_back(e->d_name);
    ::closedir(d);
    bool removed = false;
    for (const std::string& leaf : candidates)
        if (remove_if_proved(folder + "/" + leaf)) removed = true;
    if (removed) sync_dir(folder);
}

}  // namespace durable
}  // namespace gridio
