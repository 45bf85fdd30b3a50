// Statistics of valid cells: count, minimum, maximum, mean and the sum of squared
// deviations, computed per chunk of cells (two passes over a chunk in cache) and merged
// pairwise in a fixed order, so the result depends only on the cells and the chunking.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace gridio {

struct Moments {
    double n = 0, mean = 0, m2 = 0, min = 0, max = 0;
    void merge(const Moments& o) {
        if (o.n == 0) return;
        if (n == 0) {
            *this = o;
            return;
        }
        const double total = n + o.n, d = o.mean - mean;
        mean += d * (o.n / total);
        m2 += o.m2 + d * d * (n * o.n / total);
        min = std::min(min, o.min);
        max = std::max(max, o.max);
        n = total;
    }
    // minimum, maximum, mean, sample standard deviation; all zero without a cell.
    void store(double* out) const {
        out[0] = out[1] = out[2] = out[3] = 0.0;
        if (n == 0) return;
        out[0] = min;
        out[1] = max;
        out[2] = std::min(std::max(mean, min), max);
        out[3] = n > 1 ? std::sqrt(m2 / (n - 1)) : 0.0;
    }
};

// Moments of the cells of c[0..count) that are neither `missing` nor NaN.
template <typename T>
Moments moments_of(const T* c, std::size_t count, T missing) {
    Moments m;
    double sum = 0;
    std::size_t k = 0;
    T lo = 0, hi = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const T v = c[i];
        if (v == missing || v != v) continue;
        if (k == 0) lo = hi = v;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
        sum += static_cast<double>(v);
        ++k;
    }
    if (k == 0) return m;
    m.n = static_cast<double>(k);
    m.mean = sum / m.n;
    m.min = static_cast<double>(lo);
    m.max = static_cast<double>(hi);
    double ss = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const T v = c[i];
        if (v == missing || v != v) continue;
        const double d = static_cast<double>(v) - m.mean;
        ss += d * d;
    }
    m.m2 = ss;
    return m;
}

}  // namespace gridio
