#include "grd_svr/service/GSvrSwap.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include <boost/filesystem.hpp>

#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/service/GSvrGridLib.h"
#include "grd_svr/service/GSvrLog.h"
#include "grd_svr/service/GSvrLogField.h"
#include "grd_svr/service/GSvrResponse.h"
#include "gridio/swap_record.h"

namespace grd_svr {

namespace fs = boost::filesystem;

namespace {

using swaprec::kLibraryKinds;
using swaprec::kServiceKinds;

std::function<void(int)>& StepHook() {
    static std::function<void(int)> hook;
    return hook;
}
void Step(int step) {
    if (StepHook()) StepHook()(step);
}

// Marks a swap of this process in progress while it lives.
class BusyId {
public:
    explicit BusyId(const std::string& id) : m_Id(id) {}
    ~BusyId() { swaprec::end_swap(m_Id); }

private:
    std::string m_Id;
};

bool Lexists(const std::string& p) { return swaprec::exists_any(p); }

std::string Trimmed(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    return p;
}
std::string Join(const std::string& folder, const std::string& leaf) { return (fs::path(folder) / leaf).string(); }

// Removes a folder of a swap, which carries our marker: all of it is ours.
void Discard(const std::string& path) {
    boost::system::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::symlink_file) {
        fs::remove(path, ec);  // a link stands for a grid elsewhere, which is not ours
        return;
    }
    swaprec::discard_marked_dir(path);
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

const swaprec::GridOps& ServiceOps() {
    static const swaprec::GridOps ops{MoveGrid, Discard};
    return ops;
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

}  // namespace

bool IsServiceTempEntry(const std::string& folder, const std::string& leaf) {
    return swaprec::is_swap_entry(folder, leaf, kServiceKinds) || swaprec::is_swap_entry(folder, leaf, kLibraryKinds);
}

bool FreeGridPath(const std::string& path_in, IGSvrLog* log) {
    const std::string path = Trimmed(path_in);
    if (IsServiceTempEntry(GridFolderOf(path), fs::path(path).filename().string())) {
        LogRefusal(log, "Refused a grid name the service keeps for its temporary grids: ", path);
        return false;
    }
    if (!Lexists(path)) return true;
    boost::system::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec))) return true;  // a file: the grid library refuses it
    // A folder another process is writing a grid into (a copy or a create under
    // way) is no leftover: it is removed only under its lock, and only when no grid
    // is there once the lock is held.
    gridlib::WriteLock lock(path.c_str());
    if (!lock.Held()) {
        LogRefusal(log, "Folder is being written by another writer, left as it is: ", path);
        return false;
    }
    if (gridlib::Exists(path.c_str())) {
        LogRefusal(log, "A grid was written into the folder meanwhile, left as it is: ", path);
        return false;
    }
    if (RemoveLeftoverDirectory(path)) return true;
    LogRefusal(log, "Folder holds more than a grid's files, left as it is: ", path);
    return false;
}

void RecoverFolder(const std::string& folder) {
    swaprec::settle_folder(folder, kServiceKinds, ServiceOps(), false);
    // The library's swaps in this process are its own to settle (it knows which are
    // in progress); those of processes that are gone are settled here too.
    swaprec::settle_folder(folder, kLibraryKinds, ServiceOps(), true);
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
    const bool old = !IsServiceTempEntry(folder, leaf) && gridlib::Exists(path.c_str()) != 0;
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
    std::string id;
    swaprec::Record rec;
    if (!swaprec::start_swap(folder, kServiceKinds, leaf, id, rec)) return ErrGridCannotCreate;
    BusyId busy(id);
    const std::string temp = Join(folder, swaprec::entry_name(kServiceKinds.fresh, id));
    const std::string aside = Join(folder, swaprec::entry_name(kServiceKinds.aside, id));
    const std::string record = Join(folder, swaprec::entry_name(kServiceKinds.record, id));
    auto drop = [&] {
        if (swaprec::has_marker(temp, rec.token)) Discard(temp);
        ::unlink(record.c_str());
    };
    if (!swaprec::make_marked_dir(temp, rec.token)) {
        ::unlink(record.c_str());
        return ErrGridCannotCreate;
    }
    int status;
    try {
        status = write(temp);
    } catch (...) {
        status = ErrGridIOException;
    }
    if (status == ErrNone && !CarryFiles(foreign, temp)) status = ErrGridCannotWrite;
    if (status != ErrNone) {
        drop();
        return status;
    }
    // The new grid is locked before it takes the name: a writer waiting for the grid
    // gets it only once this replacement is complete.
    gridlib::WriteLock temp_lock(temp.c_str());
    Step(swap_testing::kTempWritten);
    if (!old) {
        // Nothing to set aside: the rename is the whole swap.
        if (MoveGrid(temp, path)) {
            swaprec::sync_dir(folder);  // the success reported is durable
            swaprec::remove_marker(path, rec.token);
            ::unlink(record.c_str());
            return ErrNone;
        }
        drop();
        return ErrGridCannotWrite;
    }
    const swaprec::CommitHooks hooks{nullptr, Step};
    switch (swaprec::commit_swap(path, temp, aside, record, rec.token, ServiceOps(), hooks)) {
        case swaprec::Commit::Done:
            break;
        case swaprec::Commit::Failed:
            drop();
            return ErrGridCannotWrite;
        case swaprec::Commit::Stuck:
            return ErrGridCannotWrite;  // the record stays: the next look puts the old grid back
    }
    // The old grid's side file beside the folder described the old cells.
    boost::system::error_code ec;
    if (fs::symlink_status(path + ".aux.xml", ec).type() == fs::regular_file && fs::remove(path + ".aux.xml", ec))
        swaprec::sync_dir(folder);
    return ErrNone;
}

namespace swap_testing {
void SetStepHook(std::function<void(int)> hook) { StepHook() = std::move(hook); }
}  // namespace swap_testing

}  // namespace grd_svr
