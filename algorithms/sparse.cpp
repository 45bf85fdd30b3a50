// sparseget_* / sparseput_*: reading and writing the cells at a list of positions.
#include "algorithms/cell_transforms.h"
#include "algorithms/views.h"
#include "host/call_log.h"

namespace {

// Copies values one listed cell at a time between a row-major grid and a flat list, in either
// direction. The exported functions only pick direction and element type; sparse_impl does the
// checks and the loop for them. Each direction has its own code base, so a failure code tells both
// the operation and the test.
struct SparseCodes {
    const char* name;
    int base;  // unexpected failure; base - 1 ... base - 7 are the argument tests
};
// A non-positive cols gives -161 here and a position outside the grid -167; the put codes span
// -140 to -147, so the ranges never meet.
const SparseCodes kGet{"sparseget", -160};
const SparseCodes kPut{"sparseput", -140};

template <bool Put, typename T>
int sparse_impl(const SparseCodes& k, int rows, int cols, int count, T* data, int* positions, T* values) {
    lorv::log_entering(k.name);
    // The column extent is tested before the row extent in this family.
    if (cols <= 0) return lorv::log_returned(k.name, k.base - 1);
    if (rows <= 0) return lorv::log_returned(k.name, k.base - 2);
    // An empty list is an error, not a no-op.
    if (count <= 0) return lorv::log_returned(k.name, k.base - 3);
    if (!data) return lorv::log_returned(k.name, k.base - 4);
    if (!positions) return lorv::log_returned(k.name, k.base - 5);
    if (!values) return lorv::log_returned(k.name, k.base - 6);
    try {
        // Origins of 1 make positions count from 1: with cols = 4, cell (2, 3) is data[1 * 4 + 2]
        // = data[6].
        const lorv::CMatrixView<T> m(data, T(0), rows, cols, 1, 1);
        const lorv::CVectorView<T> v(values, T(0), count, 1);
        for (int i = 1; i <= count; ++i) {
            // Row and column lie side by side: i = 3 reads elements 4 and 5. Where long is wider
            // than int, the cast keeps the doubling from overflowing.
            const int r = positions[2 * static_cast<long>(i) - 2];
            const int c = positions[2 * static_cast<long>(i) - 1];
            // Pairs before an outside one have been carried out and stay so.
            if (!m.inside(r, c)) return lorv::log_returned(k.name, k.base - 7);
            // If a position is listed twice, a put leaves the later value in the cell.
            if (Put)
                m(r, c) = v[i];
            else
                v[i] = m(r, c);
        }
    } catch (...) {
        return lorv::log_returned(k.name, k.base);
    }
    return lorv::log_returned(k.name, 1);
}

}  // namespace

extern "C" LORV_EXPORT int sparseget_int(int rows, int cols, int count, int* data, int* positions, int* values) {
    return sparse_impl<false>(kGet, rows, cols, count, data, positions, values);
}
extern "C" LORV_EXPORT int sparseget_dbl(int rows, int cols, int count, double* data, int* positions,
                                         double* values) {
    return sparse_impl<false>(kGet, rows, cols, count, data, positions, values);
}
// Here data is written and values only read, the reverse of sparseget.
extern "C" LORV_EXPORT int sparseput_int(int rows, int cols, int count, int* data, int* positions, int* values) {
    return sparse_impl<true>(kPut, rows, cols, count, data, positions, values);
}
extern "C" LORV_EXPORT int sparseput_dbl(int rows, int cols, int count, double* data, int* positions,
                                         double* values) {
    return sparse_impl<true>(kPut, rows, cols, count, data, positions, values);
}

LORV_R_TWIN(sparseget_int, int, int, int, int*, int*, int*)
LORV_R_TWIN(sparseget_dbl, int, int, int, double*, int*, double*)
LORV_R_TWIN(sparseput_int, int, int, int, int*, int*, int*)
LORV_R_TWIN(sparseput_dbl, int, int, int, double*, int*, double*)
