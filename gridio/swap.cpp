// Replacing a grid folder so that a kill at any moment leaves a whole grid (see swap.h).
#include "gridio/swap.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace gridio {

namespace {

// Each kind letter is the third character of a temporary name. recover_swaps acts on fresh folders
// and records; a folder set aside is reached only through its record.
constexpr char kFresh = 'n', kAside = 'o', kRecord = 'r';
// Five base-36 digits hold process ids up to 60,466,175, and four counter digits give 1,679,616
// values, the modulus begin_swap wraps at.
constexpr int kPidDigits = 5, kCounterDigits = 4;
constexpr const char* kRecordHeader = "lorv grid swap 1";
constexpr const char* kRecordEnd = "end";
// Shared by base36, which uses all 36 digits, and hex, which uses the first 16.
const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

std::function<void(int)>& step_hook() {
    static auto* hook = new std::function<void(int)>;  // never destroyed
    return *hook;
}
void step(int s) {
    if (step_hook()) step_hook()(s);
}

// Ids of this process's swaps in progress: recovery leaves them alone.
std::mutex& busy_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::set<std::string>& busy() {
    static auto* ids = new std::set<std::string>;
    return *ids;
}
// The set is guarded by its mutex because one thread may run recovery while another is between
// begin_swap and the end of its swap.
void set_busy(const std::string& id, bool on) {
    std::lock_guard<std::mutex> g(busy_mutex());
    if (on) busy().insert(id); else busy().erase(id);
}
bool is_busy(const std::string& id) {
    std::lock_guard<std::mutex> g(busy_mutex());
    return busy().count(id) != 0;
}

// Fills from the right and pads with zeros, so 4 at width 4 gives "0004". A value too large for
// the width loses its high digits.
std::string base36(unsigned long long v, int width) {
    std::string s(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i, v /= 36) s[static_cast<std::size_t>(i)] = kDigits[v % 36];
    return s;
}
// Reads s[from] to s[from + n - 1] without a bounds check, so the caller has to check the length
// first, as parse_name does.
bool is_base36(const std::string& s, std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'z'))) return false;
    return true;
}

struct SwapName {
    char kind = 0;
    long pid = -1;
    std::string id;  // "<pid>_<counter>"
};
// The length test comes first because the later ones index fixed positions. "lvn01x3a_0004" gives
// kind 'n', pid 89542 (46656 + 33*1296 + 3*36 + 10) and id "01x3a_0004". `out` is written only on
// success.
bool parse_name(const std::string& leaf, SwapName& out) {
    if (leaf.size() != 3 + kPidDigits + 1 + kCounterDigits || leaf.compare(0, 2, "lv") != 0) return false;
    const char kind = leaf[2];
    if (kind != kFresh && kind != kAside && kind != kRecord) return false;
    if (!is_base36(leaf, 3, kPidDigits) || leaf[3 + kPidDigits] != '_' || !is_base36(leaf, 4 + kPidDigits, kCounterDigits))
        return false;
    out.kind = kind;
    out.pid = std::stol(leaf.substr(3, kPidDigits), nullptr, 36);
    out.id = leaf.substr(3);
    return true;
}

// Signal 0 delivers nothing and only probes for the process. ESRCH alone counts as gone; a refusal
// for lack of permission means it still runs. An id carrying our own pid but not marked busy is
// also abandoned: an earlier process had the same pid, or a swap here ended with its record kept.
bool abandoned(long pid, const std::string& id) {
    if (pid <= 0) return false;
    if (pid != static_cast<long>(::getpid()) && !(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
        return false;
    return !is_busy(id);
}

std::string join(const std::string& folder, const std::string& leaf) { return (fs::path(folder) / leaf).string(); }
std::string name_of(char kind, const std::string& id) { return std::string("lv") + kind + id; }

// Hexadecimal keeps any folder name, even one holding a newline, on a single line of the record.
std::string hex(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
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

// The stream is closed before its state is tested, so that a failure to flush the buffered text
// counts too. The closing "end" line is what lets read_record tell a whole record from a cut one.
bool write_record(const std::string& record, const std::string& leaf) {
    std::ofstream out(record, std::ios::out | std::ios::trunc);
    out << kRecordHeader << "\n" << hex(leaf) << "\n" << kRecordEnd << "\n";
    out.close();
    return !out.fail();
}
// The grid a complete record names; false for a record cut short.
bool read_record(const std::string& record, std::string& leaf) {
    std::ifstream in(record);
    std::string header, h, end, name;
    if (!std::getline(in, header) || !std::getline(in, h) || !std::getline(in, end)) return false;
    // The decoded name must be a plain entry of the parent: settle joins it to the parent and may
    // rename a folder to it, so a slash, "." or ".." is refused.
    if (header != kRecordHeader || end != kRecordEnd || !unhex(h, name) || name.empty() ||
        name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    leaf = name;
    return true;
}

// Errors are dropped, and a path that does not exist counts as removed.
void remove_tree(const std::string& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Settles one abandoned swap of `parent` by its record.
void settle(const std::string& parent, const std::string& id) {
    const std::string record = join(parent, name_of(kRecord, id));
    const std::string fresh = join(parent, name_of(kFresh, id));
    const std::string aside = join(parent, name_of(kAside, id));
    std::string leaf;
    // With a whole record, the folders present tell how far the swap got. Nothing aside means that
    // it stopped before the old grid moved or after it was deleted; either way the grid's name is
    // left untouched and only leftovers go.
    if (read_record(record, leaf)) {
        const std::string target = join(parent, leaf);
        if (exists_any(aside)) {
            // Set aside, so the new grid was whole: in place means done, else undo.
            if (exists_any(target)) remove_tree(aside);
            else if (std::rename(aside.c_str(), target.c_str()) != 0) return;  // the record stays
        }
    } else if (exists_any(aside)) {
        return;  // a record cut short never precedes a setting aside: leave what is not understood
    }
    // The record goes last, so a kill before this point is settled again by the next recovery.
    remove_tree(fresh);
    std::error_code ec;
    fs::remove(record, ec);
}

// Links (or copies) the old folder's files that are no grid's into the new one.
bool carry_files(const std::string& from, const std::string& into,
                 const std::function<bool(const std::string&)>& isGridFile) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(from, ec)) {
        const std::string leaf = e.path().filename().string();
        std::error_code ec2;
        // Subfolders and other entries that are not regular files are not carried over.
        if (isGridFile(leaf) || !e.is_regular_file(ec2)) continue;
        const fs::path dst = fs::path(into) / leaf;
        // A file the new grid already has under this name wins over the old one.
        if (exists_any(dst.string())) continue;
        // A hard link costs no copying and survives the deletion of the old folder. Where the file
        // system refuses links, the file is copied instead.
        if (::link(e.path().c_str(), dst.c_str()) == 0) continue;
        if (!fs::copy_file(e.path(), dst, ec2) || ec2) return false;
    }
    // A folder that could not be opened yields no entries but sets ec, so it counts as a failure
    // and not as an empty folder.
    return !ec;
}

}  // namespace

// lstat does not follow links, which is why a dangling one is found. Any lstat error reads as
// nothing there.
bool exists_any(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Trailing slashes are dropped first, since parent_path of "grids/dem/" would be "grids/dem" and
// not "grids".
std::string parent_of(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::string parent = fs::path(p).parent_path().string();
    return parent.empty() ? std::string(".") : parent;
}

bool is_swap_name(const std::string& leaf) {
    SwapName n;
    return parse_name(leaf, n);
}

// Ids are collected before anything is settled, so the folder is not changed while it is being
// listed.
void recover_swaps(const std::string& parent) {
    std::vector<std::string> records, fresh;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(parent, ec)) {
        SwapName n;
        if (!parse_name(e.path().filename().string(), n) || !abandoned(n.pid, n.id)) continue;
        if (n.kind == kRecord) records.push_back(n.id);
        else if (n.kind == kFresh) fresh.push_back(n.id);
        // A grid set aside goes only by its record.
    }
    for (const std::string& id : records) settle(parent, id);
    // Fresh folders are taken after the records, and the record is looked for again: settle keeps
    // it when the old grid could not be put back, and then the new grid stays as well.
    for (const std::string& id : fresh)
        if (!exists_any(join(parent, name_of(kRecord, id)))) remove_tree(join(parent, name_of(kFresh, id)));
}

bool begin_swap(const std::string& folder, FolderSwap& s) {
    static unsigned long long counter = 0;
    const std::string parent = parent_of(folder);
    recover_swaps(parent);
    const std::string pid = base36(static_cast<unsigned long long>(::getpid()), kPidDigits);
    for (int attempt = 0; attempt < 4096; ++attempt) {
        const std::string id = pid + "_" + base36(counter++ % 1679616ull, kCounterDigits);
        bool free = true;
        // All three names must be free, since a leftover under any of them would collide with a
        // later step of this swap.
        for (char kind : {kFresh, kAside, kRecord})
            if (exists_any(join(parent, name_of(kind, id)))) free = false;
        if (!free) continue;
        s.id = id;
        s.fresh = join(parent, name_of(kFresh, id));
        s.aside = join(parent, name_of(kAside, id));
        s.record = join(parent, name_of(kRecord, id));
        // Marked before the folder exists; otherwise recovery in another thread could see a fresh
        // folder with our pid and no record, and delete it.
        set_busy(id, true);
        if (::mkdir(s.fresh.c_str(), 0777) == 0) return true;
        set_busy(id, false);
        return false;
    }
    return false;
}

void abandon_swap(const FolderSwap& s) {
    remove_tree(s.fresh);
    set_busy(s.id, false);
}

bool finish_swap(const std::string& folder, const FolderSwap& s,
                 const std::function<bool(const std::string& leaf)>& isGridFile) {
    std::error_code ec;
    // Valid only while the old grid is at its own name: it drops the record and the new grid.
    auto fail = [&] {
        fs::remove(s.record, ec);
        abandon_swap(s);
        return false;
    };
    std::string leaf = folder;
    while (leaf.size() > 1 && leaf.back() == '/') leaf.pop_back();
    leaf = fs::path(leaf).filename().string();
    if (!carry_files(folder, s.fresh, isGridFile)) return fail();
    step(swap_testing::kCarried);
    // The record must be complete before the old folder moves. A kill after the move without one
    // would strand the old grid under its temporary name, which recovery does not touch.
    if (!write_record(s.record, leaf)) return fail();
    step(swap_testing::kRecorded);
    if (std::rename(folder.c_str(), s.aside.c_str()) != 0) return fail();
    step(swap_testing::kOldSetAside);
    // Both renames stay within one parent folder. Between them nothing is at the grid's name, the
    // gap the record covers.
    if (std::rename(s.fresh.c_str(), folder.c_str()) != 0) {
        // Put the old grid back; failing that, the record stays and recovery does it.
        if (std::rename(s.aside.c_str(), folder.c_str()) == 0) return fail();
        // The record and both folders stay, and clearing the busy mark lets the next recover_swaps
        // in this process settle them.
        set_busy(s.id, false);
        return false;
    }
    step(swap_testing::kNewInPlace);
    // Deleted while the record still exists, so a deletion cut short is completed by settle, which
    // finds the grid in place and removes the rest.
    remove_tree(s.aside);
    step(swap_testing::kOldRemoved);
    fs::remove(s.record, ec);
    set_busy(s.id, false);
    return true;
}

namespace swap_testing {
// An empty function turns the hook off. It runs on the thread that calls finish_swap.
void set_step_hook(std::function<void(int)> hook) { step_hook() = std::move(hook); }
}  // namespace swap_testing

}  // namespace gridio
