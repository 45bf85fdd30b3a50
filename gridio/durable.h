// Durable file changes: the primitives every write of a grid goes through, so that a
// kill or a power loss at any instant leaves each file either as it was or as it
// became, and a reported success is on the disk.
//
//   * replace_file writes the new content into an unnamed file of the folder
//     (O_TMPFILE), syncs it, gives it a temporary name and renames it over the old
//     file, then syncs the folder: readers see the old bytes or the new, never a
//     truncated or half-written file. The temporary name carries a hash of the
//     content ("<leaf>.<16 hex digits>.lvtmp"), so that a file left under it by a
//     kill between the naming and the rename is recognised as ours by its bytes, not
//     by its name alone (clean_leftovers). Where the file system has no unnamed
//     files, the temporary is created under that name directly; one cut short then
//     fails the proof and is left alone.
//   * sync_fd / sync_dir: fsync, every failure reported.
//
// Crash points, for tests: every write, sync and rename above (and the steps the grid
// writers name) call crash_point(step). With LORV_CRASH_AT="<step>:<n>" the process
// kills itself with SIGKILL the n-th time it reaches that step ("*:<n>": the n-th
// step of any name). LORV_UNSAFE_NO_SYNC=1 skips every sync (benchmarks measure what
// durability costs with it); nothing else reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gridio {
namespace durable {

void crash_point(const char* step);
// Steps reached so far in this process (tests count the steps of a path with it).
std::uint64_t steps_reached();

bool sync_fd(int fd);
bool sync_dir(const std::string& folder);

// Writes n bytes at `at`, retrying short writes; false on any failure.
bool pwrite_all(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at);

// Replaces (or creates) `path` with the n bytes at p, atomically and durably.
bool replace_file(const std::string& path, const std::uint8_t* p, std::size_t n);

// replace_file in two halves: prepare writes and syncs the new content (taking its room
// on the disk), publish puts it in place. A change prepared before a commit point and
// published after it needs no new room there, so a full disk cannot fail it half done.
// A prepared file never published is discarded.
class Prepared {
public:
    Prepared() = default;
    ~Prepared();
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    bool prepare(const std::string& path, const std::uint8_t* p, std::size_t n);
    bool publish();

private:
    void discard();
    int fd_ = -1;
    bool named_ = false;  // the temporary has its name (ours to remove until renamed)
    std::string path_, temp_;
    std::uint64_t hash_ = 0;
};

// Removes the temporaries a killed writer left in `folder` that prove to be ours (their
// content hashes to the value in their name); anything else stays.
void clean_leftovers(const std::string& folder);
// Whether a folder entry is named like one of those temporaries.
bool is_temporary_name(const std::string& leaf);

}  // namespace durable
}  // namespace gridio
