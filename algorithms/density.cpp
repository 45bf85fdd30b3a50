// zdensity(mean, sd, n, values, missing): every value that is not `missing`
//   becomes exp(-(v - mean)^2 / (2.0 * sd * sd)) / (sd * sqrt(2 * 3.1415)), with
//   3.1415 standing for pi as the toolkit has always used it (so the density at
//   the mean is 0.3989481..., not 0.3989422...). sd is not tested: a negative sd
//   gives negative values, sd = 0 gives NaN.
//   Codes (logged name "zdensity"; "ret" = the return line is written):
//     -401 n <= 0  ret   -402 values null  ret   -400 unexpected failure  no   1 success  no
//
// connect_rescale_matrix / connect_rescale_scalar(scale, offset, rows, cols,
//   missing, values, weights, mask, result): inside the mask (mask cells that
//   differ from `missing` truncated to an integer) each value v becomes
//   offset - v / scale, or `missing` when v is 0, and its weight is added to the
//   weight sum (weights are not tested for missing); outside the mask the value
//   becomes `missing`. The density step is the zdensity entry point itself (mean
//   0, sd 1, with its own entry line). Then
//     matrix: result = values / weight sum cell by cell, 0.0 where the value is
//             missing, and 0.0 everywhere when the weight sum is 0;
//     scalar: result[0] = (sum of the values that are not missing) / weight sum,
//             an infinity or NaN when the weight sum is 0.
//   values keeps the densities (missing where masked out or 0).
//   Codes matrix (scalar) ("ret" = the return line is written):
//     -321 (-301) rows <= 0   ret   -325 (-305) weights null  ret
//     -322 (-302) cols <= 0   ret   -326 (-306) mask null     ret
//     -323 (-303) scale == 0  ret   -327 (-307) result null   ret
//     -324 (-304) values null ret   -320 (-300) unexpected failure  no
//     the density step's code when it is not 1: no;  1 success: no
//   A grid of more than 2^31 - 1 cells cannot be handed to the density step in
//   one int count; it takes the step in runs of at most that many cells (one
//   entry line each) instead of a count that wraps around.
//
// interpolate(a1, a2, a3, a4, i5 .. i10, a11): tests its arguments and then
//   returns -180 without reading or writing any buffer.
//     -181 .. -184 a1 .. a4 null (in that order)       ret
//     -185 .. -190 i5 .. i10 <= 0 (in that order)      ret
//     -180 all arguments valid                         no
#include "algorithms/density.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "algorithms/views.h"
#include "host/call_log.h"

namespace lorv {
namespace {

const char* const kZdensityName = "zdensity";
const char* const kMatrixName = "connect_rescale_matrix";
const char* const kScalarName = "connect_rescale_scalar";
const char* const kInterpolateName = "interpolate";

constexpr double kPi = 3.1415;

struct RescaleCodes {
    const char* name;
    int failure, rows, cols, scale, values, weights, mask, result;
};
constexpr RescaleCodes kMatrixCodes{kMatrixName, -320, -321, -322, -323, -324, -325, -326, -327};
constexpr RescaleCodes kScalarCodes{kScalarName, -300, -301, -302, -303, -304, -305, -306, -307};

}  // namespace

int mask_marker(double missing) {
    // Truncation toward zero where it is defined; INT_MIN where the conversion has
    // no int result (NaN, or out of range), as the processor's conversion gives.
    if (missing > -2147483649.0 && missing < 2147483648.0) return static_cast<int>(missing);
    return INT_MIN;
}

int connect_rescale(bool matrix_variant, double scale, double offset, int rows, int cols, double missing,
                    double* values, double* weights, int* mask, double* result, int density_run) {
    const RescaleCodes& code = matrix_variant ? kMatrixCodes : kScalarCodes;
    try {
        log_entering(code.name);
        if (rows <= 0) return log_returned(code.name, code.rows);
        if (cols <= 0) return log_returned(code.name, code.cols);
        if (scale == 0) return log_returned(code.name, code.scale);
        if (!values) return log_returned(code.name, code.values);
        if (!weights) return log_returned(code.name, code.weights);
        if (!mask) return log_returned(code.name, code.mask);
        if (!result) return log_returned(code.name, code.result);

        const CMatrixView<double> value_view(values, missing, rows, cols, 0, 0);
        const CMatrixView<int> mask_view(mask, mask_marker(missing), rows, cols, 0, 0);
        const std::ptrdiff_t cells = value_view.size();

        double weight_sum = 0.0;
        for (std::ptrdiff_t q = 0; q < cells; ++q) {
            if (!mask_view.is_missing_value(mask[q])) {
                if (values[q] == 0)
                    values[q] = missing;
                else
                    values[q] = offset - values[q] / scale;
                weight_sum += weights[q];
            } else {
                values[q] = missing;
            }
        }

        if (density_run < 1) density_run = 1;
        for (std::ptrdiff_t base = 0; base < cells; base += density_run) {
            const std::ptrdiff_t left = cells - base;
            const int run = left < density_run ? static_cast<int>(left) : density_run;
            const int density = zdensity(0.0, 1.0, run, values + base, missing);
            if (density != 1) return density;
        }

        if (matrix_variant) {
            const CMatrixView<double> out(result, missing, rows, cols, 0, 0);
            out.copy_from(value_view);
            if (weight_sum == 0) {
                out.fill(0.0);
            } else {
                for (std::ptrdiff_t q = 0; q < cells; ++q)
                    result[q] = out.is_missing_value(result[q]) ? 0.0 : result[q] / weight_sum;
            }
        } else {
            result[0] = value_view.sum_not_missing() / weight_sum;
        }
        return 1;
    } catch (...) {
        return code.failure;
    }
}

}  // namespace lorv

extern "C" LORV_EXPORT int zdensity(double mean, double sd, int n, double* values, double missing) {
    using namespace lorv;
    try {
        log_entering(kZdensityName);
        if (n <= 0) return log_returned(kZdensityName, -401);
        if (!values) return log_returned(kZdensityName, -402);
        const CVectorView<double> v(values, missing, n, 0);
        const double denominator = sd * std::sqrt(2 * kPi);
        const double spread2 = 2.0 * (sd * sd);
        for (int i = 0; i < n; ++i) {
            if (!v.is_not_missing(i)) continue;
            const double d = v[i] - mean;
            v[i] = std::exp(-(d * d) / spread2) / denominator;
        }
        return 1;
    } catch (...) {
        return -400;
    }
}

extern "C" LORV_EXPORT int connect_rescale_matrix(double scale, double offset, int rows, int cols, double missing,
                                                  double* values, double* weights, int* mask, double* result) {
    return lorv::connect_rescale(true, scale, offset, rows, cols, missing, values, weights, mask, result, INT_MAX);
}

extern "C" LORV_EXPORT int connect_rescale_scalar(double scale, double offset, int rows, int cols, double missing,
                                                  double* values, double* weights, int* mask, double* result) {
    return lorv::connect_rescale(false, scale, offset, rows, cols, missing, values, weights, mask, result, INT_MAX);
}

extern "C" LORV_EXPORT int interpolate(double* a1, double* a2, double* a3, double* a4, int i5, int i6, int i7,
                                       int i8, int i9, int i10, double* a11) {
    using namespace lorv;
    (void)a11;
    try {
        log_entering(kInterpolateName);
        const void* buffers[4] = {a1, a2, a3, a4};
        for (int q = 0; q < 4; ++q)
            if (!buffers[q]) return log_returned(kInterpolateName, -181 - q);
        const int counts[6] = {i5, i6, i7, i8, i9, i10};
        for (int q = 0; q < 6; ++q)
            if (counts[q] <= 0) return log_returned(kInterpolateName, -185 - q);
    } catch (...) {
    }
    return -180;
}

LORV_R_TWIN(zdensity, double, double, int, double*, double)
LORV_R_TWIN(connect_rescale_matrix, double, double, int, int, double, double*, double*, int*, double*)
LORV_R_TWIN(connect_rescale_scalar, double, double, int, int, double, double*, double*, int*, double*)
LORV_R_TWIN(interpolate, double*, double*, double*, double*, int, int, int, int, int, int, double*)
