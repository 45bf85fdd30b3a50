// mvrep_int / mvrep_dbl: replacement of the cells selected by a packed bit mask.
#include <cstddef>
#include <cstdint>

#include "algorithms/cell_transforms.h"
#include "algorithms/views.h"
#include "host/call_log.h"

namespace {

const char* const kName = "mvrep";

template <typename T>
int mvrep_impl(int rows, int cols, T missing, T value, T* data, unsigned char* mask) {
    lorv::log_entering(kName);
    if (rows <= 0) return lorv::log_returned(kName, -201);
    if (cols <= 0) return lorv::log_returned(kName, -202);
    if (!data) return lorv::log_returned(kName, -203);
    if (!mask) return lorv::log_returned(kName, -204);
    // Success and failure of the work itself return without a return line.
    try {
        const lorv::CBitMatrix bits(mask, rows, cols, 0, 0);
        const lorv::CMatrixView<T> m(data, missing, rows, cols, 0, 0);
        // Same cells as testing bits.test(r, c) for every (r, c) in row-major order,
        // a byte (eight cells) at a time; only the bytes that hold cells are read.
        const std::int64_t n = bits.m_BitCount;
        const std::int64_t full = n / 8;
        T* cell = m.m_Data;
        for (std::int64_t b = 0; b < full; ++b, cell += 8) {
            const unsigned byte = bits.m_Data[b];
            if (byte == 0) continue;
            for (int j = 0; j < 8; ++j)
                if (byte & (0x80u >> j)) cell[j] = value;
        }
        const int rest = static_cast<int>(n - full * 8);
        if (rest > 0) {
            const unsigned byte = bits.m_Data[full];
            for (int j = 0; j < rest; ++j)
                if (byte & (0x80u >> j)) cell[j] = value;
        }
    } catch (...) {
        return -200;
    }
    return 1;
}

}  // namespace

extern "C" LORV_EXPORT int mvrep_int(int rows, int cols, int missing, int value, int* data, unsigned char* mask) {
    return mvrep_impl(rows, cols, missing, value, data, mask);
}
extern "C" LORV_EXPORT int mvrep_dbl(int rows, int cols, double missing, double value, double* data,
                                     unsigned char* mask) {
    return mvrep_impl(rows, cols, missing, value, data, mask);
}

LORV_R_TWIN(mvrep_int, int, int, int, int, int*, unsigned char*)
LORV_R_TWIN(mvrep_dbl, int, int, double, double, double*, unsigned char*)
