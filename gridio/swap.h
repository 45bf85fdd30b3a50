// Replacing a grid folder by a new one written beside it, so that a kill at any moment
// leaves the old grid or the new one at its name, whole, and nothing of ours for good.
//
// A record naming the grid is made first (swap_record.h: with the proof that the
// swap's folders are ours), then the folder for the new grid, marked with the
// record's token. Once the new grid is written the old folder's files that are no
// grid's (a user's notes) are linked (or copied) into it (a folder holding anything
// else, a folder of the user's above all, is not rewritten); the old folder is
// marked and the two folders exchange names in one atomic step (the moment the
// replacement counts as done: GDAL finds the old grid or the new one at the name at
// every instant), the new one's marker removed, the old one deleted under the fresh
// name, then the record (swaprec::commit_swap; on a file system without the exchange,
// the old folder is renamed aside and the new one into its place). recover_swaps
// settles what a process that is gone (or this one, outside a swap in progress) left
// half done: it keeps the grid at the name and removes the marked folder beside it,
// or puts an old grid set aside back. Only entries that carry the proof are touched:
// any other folder or file, whatever its name, is the user's.
//
// Temporary names are valid grid names of 13 characters: "lv", a kind (n: the new
// grid being written, o: the old grid set aside, r: the record), the owning process
// id in five base-36 digits, "_" and a four-digit base-36 counter, e.g.
// "lvn01x3a_0004".
#pragma once

#include <functional>
#include <string>

namespace gridio {

struct FolderSwap {
    std::string fresh;   // where the new grid is written (made by begin_swap)
    std::string aside;   // where the old one goes for a moment
    std::string record;  // names the grid while the two are being exchanged
    std::string id;
    std::string token;   // the proof in the record and the markers
};

// Settles the swaps left in `folder`'s parent first, then records the swap and makes
// the folder for the new grid beside `folder`; false when either cannot be made.
bool begin_swap(const std::string& folder, FolderSwap& s);
// Puts s.fresh in place of `folder`, carrying over the old folder's regular files for
// which isGridFile is false (anything else there refuses the swap). false: the old folder is at its name as it was, and s.fresh
// is gone (or, when even putting it back failed, the record stays for recovery).
bool finish_swap(const std::string& folder, const FolderSwap& s,
                 const std::function<bool(const std::string& leaf)>& isGridFile);
// Gives up a swap before finish_swap: removes s.fresh and the record.
void abandon_swap(const FolderSwap& s);

// Puts the fresh folder of `s`, whole, at `folder` (absent, or an empty folder) by one
// rename, synced, and takes its marker out: from then on it is a grid like any other.
// False when the rename failed (`folder` as it was); call abandon_swap either way.
bool publish_fresh(const std::string& folder, const FolderSwap& s);

// Moves `folder` whole onto the fresh folder's name of `s` by one rename, `folder`
// carrying the swap's proof first, so that a kill at any step leaves the grid at its
// name or a folder of ours that recovery removes. abandon_swap then removes it.
// False when `folder` could not be moved (it is as it was).
bool retire_into(const std::string& folder, const FolderSwap& s);

// Settles the swaps that processes now gone left in `parent`, and this process's
// own that are no longer in progress.
void recover_swaps(const std::string& parent);
// The folder holding `path` ("." for a bare name).
std::string parent_of(const std::string& path);
// Whether a folder entry's name has the form of the temporary names above (the form
// alone proves nothing: see is_swap_entry).
bool is_swap_name(const std::string& leaf);
// Whether the entry `leaf` of `parent` is provably one of our swaps'.
bool is_swap_entry(const std::string& parent, const std::string& leaf);
// Whether anything is at `p`, a dangling symbolic link included.
bool exists_any(const std::string& p);

namespace swap_testing {
// Points of finish_swap at which the hook is called (a test may stop there);
// kOldSetAside only where the folders cannot be exchanged.
enum Step { kCarried = 1, kRecorded = 2, kOldSetAside = 3, kNewInPlace = 4, kOldRemoved = 5 };
void set_step_hook(std::function<void(int)> hook);
}  // namespace swap_testing

}  // namespace gridio
