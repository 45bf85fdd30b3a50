// Cell transforms on caller matrices: bounding box of non-zero cells, masked
// replacement, sparse cell access and patch labelling.
//
// A matrix is rows x cols cells, cell (r, c) at r * cols + c (the column index
// varies fastest); positions that cross the interface count from 1. Each
// operation returns 1 on success or a negative code of its own block, and writes
// nothing to any buffer when an argument test fails.
#pragma once

#include "host/entry_frame.h"

extern "C" {

// Bounding box [top, bottom, left, right] (1-based) of the non-zero cells; a NaN
// counts as non-zero. -121 rows, -122 cols, -123 data, -124 box, -125 all zero,
// -120 unexpected failure.
LORV_EXPORT int clip_int(int rows, int cols, int* data, int* box);
LORV_EXPORT int clip_dbl(int rows, int cols, double* data, int* box);

// Sets every cell whose bit is set in the packed mask (bit k in byte k / 8, most
// significant bit first) to value. `missing` has no effect. -201 rows, -202 cols,
// -203 data, -204 mask, -200 unexpected failure.
LORV_EXPORT int mvrep_int(int rows, int cols, int missing, int value, int* data, unsigned char* mask);
LORV_EXPORT int mvrep_dbl(int rows, int cols, double missing, double value, double* data, unsigned char* mask);

// values[k] = cell at the k-th (row, col) pair of positions. -161 cols, -162 rows,
// -163 count, -164 data, -165 positions, -166 values, -167 a position outside the
// grid (pairs before it are done), -160 unexpected failure.
LORV_EXPORT int sparseget_int(int rows, int cols, int count, int* data, int* positions, int* values);
LORV_EXPORT int sparseget_dbl(int rows, int cols, int count, double* data, int* positions, double* values);

// Cell at the k-th (row, col) pair of positions = values[k]; a repeated position
// keeps the last value. -141 cols, -142 rows, -143 count, -144 data, -145 positions,
// -146 values, -147 a position outside the grid (pairs before it are done), -140
// unexpected failure.
LORV_EXPORT int sparseput_int(int rows, int cols, int count, int* data, int* positions, int* values);
LORV_EXPORT int sparseput_dbl(int rows, int cols, int count, double* data, int* positions, double* values);

// Overwrites every connected patch of equal, non-missing, non-negative cells with
// its label 0, 1, 2, ... (in the order of the patches' first cells) and stores the
// number of patches in patches[0]. -221 data, -222 rows, -223 cols, -224
// neighbours not 4 or 8, -225 patches, -220 unexpected failure (memory included).
LORV_EXPORT int patch_scan(int* data, int rows, int cols, int neighbours, int missing, int* patches);

}  // extern "C"
