// Replacing a grid on disk so that a kill at any moment leaves the old grid or the
// new one at its name, whole, and the temporary grids this uses.
//
// A record naming the grid is made first, with the proof of ownership
// (gridio/swap_record.h, the format the grid IO library uses too); the new grid is
// written complete beside the old one in a folder marked with the record's token;
// the old grid is marked and the two folders exchange names in one atomic step (the
// moment the replacement counts as done: every reader, GDAL included, finds the old
// grid or the new one at the name at every instant), and the old one, now under the
// temporary name, is deleted, then the record (swaprec::commit_swap, the same commit
// as the grid IO library's; where the file system cannot exchange, the old grid is
// renamed aside and the new one into its place). A swap found half done, with its
// owner gone, is rolled back while the new grid is not yet in place and completed
// once it is.
//
// Temporary names are valid grid names of 13 characters: "lv", a kind (t: grid
// being written, a: grid set aside, j: swap record), the owning process id in five
// base-36 digits, "_" and a four-digit base-36 counter, e.g. "lvt01x3a_0004". The
// grid IO library's own swaps (grids it rewrites whole) take the same form with
// kinds n, o and r, and are settled alike. A name of that form proves nothing: an
// entry is a temporary one only with its record and marker; any other is the user's.
#pragma once

#include <functional>
#include <string>

namespace grd_svr {

class IGSvrLog;

// Whether the entry `leaf` of `folder` is provably one of the temporary entries of
// a swap (the service's or the grid IO library's).
bool IsServiceTempEntry(const std::string& folder, const std::string& leaf);

// Writes a new grid at `path` in place of whatever grid is there. `write(temp)` must
// write the complete new grid at `temp` (a free path beside `path`) and answer
// ErrNone or its failure code. Files of the old grid's folder that belong to no grid
// (a user's notes) are carried into the new grid's folder. Refused with
// ErrGridCannotCreate, before anything is written: a temporary entry, a path taken by
// a file, a folder there that holds more than a grid's files (it is left whole), a
// grid folder holding folders. Returns ErrNone once the new grid is at `path`;
// otherwise what was at `path` is still there and no temporary grid is left.
int ReplaceGrid(const std::string& path, const std::function<int(const std::string&)>& write, IGSvrLog* log);

// Makes `path` ready for a new grid where no grid is: a leftover folder of grid
// files is removed (RemoveLeftoverDirectory). False, with a log line naming the
// path, for a folder holding anything else (left whole) and for a temporary entry.
// A file at the path is left for the grid library to refuse.
bool FreeGridPath(const std::string& path, IGSvrLog* log);

// Settles what processes that are gone left in `folder`: a half-done swap is rolled
// back or completed, their temporary grids and records removed. This process's
// own swaps in progress are left alone.
void RecoverFolder(const std::string& folder);

// Whether a grid exists at `path`; when none does, the swaps left half done in its
// folder are settled first and the question asked again.
bool GridPresent(const std::string& path);

namespace swap_testing {
// Points of a replacement at which the hook is called (a test may stop there);
// kOldSetAside only where the folders cannot be exchanged.
enum Step { kTempWritten = 1, kRecorded = 2, kOldSetAside = 3, kNewInPlace = 4, kOldRemoved = 5 };
void SetStepHook(std::function<void(int)> hook);
}  // namespace swap_testing

}  // namespace grd_svr
