// Sizing of large cell vectors. A whole window grid runs to tens of megabytes; filling
// it page by page in 4 KB faults costs as much as reading it. The vector's storage is
// therefore reserved first and, where the system offers transparent huge pages on
// request, marked for them before the first cell is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace grd_svr {

inline void AdviseHugePages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    if (bytes < 2 * kHuge) return;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // advice only
#else
    (void)data;
    (void)bytes;
#endif
}

// Empties `v` and reserves room for `n` cells, advising huge pages for a large one.
// The cells are written afterwards (assign within the capacity does not reallocate).
template <class T>
void ReserveCells(std::vector<T>& v, std::size_t n) {
    std::vector<T>().swap(v);
    v.reserve(n);
    AdviseHugePages(v.data(), n * sizeof(T));
}

}  // namespace grd_svr
