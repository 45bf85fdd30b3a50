#include "grd_svr/service/GSvrSwap.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/service/GSvrGridLib.h"
#include "grd_svr/service/GSvrLog.h"
#include "grd_svr/service/GSvrLogField.h"
#include "grd_svr/service/GSvrResponse.h"
#include "platform/platform.h"

namespace grd_svr {

namespace fs = boost::filesystem;

namespace {

constexpr char kTemp = 't', kAside = 'a', kRecord = 'j';
// The grid IO library replaces the grids it rewrites whole the same way, with records
// of the same form, under kinds of its own: new grid, old grid set aside, record.
struct Kinds {
    char temp, aside, record;
};
constexpr Kinds kServiceKinds{kTemp, kAside, kRecord}, kLibraryKinds{'n', 'o', 'r'};
const Kinds* KindsOf(char kind) {
    for (const Kinds* k : {&kServiceKinds, &kLibraryKinds})
        if (kind == k->temp || kind == k->aside || kind == k->record) return k;
    return nullptr;
}
constexpr int kPidDigits = 5, kCounterDigits = 4;
constexpr const char* kRecordHeader = "lorv grid swap 1";
constexpr const char* kRecordEnd = "end";

std::function<void(int)>& StepHook() {
    static std::function<void(int)> hook;
    return hook;
}
void Step(int step) {
    if (StepHook()) StepHook()(step);
}

// Ids of this process's swaps in progress: recovery leaves them alone.
std::mutex& BusyMutex() {
    static std::mutex m;
    return m;
}
std::set<std::string>& Busy() {
    static std::set<std::string> ids;
    return ids;
}
class BusyId {
public:
    explicit BusyId(const std::string& id) : m_Id(id) {
        std::lock_guard<std::mutex> g(BusyMutex());
        Busy().insert(m_Id);
    }
    ~BusyId() {
        std::lock_guard<std::mutex> g(BusyMutex());
        Busy().erase(m_Id);
    }

private:
    std::string m_Id;
};
bool IsBusy(const std::string& id) {
    std::lock_guard<std::mutex> g(BusyMutex());
    return Busy().count(id) != 0;
}

const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

std::string Base36(unsigned long long v, int width) {
    std::string s(width, '0');
    for (int i = width - 1; i >= 0; --i, v /= 36) s[i] = kDigits[v % 36];
    return s;
}
bool IsBase36(const std::string& s, std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'z'))) return false;
    return true;
}

// A name of the current form: kind, owner and the id ("<pid>_<counter>").
struct TempName {
    char kind = 0;
    const Kinds* kinds = nullptr;
    long pid = -1;
    std::string id;
};
bool ParseTempName(const std::string& leaf, TempName& out) {
    if (leaf.size() != 3 + kPidDigits + 1 + kCounterDigits || leaf.compare(0, 2, "lv") != 0) return false;
    const char kind = leaf[2];
    const Kinds* kinds = KindsOf(kind);
    if (!kinds) return false;
    if (!IsBase36(leaf, 3, kPidDigits) || leaf[3 + kPidDigits] != '_' ||
        !IsBase36(leaf, 4 + kPidDigits, kCounterDigits))
        return false;
    out.kind = kind;
    out.kinds = kinds;
    out.pid = std::stol(leaf.substr(3, kPidDigits), nullptr, 36);
    out.id = leaf.substr(3);
    return true;
}
// "<name>.lorv-tmp-<pid>-<n>", the earlier form: its owner, or -1.
long LegacyOwner(const std::string& leaf) {
    const std::string mark = ".lorv-tmp-";
    const std::size_t at = leaf.rfind(mark);
    if (at == std::string::npos) return -1;
    const std::string rest = leaf.substr(at + mark.size());
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size()) return -1;
    for (std::size_t i = 0; i < rest.size(); ++i)
        if (i != dash && (rest[i] < '0' || rest[i] > '9')) return -1;
    try {
        return std::stol(rest.substr(0, dash));
    } catch (...) {
        return -1;
    }
}

bool ProcessGone(long pid) {
    if (pid <= 0) return false;
    if (pid == platform::process_id()) return true;  // our own: only those in progress are live
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}
// Whether recovery may act on a name with this owner and id.
bool Abandoned(long pid, const std::string& id) { return ProcessGone(pid) && !IsBusy(id); }

bool Lexists(const std::string& p) {
    boost::system::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_not_found && !ec;
}

std::string Trimmed(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    return p;
}
std::string Join(const std::string& folder, const std::string& leaf) { return (fs::path(folder) / leaf).string(); }

// Removes a folder this service made under one of its temporary names: all of it is ours.
void Discard(const std::string& path) {
    boost::system::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::symlink_file) {
        fs::remove(path, ec);  // a link stands for a grid elsewhere, which is not ours
        return;
    }
    try {
        if (gridlib::Exists(path.c_str())) gridlib::LayerDelete(path.c_str());
    } catch (...) {
    }
    fs::remove_all(path, ec);
    fs::remove(path + ".aux.xml", ec);
}

// Moves a whole grid folder; the library moves its side files with it, and a plain
// rename of the folder stands in when the library will not.
bool MoveGrid(const std::string& from, const std::string& to) {
    try {
        gridlib::Rename(from.c_str(), to.c_str());
    } catch (...) {
    }
    if (!Lexists(from) && Lexists(to)) return true;
    if (Lexists(to) || !Lexists(from)) return false;
    return std::rename(from.c_str(), to.c_str()) == 0;
}

// The record holds the grid's name in hexadecimal, so that any name (a line feed
// included) reads back as it was written.
std::string Hex(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
bool Unhex(const std::string& hex, std::string& out) {
    if (hex.size() % 2) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const std::string pair = hex.substr(i, 2);
        if (pair.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
        out += static_cast<char>(std::stoi(pair, nullptr, 16));
    }
    return true;
}

bool WriteRecord(const std::string& record, const std::string& target_leaf) {
    std::ofstream out(record, std::ios::out | std::ios::trunc);
    out << kRecordHeader << "\n" << Hex(target_leaf) << "\n" << kRecordEnd << "\n";
    out.close();
    return !out.fail();
}
// The grid a complete record names; false for a record cut short.
bool ReadRecord(const std::string& record, std::string& target_leaf) {
    std::ifstream in(record);
    std::string header, hex, end, leaf;
    if (!std::getline(in, header) || !std::getline(in, hex) || !std::getline(in, end)) return false;
    if (header != kRecordHeader || end != kRecordEnd || !Unhex(hex, leaf) || leaf.empty() ||
        leaf.find('/') != std::string::npos || leaf == "." || leaf == "..")
        return false;
    target_leaf = leaf;
    return true;
}

// Settles one abandoned swap of `folder` by its record.
void SettleSwap(const std::string& folder, const std::string& id, const Kinds& k) {
    const std::string record = Join(folder, std::string("lv") + k.record + id);
    const std::string temp = Join(folder, std::string("lv") + k.temp + id);
    const std::string aside = Join(folder, std::string("lv") + k.aside + id);
    std::string leaf;
    if (ReadRecord(record, leaf)) {
        const std::string target = Join(folder, leaf);
        if (Lexists(aside)) {
            // Set aside, so the new grid was whole; in place means done, else undo.
            if (gridlib::Exists(target.c_str())) Discard(aside);
            else if (!MoveGrid(aside, target)) return;  // keep the record: the old grid is still aside
        }
    } else if (Lexists(aside)) {
        return;  // a record cut short never precedes a setting aside; leave what is not understood
    }
    if (Lexists(temp)) Discard(temp);
    boost::system::error_code ec;
    fs::remove(record, ec);
}

// Entries of a grid folder that belong to no grid.
bool ForeignEntries(const std::string& folder, std::vector<fs::path>& files, bool& only_files) {
    only_files = true;
    boost::system::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string leaf = it->path().filename().string();
        const fs::file_status st = fs::symlink_status(it->path(), ec);
        if (ec) return false;
        if (st.type() == fs::regular_file && IsGridOwnFile(leaf)) continue;
        if (st.type() != fs::regular_file) only_files = false;
        files.push_back(it->path());
    }
    return !ec;
}

// Gives the new grid's folder the old folder's own files of its users: linked where
// the file system lets it, copied elsewhere.
bool CarryFiles(const std::vector<fs::path>& files, const std::string& into) {
    for (const fs::path& f : files) {
        const fs::path dst = fs::path(into) / f.filename();
        if (Lexists(dst.string())) return false;
        if (::link(f.c_str(), dst.c_str()) == 0) continue;
        boost::system::error_code ec;
        fs::copy_file(f, dst, ec);
        if (ec) return false;
    }
    return true;
}

void LogRefusal(IGSvrLog* log, const std::string& text, const std::string& path) {
    if (!log) return;
    log->Write(text + LogField(path), true, true);
    log->Flush();
}

// A fresh id of this process whose three names are all free in `folder`.
std::string FreshId(const std::string& folder) {
    static unsigned long long counter = 0;
    const std::string pid = Base36(static_cast<unsigned long long>(platform::process_id()), kPidDigits);
    for (int attempt = 0; attempt < 4096; ++attempt) {
        const std::string id = pid + "_" + Base36(counter++ % 1679616ull, kCounterDigits);
        bool free = true;
        for (char kind : {kTemp, kAside, kRecord})
            if (Lexists(Join(folder, std::string("lv") + kind + id))) free = false;
        if (free) return id;
    }
    return std::string();
}

}  // namespace

bool IsServiceTempName(const std::string& leaf) {
    TempName t;
    return ParseTempName(leaf, t) || LegacyOwner(leaf) > 0;
}

bool FreeGridPath(const std::string& path_in, IGSvrLog* log) {
    const std::string path = Trimmed(path_in);
    if (IsServiceTempName(fs::path(path).filename().string())) {
        LogRefusal(log, "Refused a grid name the service keeps for its temporary grids: ", path);
        return false;
    }
    if (!Lexists(path)) return true;
    boost::system::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec))) return true;  // a file: the grid library refuses it
    if (RemoveLeftoverDirectory(path)) return true;
    LogRefusal(log, "Folder holds more than a grid's files, left as it is: ", path);
    return false;
}

void RecoverFolder(const std::string& folder) {
    std::vector<TempName> records;
    std::vector<std::string> others;
    boost::system::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string leaf = it->path().filename().string();
        TempName t;
        if (ParseTempName(leaf, t)) {
            // The library's swaps in this process are its own to settle.
            if (t.kinds == &kLibraryKinds && t.pid == platform::process_id()) continue;
            if (!Abandoned(t.pid, t.id)) continue;
            if (t.kind == t.kinds->record) records.push_back(t);
            else if (t.kind == t.kinds->temp) others.push_back(leaf);
            // A grid set aside goes only by its record.
        } else if (ProcessGone(LegacyOwner(leaf))) {
            others.push_back(leaf);
        }
    }
    for (const TempName& r : records) SettleSwap(folder, r.id, *r.kinds);
    for (const std::string& leaf : others) {
        TempName t;
        // A temporary grid whose record is still there was settled above, or kept with it.
        if (ParseTempName(leaf, t) && Lexists(Join(folder, std::string("lv") + t.kinds->record + t.id))) continue;
        Discard(Join(folder, leaf));
    }
}

bool GridPresent(const std::string& path) {
    if (gridlib::Exists(path.c_str())) return true;
    RecoverFolder(GridFolderOf(path));
    return gridlib::Exists(path.c_str()) != 0;
}

int ReplaceGrid(const std::string& path_in, const std::function<int(const std::string&)>& write, IGSvrLog* log) {
    const std::string path = Trimmed(path_in);
    const std::string folder = GridFolderOf(path);
    const std::string leaf = fs::path(path).filename().string();
    RecoverFolder(folder);
    const bool old = !IsServiceTempName(leaf) && gridlib::Exists(path.c_str()) != 0;
    boost::system::error_code ec;
    std::vector<fs::path> foreign;
    if (old) {
        bool only_files = true;
        if (!ForeignEntries(path, foreign, only_files) || !only_files) {
            LogRefusal(log, "Grid folder holds folders of its own, left as it is: ", path);
            return ErrGridCannotCreate;
        }
    } else {
        if (!FreeGridPath(path, log)) return ErrGridCannotCreate;
        if (Lexists(path)) {
            LogRefusal(log, "Grid path is taken by a file, left as it is: ", path);
            return ErrGridCannotCreate;
        }
    }
    const std::string id = FreshId(folder);
    if (id.empty()) return ErrGridCannotCreate;
    BusyId busy(id);
    const std::string temp = Join(folder, std::string("lv") + kTemp + id);
    const std::string aside = Join(folder, std::string("lv") + kAside + id);
    const std::string record = Join(folder, std::string("lv") + kRecord + id);
    int status;
    try {
        status = write(temp);
    } catch (...) {
        status = ErrGridIOException;
    }
    if (status == ErrNone && !CarryFiles(foreign, temp)) status = ErrGridCannotWrite;
    if (status != ErrNone) {
        Discard(temp);
        return status;
    }
    Step(swap_testing::kTempWritten);
    if (!old) {
        // Nothing to set aside: the rename is the whole swap.
        if (MoveGrid(temp, path)) return ErrNone;
        Discard(temp);
        return ErrGridCannotWrite;
    }
    if (!WriteRecord(record, leaf)) {
        Discard(temp);
        fs::remove(record, ec);
        return ErrGridCannotWrite;
    }
    Step(swap_testing::kRecorded);
    if (!MoveGrid(path, aside)) {
        Discard(temp);
        fs::remove(record, ec);
        return ErrGridCannotWrite;
    }
    Step(swap_testing::kOldSetAside);
    if (!MoveGrid(temp, path)) {
        if (MoveGrid(aside, path)) {
            Discard(temp);
            fs::remove(record, ec);
        }  // else the record stays, and the next look at the folder puts the old grid back
        return ErrGridCannotWrite;
    }
    Step(swap_testing::kNewInPlace);
    Discard(aside);
    Step(swap_testing::kOldRemoved);
    fs::remove(record, ec);
    return ErrNone;
}

namespace swap_testing {
void SetStepHook(std::function<void(int)> hook) { StepHook() = std::move(hook); }
}  // namespace swap_testing

}  // namespace grd_svr
