// A stand-in grid IO library for the binding's tests. One source, built several
// times with different definitions:
//   FAKE_MISSING_FLOAT   value GetMissingFloat reports (tells the builds apart)
//   FAKE_SETUP_RESULT    what GridIOSetup returns
//   FAKE_OMIT_PUTWINDOWCELL  leave PutWindowCell out of the exported names
// It must stay unloadable: no C++ library templates with static data (they would
// pin it in memory and the tests could not see it unmapped).
// Besides the 56 entry points it exports a few fake_* probes for the tests.
#include <cstdlib>
#include <cstring>
#include <cstdio>

#include "grd_svr/gio/gio_entries.h"

#define FAKE_API extern "C" __attribute__((visibility("default")))

#ifndef FAKE_MISSING_FLOAT
#define FAKE_MISSING_FLOAT -1.5f
#endif
#ifndef FAKE_SETUP_RESULT
#define FAKE_SETUP_RESULT 1
#endif

namespace {
int g_setup_calls = 0;
double g_last_box[4] = {0, 0, 0, 0};
double g_last_cellsize = 0;
int g_rows = 0, g_cols = 0;
int g_set_rows = -1, g_set_cols = -1;  // what WindowRows/Cols report; -1: from the box
}  // namespace

// Entry points with their own behaviour are defined by hand below; the table gives
// every other one a body that answers 0.
#define GridIOSetup fake_default_GridIOSetup
#define GridIOExit fake_default_GridIOExit
#define GetMissingFloat fake_default_GetMissingFloat
#define AccessWindowSet fake_default_AccessWindowSet
#define WindowRows fake_default_WindowRows
#define WindowCols fake_default_WindowCols
#define DescribeGridDbl fake_default_DescribeGridDbl
#ifdef FAKE_OMIT_PUTWINDOWCELL
#define PutWindowCell fake_hidden_PutWindowCell
#endif
#define FAKE_DEFAULT(ret, name, params, args) FAKE_API ret name params { return 0; }
LORV_GIO_ENTRY_POINTS(FAKE_DEFAULT)
#undef FAKE_DEFAULT
#undef GridIOSetup
#undef GridIOExit
#undef GetMissingFloat
#undef AccessWindowSet
#undef WindowRows
#undef WindowCols
#undef DescribeGridDbl
#undef PutWindowCell

FAKE_API int GridIOSetup(void) {
    ++g_setup_calls;
    return FAKE_SETUP_RESULT;
}

// Leaves a mark in the environment: the library is unmapped right after this call.
FAKE_API int GridIOExit(void) {
    const char* v = std::getenv("FAKE_GRIDIO_EXITS");
    const int n = v ? std::atoi(v) : 0;
    char text[16];
    std::snprintf(text, sizeof text, "%d", n + 1);
    setenv("FAKE_GRIDIO_EXITS", text, 1);
    return 1;
}

FAKE_API int GetMissingFloat(float* missing) {
    if (!missing) return -1;
    *missing = FAKE_MISSING_FLOAT;
    return 1;
}

FAKE_API int AccessWindowSet(double* box, double cellsize, double* newbox) {
    if (!box || !newbox) return -1;
    std::memcpy(g_last_box, box, sizeof g_last_box);
    g_last_cellsize = cellsize;
    g_cols = g_set_cols >= 0 ? g_set_cols : static_cast<int>((box[2] - box[0]) / cellsize + 0.5);
    g_rows = g_set_rows >= 0 ? g_set_rows : static_cast<int>((box[3] - box[1]) / cellsize + 0.5);
    for (int i = 0; i < 4; ++i) newbox[i] = box[i];
    return 1;
}

FAKE_API int WindowRows(void) { return g_rows; }
FAKE_API int WindowCols(void) { return g_cols; }

// "good" is a 5 x 8 grid of cell size 10 from (0, 0); anything else is absent.
FAKE_API int DescribeGridDbl(const char* path, double* cellsize, int* size, double* box, double* stats,
                             int* celltype, int* nclass, int* reclen) {
    if (!path || std::strcmp(path, "good") != 0) return -1;
    *cellsize = 10;
    size[0] = 5;
    size[1] = 8;
    const double b[4] = {0, 0, 80, 50};
    std::memcpy(box, b, sizeof b);
    for (int i = 0; i < 4; ++i) stats[i] = 0;
    *celltype = 1;
    *nclass = 0;
    *reclen = 0;
    return 1;
}

// ---- probes ----
FAKE_API int fake_setup_calls(void) { return g_setup_calls; }
FAKE_API void fake_last_box(double* box, double* cellsize) {
    std::memcpy(box, g_last_box, sizeof g_last_box);
    *cellsize = g_last_cellsize;
}
FAKE_API void fake_report_dims(int rows, int cols) {
    g_set_rows = rows;
    g_set_cols = cols;
}
