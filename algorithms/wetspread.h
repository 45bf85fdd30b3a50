// Wet spread along an eight-direction flow grid (contract in wetspread.cpp).
#pragma once

#include "host/entry_frame.h"

extern "C" {
LORV_EXPORT int wetspread(double amount, int start_row, int start_col, int rows, int cols, double* cost,
                          int* direction, double* result);
LORV_EXPORT int R_wetspread(int* result_code, double* amount, int* start_row, int* start_col, int* rows,
                            int* cols, double* cost, int* direction, double* result);
}

namespace lorv {

// Codes of wetspread.
enum WetspreadCode : int {
    kWetspreadFailure = -240,
    kWetspreadBadAmount = -241,
    kWetspreadBadStartRow = -242,
    kWetspreadBadStartCol = -243,
    kWetspreadCycle = -244,
    kWetspreadNullCost = -246,
    kWetspreadNullDirection = -247,
    kWetspreadNullResult = -248,
};

// Writes a walk may make beyond rows x cols (which is all a walk without cycles
// can make) before it is cut: a walk around a cycle that its costs do end, but
// only after very many laps, stops within a fraction of a second.
constexpr long long kWetspreadExtraEntries = 1LL << 22;

// The walk itself, after the argument tests: 1, or kWetspreadCycle when the walk
// cannot end (a lap that does not lower the amount) or would enter cells more
// than `max_entries` times. `max_entries` is rows x cols + kWetspreadExtraEntries
// for the exported operation; tests may lower it.
int wetspread_walk(double amount, int start_row, int start_col, int rows, int cols, const double* cost,
                   const int* direction, double* result, long long max_entries);

}  // namespace lorv
