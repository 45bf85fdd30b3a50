// Normal density of a vector, connectivity rescale of a grid, and the interpolate
// entry point (contracts in density.cpp).
#pragma once

#include "host/entry_frame.h"

extern "C" {
LORV_EXPORT int zdensity(double mean, double sd, int n, double* values, double missing);
LORV_EXPORT int connect_rescale_matrix(double scale, double offset, int rows, int cols, double missing,
                                       double* values, double* weights, int* mask, double* result);
LORV_EXPORT int connect_rescale_scalar(double scale, double offset, int rows, int cols, double missing,
                                       double* values, double* weights, int* mask, double* result);
LORV_EXPORT int interpolate(double* a1, double* a2, double* a3, double* a4, int i5, int i6, int i7, int i8, int i9,
                            int i10, double* a11);

LORV_EXPORT int R_zdensity(int* result_code, double* mean, double* sd, int* n, double* values, double* missing);
LORV_EXPORT int R_connect_rescale_matrix(int* result_code, double* scale, double* offset, int* rows, int* cols,
                                         double* missing, double* values, double* weights, int* mask,
                                         double* result);
LORV_EXPORT int R_connect_rescale_scalar(int* result_code, double* scale, double* offset, int* rows, int* cols,
                                         double* missing, double* values, double* weights, int* mask,
                                         double* result);
LORV_EXPORT int R_interpolate(int* result_code, double* a1, double* a2, double* a3, double* a4, int* i5, int* i6,
                              int* i7, int* i8, int* i9, int* i10, double* a11);
}

namespace lorv {

// The mask marker: the missing value truncated toward zero. A NaN or a value
// outside the int range has no such integer; it becomes INT_MIN, the value the
// machine's own truncating conversion yields for it.
int mask_marker(double missing);

// The rescale with the density step run on runs of at most `density_run` cells
// (each run is one call of the zdensity entry point). The exports use the largest
// int, so a grid of up to 2^31 - 1 cells takes one call; only tests lower it.
int connect_rescale(bool matrix_variant, double scale, double offset, int rows, int cols, double missing,
                    double* values, double* weights, int* mask, double* result, int density_run);

}  // namespace lorv
