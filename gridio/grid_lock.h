// One writer at a time per grid, across processes: an advisory write lock on a lock
// file inside the grid folder.
//
// The lock is an open-file-description record lock (F_OFD_SETLK) on the whole of
// "lvlock.adf" in the folder, so that two descriptors, or two threads, of one process
// exclude each other like two processes do. Within a process the lock nests: a thread
// that holds a grid's lock (the service around its read-check-write) takes it again
// (the grid IO library's layer) without waiting, through a registry keyed by the
// lock file's device and inode. Another thread of the process waits as another
// process does.
//
// Waiting is bounded: a second writer polls until the lock wait passes (5 s, or
// LORV_LOCK_WAIT_MS milliseconds) and then gives up with kBusy; the caller fails with
// its own write or create error. Readers take no lock. A grid folder renamed or
// replaced while a writer waited is noticed (the lock file at the path is another
// file): the waiter locks the folder now at the path, or finds none.
//
// The lock file is an .adf file: a file of the grid's, never carried over as a
// user's, removed with the grid. It holds no data, and is removed (still locked)
// by the last release, so that a grid written and closed has no lock file; one a
// killed writer left is taken by the next writer and removed by it.
#pragma once

#include <memory>
#include <string>

namespace gridio {

inline constexpr const char* kLockFile = "lvlock.adf";

// Milliseconds a writer waits for another's lock.
int lock_wait_ms();

// Removes the lock file a writer that was killed left in `folder`, when no writer
// holds it; never waits (readers call it on opening a grid).
void clear_stale_lock(const std::string& folder);

class GridLock {
public:
    GridLock() = default;
    ~GridLock() { release(); }
    GridLock(GridLock&& other) noexcept;
    GridLock& operator=(GridLock&& other) noexcept;
    GridLock(const GridLock&) = delete;
    GridLock& operator=(const GridLock&) = delete;

    // Takes the write lock of the grid folder `folder`: kOk; kNotFound when there is
    // no folder there; kBusy when another writer held it for the whole wait;
    // kIoFailure when no lock file can be made. A lock already held by this object
    // is released first.
    int acquire(const std::string& folder);
    // The lock's release removes its lock file, from here now: the folder was moved.
    void moved_to(const std::string& folder);
    void release();
    bool held() const { return m_Entry != nullptr; }

    struct Entry;

private:
    std::shared_ptr<Entry> m_Entry;
};

}  // namespace gridio
