// Advisory write locks of grid folders (see grid_lock.h).
#include "gridio/grid_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <utility>

#include "gridio/gridio_codes.h"

namespace gridio {

struct GridLock::Entry {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int count = 0;
    pid_t pid = 0;
    std::thread::id owner;
    std::string path;  // where the lock file is, for its removal at the last release
};

namespace {

using Key = std::pair<dev_t, ino_t>;

struct Registry {
    std::mutex m;
    std::condition_variable released;
    std::map<Key, std::shared_ptr<GridLock::Entry>> held;
};
Registry& registry() {
    static auto* r = new Registry;  // never destroyed: layers may close at exit
    return *r;
}

bool ofd_lock(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Whether `fd` is still the lock file at `path` (the folder was not renamed or
// replaced under us).
bool still_at(int fd, const std::string& path) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int lock_wait_ms() {
    if (const char* v = std::getenv("LORV_LOCK_WAIT_MS")) {
        char* end = nullptr;
        const long ms = std::strtol(v, &end, 10);
        if (end != v && *end == '\0' && ms >= 0) return static_cast<int>(std::min(ms, 3600000L));
    }
    return 5000;
}

void clear_stale_lock(const std::string& folder) {
    const std::string path = folder + "/" + kLockFile;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    auto it = r.held.find(Key{st.st_dev, st.st_ino});
    if (it != r.held.end() && it->second->pid == ::getpid()) return;  // ours, in use
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    // A writer that opened the file but has not locked it yet finds it gone once it
    // has, and makes a new one.
    if (ofd_lock(fd, F_WRLCK)) {
        if (still_at(fd, path)) ::unlink(path.c_str());
        ofd_lock(fd, F_UNLCK);
    }
    ::close(fd);
}

GridLock::GridLock(GridLock&& other) noexcept : m_Entry(std::move(other.m_Entry)) {}

GridLock& GridLock::operator=(GridLock&& other) noexcept {
    if (this != &other) {
        release();
        m_Entry = std::move(other.m_Entry);
    }
    return *this;
}

int GridLock::acquire(const std::string& folder) {
    release();
    struct stat st {};
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kNotFound;
    const std::string path = folder + "/" + kLockFile;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lock_wait_ms());
    auto pause = std::chrono::milliseconds(1);
    Registry& r = registry();
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kNotFound;
            return kIoFailure;
        }
        struct stat fst {};
        if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
            ::close(fd);
            return kIoFailure;
        }
        const Key key{fst.st_dev, fst.st_ino};
        std::unique_lock<std::mutex> g(r.m);
        auto it = r.held.find(key);
        if (it != r.held.end() && it->second->pid != ::getpid()) {
            // Inherited through fork: the lock is the parent's, not ours.
            r.held.erase(it);
            it = r.held.end();
        }
        if (it != r.held.end()) {
            ::close(fd);
            if (it->second->owner == std::this_thread::get_id()) {
                ++it->second->count;
                m_Entry = it->second;
                return kOk;
            }
            // Another thread of this process writes: wait for it as for a process.
            if (r.released.wait_until(g, deadline) == std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline)
                return kBusy;
            continue;
        }
        if (ofd_lock(fd, F_WRLCK)) {
            if (!still_at(fd, path)) {
                ofd_lock(fd, F_UNLCK);
                ::close(fd);
                g.unlock();
                if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kNotFound;
                continue;  // a new folder is at the path now: lock its file
            }
            auto e = std::make_shared<Entry>();
            e->fd = fd;
            e->dev = fst.st_dev;
            e->ino = fst.st_ino;
            e->count = 1;
            e->pid = ::getpid();
            e->owner = std::this_thread::get_id();
            e->path = path;
            r.held[key] = e;
            m_Entry = e;
            return kOk;
        }
        const int err = errno;
        ::close(fd);
        g.unlock();
        if (err != EAGAIN && err != EACCES && err != EINTR) return kIoFailure;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return kBusy;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

void GridLock::moved_to(const std::string& folder) {
    if (!m_Entry) return;
    std::lock_guard<std::mutex> g(registry().m);
    m_Entry->path = folder + "/" + kLockFile;
}

void GridLock::release() {
    if (!m_Entry) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    if (--m_Entry->count == 0) {
        if (m_Entry->pid == ::getpid()) {
            // The lock file goes while still locked, so the folder is left as it
            // was; a writer that opened it meanwhile finds it gone from the path and
            // makes a new one. Unlocked explicitly: a forked child holding a copy of
            // the descriptor must not keep the lock alive.
            // The folder may have been renamed meanwhile (a swap puts a locked new
            // folder in place): the system knows where the file is now.
            std::string where = m_Entry->path;
            char buf[4096];
            const std::string fd_link = "/proc/self/fd/" + std::to_string(m_Entry->fd);
            const ssize_t n = ::readlink(fd_link.c_str(), buf, sizeof buf - 1);
            if (n > 0) where.assign(buf, static_cast<std::size_t>(n));
            struct stat st {};
            if (::stat(where.c_str(), &st) == 0 && st.st_dev == m_Entry->dev && st.st_ino == m_Entry->ino)
                ::unlink(where.c_str());
            ofd_lock(m_Entry->fd, F_UNLCK);
        }
        ::close(m_Entry->fd);
        auto it = r.held.find(Key{m_Entry->dev, m_Entry->ino});
        if (it != r.held.end() && it->second == m_Entry) r.held.erase(it);
        r.released.notify_all();
    }
    m_Entry.reset();
}

}  // namespace gridio
