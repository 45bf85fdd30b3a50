// The grid IO calls the service makes, reached through one translation unit that
// sees the binding alone: the binding's wrappers GridCopy and GridKill share their
// names with action ids of the packet model in the same namespace, so no file may
// include both headers.
#pragma once

namespace grd_svr {
namespace gridlib {

int Exists(const char* path);
int Copy(const char* from, const char* to);
int Rename(const char* from, const char* to);
int Describe(const char* path, double* cellsize, int* size, double* box, double* stats, int* celltype,
             int* nclass, int* reclen);
int LayerCreate(const char* path, int mode, int iotype, int celltype, double cellsize, double* box);
int LayerOpen(const char* path, int mode, int iotype, int* celltype, double* cellsize);
int LayerClose(int handle);
int LayerDelete(const char* path);
int RowInt(int handle, int row, int* buf);
int RowFloat(int handle, int row, float* buf);
int PutRow(int handle, int row, const void* buf);

// A grid's write lock, held for the guard's lifetime where the library offers it
// (GridLockWrite); where it does not, the guard holds nothing and every write goes
// ahead as before. Held() is false when another writer kept the grid for the whole
// wait: the caller fails with its write or create error.
class WriteLock {
public:
    // `expect_grid`: the grid is known to be there (its cells were read from it);
    // a folder missing for a moment is then another writer's swap under way, and
    // is waited for (a second at most) rather than taken for a new grid.
    explicit WriteLock(const char* path, bool expect_grid = false);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    // The lock is held, or the library has none and there is nothing to hold, or
    // there is no grid folder at the path (nothing to lock).
    bool Held() const { return m_Result != kRefused; }
    void Release();

private:
    static constexpr int kRefused = -1000000;
    int m_Result;
};

// The library's missing values.
int MissingINT();
float MissingFLT();

// The service lock, held for the guard's lifetime (enter and leave are traced).
class ServiceLock {
public:
    ServiceLock();
    ~ServiceLock();
    ServiceLock(const ServiceLock&) = delete;
    ServiceLock& operator=(const ServiceLock&) = delete;

private:
    alignas(8) unsigned char m_Guard[16];
};

}  // namespace gridlib
}  // namespace grd_svr
