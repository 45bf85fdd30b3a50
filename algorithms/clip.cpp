// clip_int / clip_dbl: bounding box of the non-zero cells of a matrix.
#include <cstddef>

#include "algorithms/cell_transforms.h"
#include "algorithms/views.h"
#include "host/call_log.h"

namespace {

const char* const kName = "clip";

template <typename T>
inline bool non_zero(T v) {
    return !(v == T(0));  // a NaN is not equal to zero, so it counts
}

// First column of row r (0-based) in [0, limit) holding a non-zero cell, or limit.
template <typename T>
inline int first_non_zero(const T* row, int limit) {
    for (int c = 0; c < limit; ++c)
        if (non_zero(row[c])) return c;
    return limit;
}

// Last column of a row in (limit, cols) holding a non-zero cell, or limit.
template <typename T>
inline int last_non_zero(const T* row, int cols, int limit) {
    for (int c = cols - 1; c > limit; --c)
        if (non_zero(row[c])) return c;
    return limit;
}

template <typename T>
int clip_impl(int rows, int cols, T* data, int* box) {
    lorv::log_entering(kName);
    if (rows <= 0) return lorv::log_returned(kName, -121);
    if (cols <= 0) return lorv::log_returned(kName, -122);
    if (!data) return lorv::log_returned(kName, -123);
    if (!box) return lorv::log_returned(kName, -124);
    try {
        const lorv::CMatrixView<T> m(data, T(0), rows, cols, 1, 1);
        auto row_ptr = [&](int r) { return &m(r, 1); };  // r is 1-based
        int top = 0;
        for (int r = 1; r <= rows && top == 0; ++r)
            if (first_non_zero(row_ptr(r), cols) < cols) top = r;
        if (top == 0) return -125;  // nothing to bound: no return line
        int bottom = top;
        for (int r = rows; r > top; --r)
            if (first_non_zero(row_ptr(r), cols) < cols) {
                bottom = r;
                break;
            }
        // The leftmost and rightmost non-zero columns over rows top..bottom, found
        // row by row (the buffer is row-major) with each scan cut short by the best
        // column found so far.
        int left = cols;   // 0-based, cols = none yet
        int right = -1;    // 0-based, -1 = none yet
        for (int r = top; r <= bottom; ++r) {
            const T* row = row_ptr(r);
            left = first_non_zero(row, left);
            right = last_non_zero(row, cols, right);
        }
        box[0] = top;
        box[1] = bottom;
        box[2] = left + 1;
        box[3] = right + 1;
    } catch (...) {
        return lorv::log_returned(kName, -120);
    }
    return lorv::log_returned(kName, 1);
}

}  // namespace

extern "C" LORV_EXPORT int clip_int(int rows, int cols, int* data, int* box) {
    return clip_impl(rows, cols, data, box);
}
extern "C" LORV_EXPORT int clip_dbl(int rows, int cols, double* data, int* box) {
    return clip_impl(rows, cols, data, box);
}

LORV_R_TWIN(clip_int, int, int, int*, int*)
LORV_R_TWIN(clip_dbl, int, int, double*, int*)
