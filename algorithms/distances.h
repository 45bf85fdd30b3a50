// Per-cell Euclidean distance over a layer stack, and the Floyd-Warshall closure
// of a link matrix (contracts in distances.cpp).
#pragma once

#include "host/entry_frame.h"

extern "C" {
LORV_EXPORT int eudist_int(int layers, int rows, int cols, int missing, int* reference, int* stack, double* result,
                           int skip_missing);
LORV_EXPORT int eudist_dbl(int layers, int rows, int cols, double missing, double* reference, double* stack,
                           double* result, int skip_missing);
LORV_EXPORT int floyd_warshall(int n, double* D, int mode);

LORV_EXPORT int R_eudist_int(int* result_code, int* layers, int* rows, int* cols, int* missing, int* reference,
                             int* stack, double* result, int* skip_missing);
LORV_EXPORT int R_eudist_dbl(int* result_code, int* layers, int* rows, int* cols, double* missing,
                             double* reference, double* stack, double* result, int* skip_missing);
LORV_EXPORT int R_floyd_warshall(int* result_code, int* n, double* D, int* mode);
}

namespace lorv {

enum EudistCode : int {
    kEudistFailure = -100,
    kEudistBadLayers = -101,
    kEudistBadRows = -102,
    kEudistBadCols = -103,
    kEudistNullReference = -104,
    kEudistNullStack = -105,
    kEudistNullResult = -106,
};

enum FloydWarshallCode : int {
    kFloydFailure = -840,
    kFloydBadN = -841,
    kFloydNullD = -842,
    kFloydBadMode = -843,
    kFloydAboveOne = -844,
};

// The closure itself on a validated matrix, one pivot after the other in the
// plain k, i, j order: the reference the fast path must agree with bit for bit.
void floyd_warshall_plain(int n, double* D, int mode);
// The fast path used by floyd_warshall (same results); `block` pivots at a time.
// Returns false when it could not get its scratch rows (D is then unchanged).
bool floyd_warshall_blocked(int n, double* D, int mode, int block);
// The fast path for ordinary matrices (mode 1: zero diagonal, every other value
// +0.0 or a weight in [1e-150, 1e307 / n]; mode 0: every value finite and not
// negative), with the same results. Returns false, D unchanged, on any other
// matrix or when it could not get its scratch rows.
bool floyd_warshall_fast(int n, double* D, int mode, int block);

// Restricts the vector loops of eudist and floyd_warshall to SSE2, as on a
// processor without AVX2 (for tests: both forms must give the same bits).
void distances_sse2_only(bool on);

}  // namespace lorv
