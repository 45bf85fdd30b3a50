// Replacing a grid folder so that a kill at any moment leaves a whole grid (see swap.h).
#include "gridio/swap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "gridio/durable.h"
#include "gridio/swap_record.h"

namespace fs = std::filesystem;

namespace gridio {

namespace {

const swaprec::Kinds& kinds() { return swaprec::kLibraryKinds; }

std::function<void(int)>& step_hook() {
    static auto* hook = new std::function<void(int)>;  // never destroyed
    return *hook;
}
void step(int s) {
    if (step_hook()) step_hook()(s);
}

std::string leaf_of(const std::string& folder) {
    std::string leaf = folder;
    while (leaf.size() > 1 && leaf.back() == '/') leaf.pop_back();
    return fs::path(leaf).filename().string();
}

const swaprec::GridOps& folder_ops() {
    static const swaprec::GridOps ops{
        [](const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; },
        [](const std::string& p) { swaprec::discard_marked_dir(p); }};
    return ops;
}

// Links (or copies) the old folder's files that are no grid's into the new one.
bool carry_files(const std::string& from, const std::string& into,
                 const std::function<bool(const std::string&)>& isGridFile) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(from, ec)) {
        const std::string leaf = e.path().filename().string();
        std::error_code ec2;
        // Anything but a regular file (a folder of the user's, whatever its name, a link
        // to one, a socket) cannot be carried by a link: the rewrite is refused rather
        // than the entry removed with the old folder.
        if (!e.is_regular_file(ec2)) return false;
        if (isGridFile(leaf) || leaf == swaprec::kMarkerFile) continue;
        const fs::path dst = fs::path(into) / leaf;
        if (exists_any(dst.string())) continue;
        if (::link(e.path().c_str(), dst.c_str()) == 0) continue;
        if (!fs::copy_file(e.path(), dst, ec2) || ec2) return false;
    }
    return !ec;
}

}  // namespace

bool exists_any(const std::string& p) { return swaprec::exists_any(p); }

// Trailing slashes are dropped first, since parent_path of "grids/dem/" would be "grids/dem" and
// not "grids".
std::string parent_of(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::string parent = fs::path(p).parent_path().string();
    return parent.empty() ? std::string(".") : parent;
}

bool is_swap_name(const std::string& leaf) {
    char kind = 0;
    std::string id;
    return swaprec::parse_name(leaf, kinds(), kind, id);
}

bool is_swap_entry(const std::string& parent, const std::string& leaf) {
    return swaprec::is_swap_entry(parent, leaf, kinds());
}

void recover_swaps(const std::string& parent) { swaprec::settle_folder(parent, kinds(), folder_ops(), false); }

bool begin_swap(const std::string& folder, FolderSwap& s) {
    const std::string parent = parent_of(folder);
    recover_swaps(parent);
    std::string id;
    swaprec::Record rec;
    if (!swaprec::start_swap(parent, kinds(), leaf_of(folder), id, rec)) return false;
    s.id = id;
    s.token = rec.token;
    s.fresh = swaprec::join(parent, swaprec::entry_name(kinds().fresh, id));
    s.aside = swaprec::join(parent, swaprec::entry_name(kinds().aside, id));
    s.record = swaprec::join(parent, swaprec::entry_name(kinds().record, id));
    if (swaprec::make_marked_dir(s.fresh, s.token)) return true;
    ::unlink(s.record.c_str());
    swaprec::end_swap(id);
    return false;
}

void abandon_swap(const FolderSwap& s) {
    if (swaprec::has_marker(s.fresh, s.token)) swaprec::discard_marked_dir(s.fresh);
    ::unlink(s.record.c_str());
    swaprec::end_swap(s.id);
}

bool publish_fresh(const std::string& folder, const FolderSwap& s) {
    durable::crash_point("rename");
    if (::rename(s.fresh.c_str(), folder.c_str()) != 0) return false;
    durable::sync_dir(parent_of(folder));
    swaprec::remove_marker(folder, s.token);
    durable::sync_dir(folder);
    return true;
}

bool retire_into(const std::string& folder, const FolderSwap& s) {
    if (!swaprec::write_marker(folder, s.token)) return false;
    // The fresh folder is empty: it makes room for the old one under its name.
    swaprec::discard_marked_dir(s.fresh);
    durable::crash_point("rename");
    if (::rename(folder.c_str(), s.fresh.c_str()) != 0) {
        swaprec::remove_marker(folder, s.token);
        return false;
    }
    durable::sync_dir(parent_of(folder));
    return true;
}

bool finish_swap(const std::string& folder, const FolderSwap& s,
                 const std::function<bool(const std::string& leaf)>& isGridFile) {
    auto fail = [&] {
        swaprec::remove_marker(folder, s.token);
        abandon_swap(s);
        return false;
    };
    swaprec::Commit done;
    try {
        if (!carry_files(folder, s.fresh, isGridFile)) return fail();
        step(swap_testing::kCarried);
        const swaprec::CommitHooks hooks{[](const char* what) { durable::crash_point(what); }, step};
        done = swaprec::commit_swap(folder, s.fresh, s.aside, s.record, s.token, folder_ops(), hooks);
    } catch (...) {
        // Left unfinished: no longer in progress, so the next look at the folder (in
        // this process too) settles it by its record.
        swaprec::end_swap(s.id);
        throw;
    }
    if (done == swaprec::Commit::Failed) return fail();
    swaprec::end_swap(s.id);  // when stuck, the record stays for recovery
    return done == swaprec::Commit::Done;
}

namespace swap_testing {
// An empty function turns the hook off. It runs on the thread that calls finish_swap.
void set_step_hook(std::function<void(int)> hook) { step_hook() = std::move(hook); }
}  // namespace swap_testing

}  // namespace gridio
