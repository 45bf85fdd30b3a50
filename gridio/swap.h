// Replacing a grid folder by a new one written beside it, so that a kill at any moment
// leaves the old grid or the new one at its name, whole, and no temporary folder for
// good.
//
// The new grid is written under a temporary name beside the old; the old folder's
// files that are no grid's (a user's notes) are linked (or copied) into it; a short
// record naming the grid is written; the old folder is renamed aside, the new one
// renamed into its place (the moment the replacement counts as done), the old one
// deleted, then the record. recover_swaps settles what a process that is gone left
// half done: while the new grid is not yet in place the old one is put back, once it
// is the old one is deleted; temporary folders without a record are deleted.
//
// Temporary names are valid grid names of 13 characters: "lv", a kind (n: the new
// grid being written, o: the old grid set aside, r: the record), the owning process
// id in five base-36 digits, "_" and a four-digit base-36 counter, e.g.
// "lvn01x3a_0004". The record holds "lorv grid swap 1", the grid's folder name in
// hexadecimal and "end", one a line.
#pragma once

#include <functional>
#include <string>

namespace gridio {

struct FolderSwap {
    std::string fresh;   // where the new grid is written (made by begin_swap)
    std::string aside;   // where the old one goes for a moment
    std::string record;  // names the grid while the two are being exchanged
    std::string id;
};

// Settles the swaps left in `folder`'s parent first, then makes the folder for the new
// grid beside `folder`; false when it cannot be made.
bool begin_swap(const std::string& folder, FolderSwap& s);
// Puts s.fresh in place of `folder`, carrying over the old folder's files for which
// isGridFile is false. false: the old folder is at its name as it was, and s.fresh
// is gone.
bool finish_swap(const std::string& folder, const FolderSwap& s,
                 const std::function<bool(const std::string& leaf)>& isGridFile);
// Gives up a swap before finish_swap: removes s.fresh.
void abandon_swap(const FolderSwap& s);

// Settles the swaps that processes now gone left in `parent` (this process's own
// swaps in progress are left alone).
void recover_swaps(const std::string& parent);
// The folder holding `path` ("." for a bare name).
std::string parent_of(const std::string& path);
// Whether a folder entry's name is one of the temporary names above.
bool is_swap_name(const std::string& leaf);
// Whether anything is at `p`, a dangling symbolic link included.
bool exists_any(const std::string& p);

namespace swap_testing {
// Points of finish_swap at which the hook is called (a test may stop there).
enum Step { kCarried = 1, kRecorded = 2, kOldSetAside = 3, kNewInPlace = 4, kOldRemoved = 5 };
void set_step_hook(std::function<void(int)> hook);
}  // namespace swap_testing

}  // namespace gridio
