// Run-time binding of the grid IO library.
//
// The in-process grid service reads and writes grids through a grid IO library that
// is loaded at run time by file name; its 56 entry points are looked up by name.
// Names tried, in order: "avgridio.so", "aigridio.so", then our own GDAL-backed
// "gridio_gdal.so". Each name is looked up first in the folder that holds lorv_lib.so
// (the folder of the object this binding is linked into), then on the loader's path.
// The first library that maps is the only one tried: a library that maps but is
// incomplete or whose set-up fails leaves the binding not loaded.
//
// Everything the binding manages is process-wide (library handle, loaded flag, the
// two missing values, the entry table, the service lock), so the wrappers below are
// plain functions. None of them throws.
#pragma once

#include <string>
#include <vector>

#include "grd_svr/gio/gio_entries.h"
#include "platform/platform.h"

namespace grd_svr {

// ---- the holder --------------------------------------------------------------

class IGIO {
public:
    // Whether the grid library is loaded and complete.
    virtual bool IsLoaded() = 0;
    virtual ~IGIO() = default;
};

// Empty object: constructing it loads the library (writes "Constructing CGIO" to the
// developer trace; does nothing more when already loaded), destroying it unloads it
// (writes "Destructing CGIO"; when loaded calls GridIOExit, unmaps the library and
// clears the loaded flag).
class CGIO {
public:
    CGIO();
    ~CGIO();
    CGIO(const CGIO&) = delete;
    CGIO& operator=(const CGIO&) = delete;

    static bool IsLoaded();
    // The library's missing values: -2147483647 and what GetMissingFloat reported
    // at the last complete load (-3.4028234663852886e+38 before any load).
    static int MissingInt();
    static float MissingFloat();
};

class CGIO_Holder : public IGIO {
public:
    CGIO_Holder() = default;
    bool IsLoaded() override { return CGIO::IsLoaded(); }
    ~CGIO_Holder() override = default;
private:
    CGIO m_GIO;
};

// The library's missing integer, a constant of the binding.
constexpr int kGIOMissingInt = -2147483647;  // bit pattern 0x80000001

// Read access for service code (same as CGIO::MissingInt / MissingFloat).
int GIO_MissingINT();
float GIO_MissingFLT();

// An entry point beyond the table (an extension our own grid IO library has), or
// null when no library is loaded or the loaded one does not export it.
void* GIO_OptionalEntry(const char* name);

// ---- the service lock ----------------------------------------------------------

// The one process-wide (re-entrant) mutex that serialises all service work.
platform::Mutex& ServiceMutex();

// Scoped guard: construction writes "Entering critical: A" to the trace and then
// enters the lock; destruction writes "Leaving critical: A" and then leaves it.
class CGIO_ServiceLock {
public:
    CGIO_ServiceLock();
    ~CGIO_ServiceLock();
    CGIO_ServiceLock(const CGIO_ServiceLock&) = delete;
    CGIO_ServiceLock& operator=(const CGIO_ServiceLock&) = delete;
};

// ---- the wrappers ----------------------------------------------------------------

// Result of every wrapper whose entry point is not resolved.
constexpr int kGIONotResolved = -50;

// The entry points the service calls (declared again, with all others, below).
int GridIOSetup();
int GridIOExit();
int GetMissingFloat(float* missing);
int GridExists(const char* path);
int GridCopy(const char* from, const char* to);
int DescribeGridDbl(const char* path, double* cellsize, int* size /*rows, cols*/, double* box,
                    double* stats /*min, max, mean, stddev*/, int* celltype, int* nclass,
                    int* reclen);
int CellLayerCreate(const char* path, int mode, int iotype, int celltype, double cellsize,
                    double* box);
int CellLayerOpen(const char* path, int mode, int iotype, int* celltype, double* cellsize);
int CellLyrClose(int handle);
int CellLyrDelete(const char* path);
int AccessWindowSet(double* box, double cellsize, double* newbox);
int WindowRows();
int WindowCols();
int GetWindowRowInt(int handle, int row, int* buf);
int GetWindowRowFloat(int handle, int row, float* buf);
int PutWindowRow(int handle, int row, const void* buf);

// Every entry point of the table, same name and parameters; -50 when unresolved,
// else the entry point's result unchanged.
#define LORV_GIO_DECLARE_WRAPPER(ret, name, params, args) ret name params;
LORV_GIO_ENTRY_POINTS(LORV_GIO_DECLARE_WRAPPER)
// The optional ones (see gio_entries.h), -50 as well when the library lacks them.
LORV_GIO_OPTIONAL_ENTRY_POINTS(LORV_GIO_DECLARE_WRAPPER)
#undef LORV_GIO_DECLARE_WRAPPER

// ---- internal hooks for tests ------------------------------------------------------

namespace gio_testing {
// Replaces the library names tried by the next load (a name with a '/' is opened as
// given; others are looked up in `folder`, then on the loader's path). An empty
// `folder` means the folder of lorv_lib.so.
void SetLibrarySearch(const std::string& folder, const std::vector<std::string>& names);
// Back to the default folder and names.
void ResetLibrarySearch();
// Full path (or name) of the mapped library; empty when none is mapped.
std::string LoadedLibraryPath();
// The names and folder the binding uses when not overridden.
std::vector<std::string> DefaultLibraryNames();
std::string DefaultLibraryFolder();
}  // namespace gio_testing

}  // namespace grd_svr
