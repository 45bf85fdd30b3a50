// The record and markers of a grid swap, and the proof of ownership (see swap_record.h).
#include "gridio/swap_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

namespace swaprec {

namespace {

constexpr int kPidDigits = 5, kCounterDigits = 4;
constexpr const char* kRecordHeader = "lorv grid swap 2";
constexpr const char* kMarkerHeader = "lorv grid swap marker 2";
constexpr const char* kEnd = "end";
// Records and markers are a few lines; anything longer is not one of ours.
constexpr std::size_t kMaxProofBytes = 4096;
const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

std::mutex& state_mutex() {
    static auto* m = new std::mutex;  // never destroyed: used from exit paths too
    return *m;
}
std::set<std::string>& busy_ids() {
    static auto* s = new std::set<std::string>;
    return *s;
}
std::atomic<bool>& exchange_refused() {
    static std::atomic<bool> refused{false};
    return refused;
}
const Maker*& test_maker() {
    static const Maker* m = nullptr;
    return m;
}

std::string base36(unsigned long long v, int width) {
    std::string s(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i, v /= 36) s[static_cast<std::size_t>(i)] = kDigits[v % 36];
    return s;
}
bool is_base36(const std::string& s, std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'z'))) return false;
    return true;
}

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}
bool unhex(const std::string& h, std::string& out) {
    if (h.size() % 2) return false;
    out.clear();
    for (std::size_t i = 0; i < h.size(); i += 2) {
        int v = 0;
        for (std::size_t k = i; k < i + 2; ++k) {
            const char c = h[k];
            if (c >= '0' && c <= '9') v = v * 16 + (c - '0');
            else if (c >= 'a' && c <= 'f') v = v * 16 + (c - 'a' + 10);
            else return false;
        }
        out += static_cast<char>(v);
    }
    return true;
}

// A small file's whole text; false for anything larger than a record can be, or
// that is not a regular file.
bool read_small(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxProofBytes;
    if (ok) {
        text.assign(kMaxProofBytes + 1, '\0');
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, &text[got], text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ok = got <= kMaxProofBytes;
        text.resize(got);
    }
    ::close(fd);
    return ok;
}

bool write_all(int fd, const std::string& text) {
    std::size_t put = 0;
    while (put < text.size()) {
        const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        put += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0;
}

std::string parent_dir(const std::string& path);

// Writes a new file (never one that exists), synced, so that it appears whole or not
// at all: written unnamed in its folder and then linked to its name. Where the file
// system has no unnamed files it is created in place (a kill may then leave it cut
// short, which reads as no proof: it is left alone).
bool write_new(const std::string& path, const std::string& text) {
    const int tmp = ::open(parent_dir(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (tmp >= 0) {
        bool ok = write_all(tmp, text);
        if (ok) {
            const std::string proc = "/proc/self/fd/" + std::to_string(tmp);
            ok = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
        }
        const int saved = errno;
        ::close(tmp);
        errno = saved;
        if (ok || errno == EEXIST) return ok;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, text);
    if (::close(fd) != 0) ok = false;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

std::string parent_dir(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string boot_id() {
    std::string text;
    if (!read_small("/proc/sys/kernel/random/boot_id", text)) return std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string new_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) {
        // No random source: the time and the process still make a token no user
        // file holds by chance.
        std::ostringstream s;
        s << ::getpid() << ':' << static_cast<unsigned long long>(::time(nullptr)) << ':' << &got;
        return hex(s.str()).substr(0, 32);
    }
    return hex(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string record_text(const Record& r) {
    std::ostringstream s;
    s << kRecordHeader << "\n"
      << "token " << r.token << "\n"
      << "maker " << r.maker.pid << " " << r.maker.start << " " << (r.maker.boot.empty() ? "-" : r.maker.boot) << "\n"
      << "grid " << hex(r.target) << "\n"
      << kEnd << "\n";
    return s.str();
}

bool valid_token(const std::string& t) {
    if (t.size() != 32) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// An empty folder under a name its record made free: the swap's, killed between
// making the folder and marking it, or at the end of removing it (nothing of
// anyone's is in it either way).
bool is_empty_dir(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
        const std::string leaf = e->d_name;
        if (leaf != "." && leaf != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    return empty;
}

void settle_one(const std::string& folder, const Kinds& k, const std::string& id, const Record& r,
                const GridOps& ops) {
    const std::string record = join(folder, entry_name(k.record, id));
    const std::string fresh = join(folder, entry_name(k.fresh, id));
    const std::string aside = join(folder, entry_name(k.aside, id));
    const std::string target = join(folder, r.target);
    const bool fresh_ours = has_marker(fresh, r.token) || is_empty_dir(fresh);
    if (exists_any(aside) && has_marker(aside, r.token)) {
        // The old grid was set aside, so the new one was whole: in place means done,
        // else undo. A target that is not the new grid (the new one is still beside
        // it) is not understood: everything stays.
        if (exists_any(target)) {
            if (fresh_ours) return;
            remove_marker(target, r.token);
            ops.discard(aside);
        } else {
            if (!ops.move(aside, target)) return;  // the record stays: the old grid is still aside
            remove_marker(target, r.token);
        }
    } else {
        // A marker written into the old grid just before it was to be set aside.
        if (exists_any(target)) remove_marker(target, r.token);
        // The old grid's folder emptied by a removal that was cut short before its
        // very end (the marker goes last, then the folder).
        if (is_empty_dir(aside)) ::rmdir(aside.c_str());
    }
    if (fresh_ours) ops.discard(fresh);
    ::unlink(record.c_str());
    sync_dir(folder);
}

}  // namespace

void sync_dir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool process_start(long pid, unsigned long long& start) {
    if (pid <= 0) return false;
    std::string text;
    if (!read_small("/proc/" + std::to_string(pid) + "/stat", text)) return false;
    // The command name in parentheses may hold blanks and parentheses: fields are
    // counted after the last ')'. The start time is field 22, the 20th after it.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(text.substr(close + 1));
    std::string field;
    for (int i = 0; i < 20; ++i)
        if (!(in >> field)) return false;
    try {
        start = std::stoull(field);
    } catch (...) {
        return false;
    }
    return true;
}

Maker this_process() {
    {
        std::lock_guard<std::mutex> g(state_mutex());
        if (test_maker()) return *test_maker();
    }
    static const Maker self = [] {
        Maker m;
        m.pid = static_cast<long>(::getpid());
        process_start(m.pid, m.start);
        m.boot = boot_id();
        return m;
    }();
    // A forked child is another process with another start time.
    if (self.pid != static_cast<long>(::getpid())) {
        Maker m;
        m.pid = static_cast<long>(::getpid());
        process_start(m.pid, m.start);
        m.boot = self.boot;
        return m;
    }
    return self;
}

bool is_this_process(const Maker& m) {
    const Maker me = this_process();
    return m.pid == me.pid && m.start == me.start && m.boot == me.boot;
}

bool maker_alive(const Maker& m) {
    if (m.pid <= 0) return false;
    const std::string boot = boot_id();
    if (boot.empty()) return true;  // the system does not tell: never claim
    if (m.boot != boot) return false;
    unsigned long long start = 0;
    if (!process_start(m.pid, start)) {
        if (::kill(static_cast<pid_t>(m.pid), 0) != 0 && errno == ESRCH) return false;
        return true;
    }
    return start == m.start;
}

bool exists_any(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string join(const std::string& folder, const std::string& leaf) {
    if (folder.empty()) return leaf;
    return folder.back() == '/' ? folder + leaf : folder + "/" + leaf;
}

std::string entry_name(char kind, const std::string& id) { return std::string("lv") + kind + id; }

bool parse_name(const std::string& leaf, const Kinds& k, char& kind, std::string& id) {
    if (leaf.size() != 3 + kPidDigits + 1 + kCounterDigits || leaf.compare(0, 2, "lv") != 0) return false;
    const char c = leaf[2];
    if (c != k.fresh && c != k.aside && c != k.record) return false;
    if (!is_base36(leaf, 3, kPidDigits) || leaf[3 + kPidDigits] != '_' ||
        !is_base36(leaf, 4 + kPidDigits, kCounterDigits))
        return false;
    kind = c;
    id = leaf.substr(3);
    return true;
}

bool read_record(const std::string& path, Record& r) {
    std::string text;
    if (!read_small(path, text)) return false;
    std::istringstream in(text);
    std::string header, token_line, maker_line, grid_line, end, extra;
    if (!std::getline(in, header) || !std::getline(in, token_line) || !std::getline(in, maker_line) ||
        !std::getline(in, grid_line) || !std::getline(in, end))
        return false;
    if (header != kRecordHeader || end != kEnd || std::getline(in, extra)) return false;
    if (token_line.compare(0, 6, "token ") != 0 || grid_line.compare(0, 5, "grid ") != 0 ||
        maker_line.compare(0, 6, "maker ") != 0)
        return false;
    Record out;
    out.token = token_line.substr(6);
    if (!valid_token(out.token)) return false;
    std::istringstream m(maker_line.substr(6));
    std::string boot;
    if (!(m >> out.maker.pid >> out.maker.start >> boot) || out.maker.pid <= 0) return false;
    out.maker.boot = boot == "-" ? std::string() : boot;
    if (!unhex(grid_line.substr(5), out.target) || out.target.empty() || out.target == "." ||
        out.target == ".." || out.target.find('/') != std::string::npos || out.target.find('\0') != std::string::npos)
        return false;
    r = out;
    return true;
}

bool start_swap(const std::string& folder, const Kinds& k, const std::string& target, std::string& id,
                Record& rec) {
    static std::mutex counter_mutex;
    static unsigned long long counter = 0;
    Record r;
    r.token = new_token();
    r.maker = this_process();
    r.target = target;
    const std::string pid = base36(static_cast<unsigned long long>(r.maker.pid), kPidDigits);
    for (int attempt = 0; attempt < 4096; ++attempt) {
        unsigned long long n;
        {
            std::lock_guard<std::mutex> g(counter_mutex);
            n = counter++ % 1679616ull;
        }
        const std::string candidate = pid + "_" + base36(n, kCounterDigits);
        bool free = true;
        for (char kind : {k.fresh, k.aside, k.record})
            if (exists_any(join(folder, entry_name(kind, candidate)))) free = false;
        if (!free) continue;
        set_busy(candidate, true);
        if (!write_new(join(folder, entry_name(k.record, candidate)), record_text(r))) {
            set_busy(candidate, false);
            if (errno == EEXIST) continue;
            return false;
        }
        sync_dir(folder);
        id = candidate;
        rec = r;
        return true;
    }
    return false;
}

void end_swap(const std::string& id) { set_busy(id, false); }

bool write_marker(const std::string& dir, const std::string& token) {
    const std::string path = join(dir, kMarkerFile);
    if (exists_any(path)) {
        if (has_marker(dir, token)) return true;
        return false;  // a file of that name that is not our marker stays
    }
    return write_new(path, std::string(kMarkerHeader) + "\n" + token + "\n" + kEnd + "\n");
}

bool make_marked_dir(const std::string& dir, const std::string& token) {
    if (::mkdir(dir.c_str(), 0777) != 0) return false;
    if (write_marker(dir, token)) return true;
    ::rmdir(dir.c_str());
    return false;
}

bool has_marker(const std::string& dir, const std::string& token) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::string text;
    if (!read_small(join(dir, kMarkerFile), text)) return false;
    return text == std::string(kMarkerHeader) + "\n" + token + "\n" + kEnd + "\n";
}

void remove_marker(const std::string& dir, const std::string& token) {
    if (has_marker(dir, token)) ::unlink(join(dir, kMarkerFile).c_str());
}

void discard_marked_dir(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) return;
    // Everything but the marker first, so that a kill midway leaves a folder that is
    // still provably ours, for the next recovery to finish.
    std::vector<std::string> leaves;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string leaf = e->d_name;
            if (leaf != "." && leaf != ".." && leaf != kMarkerFile) leaves.push_back(leaf);
        }
        ::closedir(d);
    }
    for (const std::string& leaf : leaves) {
        std::error_code ec;
        std::filesystem::remove_all(join(dir, leaf), ec);
    }
    ::unlink(join(dir, kMarkerFile).c_str());
    ::rmdir(dir.c_str());
}

bool is_swap_entry(const std::string& folder, const std::string& leaf, const Kinds& k) {
    char kind = 0;
    std::string id;
    if (!parse_name(leaf, k, kind, id)) return false;
    Record r;
    if (!read_record(join(folder, entry_name(k.record, id)), r)) return false;
    if (kind == k.record) return true;
    const std::string path = join(folder, leaf);
    return has_marker(path, r.token) || is_empty_dir(path);
}

void set_busy(const std::string& id, bool on) {
    std::lock_guard<std::mutex> g(state_mutex());
    if (on) busy_ids().insert(id); else busy_ids().erase(id);
}

bool is_busy(const std::string& id) {
    std::lock_guard<std::mutex> g(state_mutex());
    return busy_ids().count(id) != 0;
}

void settle_folder(const std::string& folder, const Kinds& k, const GridOps& ops, bool skip_own) {
    std::vector<std::pair<std::string, Record>> abandoned;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            char kind = 0;
            std::string id;
            if (!parse_name(e->d_name, k, kind, id) || kind != k.record) continue;
            Record r;
            if (!read_record(join(folder, e->d_name), r)) continue;  // no proof: the user's
            if (is_this_process(r.maker)) {
                if (skip_own || is_busy(id)) continue;
            } else if (maker_alive(r.maker)) {
                continue;
            }
            abandoned.emplace_back(id, r);
        }
        ::closedir(d);
    }
    for (const auto& a : abandoned) settle_one(folder, k, a.first, a.second, ops);
}

Exchange exchange_entries(const std::string& a, const std::string& b) {
    if (exchange_refused().load()) return Exchange::Refused;
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return Exchange::Done;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return Exchange::Refused;
    return Exchange::Failed;
}

Commit commit_swap(const std::string& target, const std::string& fresh, const std::string& aside,
                   const std::string& record, const std::string& token, const GridOps& ops, const CommitHooks& hooks) {
    auto before = [&](const char* what) {
        if (hooks.before) hooks.before(what);
    };
    auto after = [&](int step) {
        if (hooks.after) hooks.after(step);
    };
    const std::string folder = parent_dir(target);
    // The old folder carries the proof too, so that recovery knows it under either name.
    before("write");
    if (!write_marker(target, token)) return Commit::Failed;
    after(kOldMarked);
    before("rename");
    std::string old = fresh;  // where the old grid is once the new one is in place
    switch (exchange_entries(target, fresh)) {
        case Exchange::Done:
            break;
        case Exchange::Failed:
            remove_marker(target, token);
            return Commit::Failed;
        case Exchange::Refused:
            if (!ops.move(target, aside)) {
                remove_marker(target, token);
                return Commit::Failed;
            }
            after(kOldSetAside);
            before("rename");
            if (!ops.move(fresh, target)) {
                // Put the old grid back; failing that, the record stays and recovery does it.
                if (!ops.move(aside, target)) return Commit::Stuck;
                remove_marker(target, token);
                return Commit::Failed;
            }
            old = aside;
            break;
    }
    // The new grid in place is the commit: made durable first.
    before("sync");
    sync_dir(folder);
    after(kNewInPlace);
    remove_marker(target, token);
    ops.discard(old);
    after(kOldRemoved);
    ::unlink(record.c_str());
    before("sync");
    sync_dir(folder);
    return Commit::Done;
}

namespace swaprec_testing {
void set_maker_for_tests(const Maker* m) {
    std::lock_guard<std::mutex> g(state_mutex());
    test_maker() = m;
}
void refuse_exchange(bool on) { exchange_refused().store(on); }
}  // namespace swaprec_testing

}  // namespace swaprec
