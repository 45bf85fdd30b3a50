// Only the binding is included here (see GSvrGridLib.h).
#include "grd_svr/service/GSvrGridLib.h"

#include <chrono>
#include <new>
#include <thread>

#include "grd_svr/gio/GIO.h"

namespace grd_svr {
namespace gridlib {

// The wrappers pass their arguments on as they stand and return the library's own result; the
// service takes a negative value from Copy, Describe or LayerCreate as failure.
int Exists(const char* path) { return grd_svr::GridExists(path); }
int Copy(const char* from, const char* to) { return grd_svr::GridCopy(from, to); }
int Rename(const char* from, const char* to) { return grd_svr::GridRename(from, to); }
int Describe(const char* path, double* cellsize, int* size, double* box, double* stats, int* celltype,
             int* nclass, int* reclen) {
    return grd_svr::DescribeGridDbl(path, cellsize, size, box, stats, celltype, nclass, reclen);
}
// The box is not const, so a caller hands in a copy of one it wants to keep.
int LayerCreate(const char* path, int mode, int iotype, int celltype, double cellsize, double* box) {
    return grd_svr::CellLayerCreate(path, mode, iotype, celltype, cellsize, box);
}
int LayerOpen(const char* path, int mode, int iotype, int* celltype, double* cellsize) {
    return grd_svr::CellLayerOpen(path, mode, iotype, celltype, cellsize);
}
int LayerClose(int handle) { return grd_svr::CellLyrClose(handle); }
int LayerDelete(const char* path) { return grd_svr::CellLyrDelete(path); }
int RowInt(int handle, int row, int* buf) { return grd_svr::GetWindowRowInt(handle, row, buf); }
int RowFloat(int handle, int row, float* buf) { return grd_svr::GetWindowRowFloat(handle, row, buf); }
// The buffer is untyped: the compiler cannot catch a row of the wrong type here, as it does for
// RowInt and RowFloat.
int PutRow(int handle, int row, const void* buf) { return grd_svr::PutWindowRow(handle, row, buf); }

// Codes of GridLockWrite that mean "nothing to lock here": no folder at the path
// (a grid about to be created) or a path that is a file (a single raster).
constexpr int kNoFolderCode = -2;
WriteLock::WriteLock(const char* path, bool expect_grid) : m_Result(grd_svr::GridLockWrite(path)) {
    // Between the two renames of another writer's swap the folder is missing for
    // microseconds; a grid that was there is waited for, boundedly.
    for (int attempt = 0; expect_grid && m_Result == kNoFolderCode && attempt < 100; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_Result = grd_svr::GridLockWrite(path);
    }
    if (m_Result < 0 && m_Result != kGIONotResolved && m_Result != kNoFolderCode) m_Result = kRefused;
}
WriteLock::~WriteLock() { Release(); }
void WriteLock::Release() {
    if (m_Result >= 0) grd_svr::GridUnlockWrite(m_Result);
    if (m_Result != kRefused) m_Result = kGIONotResolved;
}

int MissingINT() { return grd_svr::GIO_MissingINT(); }
float MissingFLT() { return grd_svr::GIO_MissingFLT(); }

// The header shows only raw bytes; should the binding's lock outgrow them, the build stops here.
static_assert(sizeof(CGIO_ServiceLock) <= 16 && alignof(CGIO_ServiceLock) <= 8, "guard storage too small");
ServiceLock::ServiceLock() { new (m_Guard) CGIO_ServiceLock(); }
// The bytes have no destructor of their own, so the lock built in place must be ended by hand.
ServiceLock::~ServiceLock() { reinterpret_cast<CGIO_ServiceLock*>(m_Guard)->~CGIO_ServiceLock(); }

}  // namespace gridlib
}  // namespace grd_svr
