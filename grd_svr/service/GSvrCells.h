// Sizing of large cell vectors. A whole window grid runs to tens of megabytes; filling
// it page by page in 4 KB faults costs as much as reading it. The vector's storage is
// therefore reserved first and, where the system offers transparent huge pages on
// request, marked for them before the first cell is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "grd_svr/packets/GSvrLargePages.h"

namespace grd_svr {

// Empties `v` and reserves room for `n` cells, advising huge pages for a large one.
// The cells are written afterwards (assign within the capacity does not reallocate).
template <class T>
void ReserveCells(std::vector<T>& v, std::size_t n) {
    std::vector<T>().swap(v);
    v.reserve(n);
    wire::AdviseLargePages(v.data(), n * sizeof(T));
}

// Replaces every cell equal to `from` by `to`, in place. Written as fixed-length
// chunks of independent selects so that the compiler vectorises it at the default
// optimisation level; a branch per cell costs as much again as the copy it follows.
template <class T>
void TranslateCells(T* cells, std::size_t n, T from, T to) {
    constexpr std::size_t kChunk = 16;
    std::size_t k = 0;
    for (; k + kChunk <= n; k += kChunk) {
        T* c = cells + k;
        for (std::size_t j = 0; j < kChunk; ++j) c[j] = c[j] == from ? to : c[j];
    }
    for (; k < n; ++k) cells[k] = cells[k] == from ? to : cells[k];
}

}  // namespace grd_svr
