// Projections of the in-process service's grids, for the R front end (write_grid
// writes a raster's projection with its cells).
//
//   void lorv_set_window_projection(int* result, char** text)   (.C style)
//   - the projection grids created through the access window get with their cells
//     (see gridio/projection.cpp), until the window is set again; "" for none.
//   - *result: 1 done; -902 text missing; -903 no io-mode-2 session; -904 the loaded
//     grid IO library has no such entry; -900 unexpected failure; otherwise the grid
//     IO library's code (-1 text not understood, -6 no window set).
//
//   void lorv_write_projection(int* result, char** name, char** text)   (.C style)
//   - name: a grid name as the grid operations take it (under the session's root);
//     text: a projection in any form GDAL reads; the grid's prj.adf gets its ESRI
//     form (see gridio/projection.cpp).
//   - *result: 1 done; -901 name missing; -902 text missing; -903 no io-mode-2
//     session (a grid server's grids are the server's); -904 the loaded grid IO
//     library cannot write projections; -900 unexpected failure; otherwise the
//     grid IO library's code (-1 text not understood, -2 no such grid, -4 not an
//     ESRI grid, -5 the file could not be written, -9 the grid is being written).
//   - runs under the service lock, like every request of the in-process service.
#include "grd_svr/gio/GIO.h"
#include "grd_svr/service/GSvrResponse.h"
#include "host/entry_frame.h"
#include "host/session.h"

namespace {
using WriteProjectionFn = int (*)(const char*, const char*);
using SetWindowProjectionFn = int (*)(const char*);
}

extern "C" LORV_EXPORT void lorv_set_window_projection(int* result, char** text) {
    if (result == nullptr) return;
    try {
        if (text == nullptr || *text == nullptr) { *result = -902; return; }
        const lorv::Session& s = lorv::session();
        if (s.io_mode != 2 || !s.service) { *result = -903; return; }
        grd_svr::CGIO_ServiceLock lock;
        auto fn = reinterpret_cast<SetWindowProjectionFn>(grd_svr::GIO_OptionalEntry("GridSetWindowProjection"));
        if (fn == nullptr) { *result = -904; return; }
        *result = fn(*text);
    } catch (...) {
        *result = -900;
    }
}

extern "C" LORV_EXPORT void lorv_write_projection(int* result, char** name, char** text) {
    if (result == nullptr) return;
    try {
        if (name == nullptr || *name == nullptr || **name == '\0') { *result = -901; return; }
        if (text == nullptr || *text == nullptr || **text == '\0') { *result = -902; return; }
        const lorv::Session& s = lorv::session();
        if (s.io_mode != 2 || !s.service) { *result = -903; return; }
        grd_svr::CGIO_ServiceLock lock;
        auto fn = reinterpret_cast<WriteProjectionFn>(grd_svr::GIO_OptionalEntry("GridWriteProjection"));
        if (fn == nullptr) { *result = -904; return; }
        const std::string path = grd_svr::RootedPath(s.source_name, *name);
        *result = fn(path.c_str(), *text);
    } catch (...) {
        *result = -900;
    }
}
