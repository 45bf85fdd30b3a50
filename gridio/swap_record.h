// The record and markers of a grid swap, and the proof that a temporary entry is
// ours. One piece of code for the grid IO library and the service, which replace
// grids the same way under kinds of their own.
//
// A swap in a folder has an id ("<pid in 5 base-36 digits>_<4 base-36 digits>") and
// up to three entries, all valid grid names of 13 characters: "lv", a kind letter
// and the id. The record ("lv<record kind><id>", a file) is made first, with O_EXCL,
// and holds a random token, the maker (process id, its start time from
// /proc/<pid>/stat and the boot id) and the grid's folder name. Each folder of the
// swap (the new grid being written, the old one set aside) holds a marker file with
// the same token.
//
// An entry is the swap's only with that proof: a name of the form, a complete
// record of the id, and for a folder a marker holding the record's token. Anything
// else, whatever its name, is the user's: listed, read, written, never removed.
// A swap is abandoned when its maker is gone (no such process, another start time,
// another boot); a process's own swaps count as abandoned only when not in
// progress (see Busy).
//
// Cost: reading a record or a marker is one small file; nothing here reads more
// than a few hundred bytes of any file, whatever its size.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace swaprec {

struct Kinds {
    char fresh, aside, record;
};
inline constexpr Kinds kLibraryKinds{'n', 'o', 'r'};
inline constexpr Kinds kServiceKinds{'t', 'a', 'j'};

// The marker file a swap's folders hold; an .adf file, so that both the library and
// the service take it for a file of the grid (never carried over as a user's).
inline constexpr const char* kMarkerFile = "lvswap.adf";

struct Maker {
    long pid = -1;
    unsigned long long start = 0;  // clock ticks after boot
    std::string boot;
};
Maker this_process();
// Whether the process `m` names still runs. When the system does not tell (no
// /proc), it is taken to run: nothing is claimed on a guess.
bool maker_alive(const Maker& m);
bool is_this_process(const Maker& m);
// The start time of a process, false when there is no such process.
bool process_start(long pid, unsigned long long& start);

struct Record {
    std::string token;
    Maker maker;
    std::string target;  // the grid's folder name, beside the record
};

// A name of the form with one of `k`'s kinds: its kind and id.
bool parse_name(const std::string& leaf, const Kinds& k, char& kind, std::string& id);
std::string entry_name(char kind, const std::string& id);
std::string join(const std::string& folder, const std::string& leaf);
bool exists_any(const std::string& p);  // a dangling link included
// Makes the folder's entries (renames, new and removed names) durable.
void sync_dir(const std::string& dir);

// Starts a swap of the grid `target` (a folder name) in `folder`: a fresh id whose
// three names are free, its record made and synced. The id is marked busy (below)
// until end_swap. False when no record could be made.
bool start_swap(const std::string& folder, const Kinds& k, const std::string& target, std::string& id,
                Record& rec);
void end_swap(const std::string& id);
bool read_record(const std::string& path, Record& r);

// Makes `dir` (which must not exist) with the marker of `token` inside.
bool make_marked_dir(const std::string& dir, const std::string& token);
bool write_marker(const std::string& dir, const std::string& token);
bool has_marker(const std::string& dir, const std::string& token);
// Removes the marker of `token` from `dir`; a marker of another token stays.
void remove_marker(const std::string& dir, const std::string& token);

// Removes a folder of a swap (one that carries our marker), its marker last.
void discard_marked_dir(const std::string& dir);

// Whether the entry `leaf` of `folder` is provably one of a swap's of kinds `k`.
bool is_swap_entry(const std::string& folder, const std::string& leaf, const Kinds& k);

// Ids of this process's swaps in progress: recovery leaves them alone.
void set_busy(const std::string& id, bool on);
bool is_busy(const std::string& id);

// How a swap's grids are moved and removed (the service goes through its grid
// library, the library renames folders itself).
struct GridOps {
    std::function<bool(const std::string& from, const std::string& to)> move;
    std::function<void(const std::string& path)> discard;
};
// Settles the abandoned swaps of kinds `k` in `folder`: one whose old grid is set
// aside is completed when the new grid is in place and rolled back when not; its
// folders with our marker are removed, then the record. `skip_own`: leave every swap
// of this process alone (another piece of this process makes them).
void settle_folder(const std::string& folder, const Kinds& k, const GridOps& ops, bool skip_own);

// Exchanges the names of two entries of one folder in one atomic step
// (renameat2 with RENAME_EXCHANGE): at every instant each name holds one of the
// two. Refused where the file system or the kernel cannot (EINVAL, ENOSYS,
// EOPNOTSUPP): the caller falls back to two renames.
enum class Exchange { Done, Refused, Failed };
Exchange exchange_entries(const std::string& a, const std::string& b);

// The commit of a swap: the new grid, whole in `fresh` (marked with `token`), takes
// the place of the old grid at `target`, and the old grid goes.
//
// The old folder is marked with the token first, so that recovery knows it wherever
// it ends up; then the two folders exchange names in one step, so that GDAL and every
// other reader find the old grid or the new one at `target` at every instant, and
// the old grid, now under the fresh name, is removed; then the marker of the new
// grid and the record. Recovery (settle_folder) keeps whatever is at `target` and
// removes the marked folder under the fresh name: before the exchange that is the
// new grid (rolled back), after it the old one (completed).
//
// Where the exchange is refused, the old grid is renamed to `aside` and the new one
// into its place (a kill between leaves the name empty until recovery puts the old
// grid back).
//
// Hooks: `before(what)` ahead of each rename ("rename"), sync ("sync") and marker
// ("write"), for crash points; `after(step)` once each step is done.
enum CommitStep { kOldMarked = 2, kOldSetAside = 3, kNewInPlace = 4, kOldRemoved = 5 };
enum class Commit {
    Done,    // the new grid is at `target`, the old one gone, the record removed; synced
    Failed,  // the old grid is at `target` as it was, unmarked; `fresh` and the record remain
    Stuck    // the old grid could not be put back: the record stays, recovery settles it
};
struct CommitHooks {
    std::function<void(const char* what)> before;
    std::function<void(int step)> after;
};
Commit commit_swap(const std::string& target, const std::string& fresh, const std::string& aside,
                   const std::string& record, const std::string& token, const GridOps& ops, const CommitHooks& hooks);

namespace swaprec_testing {
// Makes the next records name `m` as their maker (a test stands for another process).
void set_maker_for_tests(const Maker* m);
// Makes exchange_entries answer Refused, as on a file system that has no exchange.
void refuse_exchange(bool on);
}  // namespace swaprec_testing

}  // namespace swaprec
