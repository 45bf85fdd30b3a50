#include "grd_svr/gio/GIO.h"

#include <cstddef>

namespace grd_svr {

namespace {

// Function pointer types and the entry table, one slot per row of the table.
#define LORV_GIO_TYPEDEF(ret, name, params, args) using name##_fn = ret(*) params;
LORV_GIO_ENTRY_POINTS(LORV_GIO_TYPEDEF)
LORV_GIO_OPTIONAL_ENTRY_POINTS(LORV_GIO_TYPEDEF)
#undef LORV_GIO_TYPEDEF

struct EntryTable {
#define LORV_GIO_SLOT(ret, name, params, args) name##_fn name = nullptr;
    LORV_GIO_ENTRY_POINTS(LORV_GIO_SLOT)
    LORV_GIO_OPTIONAL_ENTRY_POINTS(LORV_GIO_SLOT)
#undef LORV_GIO_SLOT
};

struct BindingState {
    platform::LibHandle handle = nullptr;
    bool loaded = false;
    float missingFloat = -3.4028234663852886e+38f;
    int missingInt = kGIOMissingInt;
    EntryTable table;
    std::string loadedPath;
    bool searchOverridden = false;
    std::string searchFolder;
    std::vector<std::string> searchNames;
};

// Never destroyed: the holder may be released by another static object's destructor
// at process exit, after function-local statics of this file would already be gone.
BindingState& state() {
    static BindingState* s = new BindingState;
    return *s;
}

// The library is released in three places; every slot is forgotten with it, so a
// wrapper called afterwards answers -50 instead of jumping into unmapped code.
void release_library(BindingState& s) {
    if (s.handle) platform::lib_close(s.handle);
    s.handle = nullptr;
    s.table = EntryTable{};
    s.loaded = false;
    s.loadedPath.clear();
}

template <typename Fn>
Fn resolve(platform::LibHandle lib, const char* name) {
    return reinterpret_cast<Fn>(platform::lib_symbol(lib, name));
}

// Opens the first library that maps: each name first in the folder, then by name on
// the loader's path. A name with a '/' is opened as given.
platform::LibHandle open_first(const std::string& folder, const std::vector<std::string>& names,
                               std::string& openedAs) {
    for (const auto& name : names) {
        if (name.empty()) continue;
        std::vector<std::string> candidates;
        if (name.find('/') != std::string::npos) {
            candidates.push_back(name);
        } else {
            if (!folder.empty()) candidates.push_back(folder + "/" + name);
            candidates.push_back(name);
        }
        for (const auto& c : candidates) {
            if (platform::LibHandle h = platform::lib_open(c)) {
                openedAs = c;
                return h;
            }
        }
    }
    return nullptr;
}

}  // namespace

// ---- holder and load ------------------------------------------------------------

CGIO::CGIO() {
    platform::trace("Constructing CGIO");
    BindingState& s = state();
    if (s.loaded) return;
    ServiceMutex();  // the lock exists from the first load attempt on

    const std::string folder = s.searchOverridden && !s.searchFolder.empty()
                                   ? s.searchFolder
                                   : gio_testing::DefaultLibraryFolder();
    const std::vector<std::string> names =
        s.searchOverridden ? s.searchNames : gio_testing::DefaultLibraryNames();

    std::string openedAs;
    s.handle = open_first(folder, names, openedAs);
    if (!s.handle) return;
    s.loadedPath = openedAs;

    s.table.GridIOSetup = resolve<GridIOSetup_fn>(s.handle, "GridIOSetup");
    if (!s.table.GridIOSetup || s.table.GridIOSetup() == 0) {
        release_library(s);
        return;
    }

    int missing = 0;
#define LORV_GIO_RESOLVE(ret, name, params, args)                              \
    if (s.table.name == nullptr) {                                             \
        s.table.name = resolve<name##_fn>(s.handle, #name);                    \
        if (s.table.name == nullptr) ++missing;                                \
    }
    LORV_GIO_ENTRY_POINTS(LORV_GIO_RESOLVE)
#undef LORV_GIO_RESOLVE

    if (missing != 0) {
        release_library(s);
        return;
    }
#define LORV_GIO_RESOLVE_OPTIONAL(ret, name, params, args) s.table.name = resolve<name##_fn>(s.handle, #name);
    LORV_GIO_OPTIONAL_ENTRY_POINTS(LORV_GIO_RESOLVE_OPTIONAL)
#undef LORV_GIO_RESOLVE_OPTIONAL
    s.loaded = true;
    s.table.GetMissingFloat(&s.missingFloat);
    s.missingInt = kGIOMissingInt;
}

CGIO::~CGIO() {
    platform::trace("Destructing CGIO");
    BindingState& s = state();
    if (!s.loaded) return;
    s.table.GridIOExit();
    release_library(s);
}

bool CGIO::IsLoaded() { return state().loaded; }
int CGIO::MissingInt() { return state().missingInt; }
float CGIO::MissingFloat() { return state().missingFloat; }

int GIO_MissingINT() { return state().missingInt; }
float GIO_MissingFLT() { return state().missingFloat; }

void* GIO_OptionalEntry(const char* name) {
    BindingState& s = state();
    if (!s.loaded || !s.handle || name == nullptr) return nullptr;
    return platform::lib_symbol(s.handle, name);
}

// ---- service lock ------------------------------------------------------------------

platform::Mutex& ServiceMutex() {
    static platform::Mutex* m = new platform::Mutex;  // never destroyed
    return *m;
}

CGIO_ServiceLock::CGIO_ServiceLock() {
    platform::trace("Entering critical: A");
    ServiceMutex().lock();
}

CGIO_ServiceLock::~CGIO_ServiceLock() {
    platform::trace("Leaving critical: A");
    ServiceMutex().unlock();
}

// ---- wrappers ------------------------------------------------------------------------

#define LORV_GIO_WRAPPER(ret, name, params, args)          \
    ret name params {                                      \
        name##_fn f = state().table.name;                  \
        if (f == nullptr) return kGIONotResolved;          \
        return f args;                                     \
    }
LORV_GIO_ENTRY_POINTS(LORV_GIO_WRAPPER)
LORV_GIO_OPTIONAL_ENTRY_POINTS(LORV_GIO_WRAPPER)
#undef LORV_GIO_WRAPPER

// ---- test hooks -----------------------------------------------------------------------

namespace gio_testing {

void SetLibrarySearch(const std::string& folder, const std::vector<std::string>& names) {
    BindingState& s = state();
    s.searchOverridden = true;
    s.searchFolder = folder;
    s.searchNames = names;
}

void ResetLibrarySearch() {
    BindingState& s = state();
    s.searchOverridden = false;
    s.searchFolder.clear();
    s.searchNames.clear();
}

std::string LoadedLibraryPath() { return state().loadedPath; }

std::vector<std::string> DefaultLibraryNames() {
    return {"avgridio.so", "aigridio.so", "gridio_gdal.so"};
}

std::string DefaultLibraryFolder() {
    // The folder of the object this code is linked into: lorv_lib.so, or a test program.
    return platform::folder_of_address(reinterpret_cast<const void*>(&CGIO::IsLoaded));
}

}  // namespace gio_testing

}  // namespace grd_svr
