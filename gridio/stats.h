// Statistics of valid cells: count, minimum, maximum, mean and the sum of squared
// deviations, computed per chunk of cells (two passes over a chunk in cache) and merged
// pairwise in a fixed order, so the result depends only on the cells and the chunking.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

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

// Moments of the cells of c[0..count) that are neither `missing` nor NaN. Branch-free,
// with eight partial sums in a fixed pattern so the compiler can vectorise it while the
// result stays a function of the cells alone.
template <typename T>
Moments moments_of(const T* c, std::size_t count, T missing) {
    constexpr int L = 8;
    double sum[L] = {0}, cnt[L] = {0};
    T lo[L], hi[L];
    for (int k = 0; k < L; ++k) {
        lo[k] = std::numeric_limits<T>::max();
        hi[k] = std::numeric_limits<T>::lowest();
    }
    const std::size_t whole = count / L * L;
    auto step = [&](int k, T v) {
        const bool ok = !(v == missing) && v == v;
        sum[k] += ok ? static_cast<double>(v) : 0.0;
        cnt[k] += ok ? 1.0 : 0.0;
        lo[k] = ok && v < lo[k] ? v : lo[k];
        hi[k] = ok && v > hi[k] ? v : hi[k];
    };
    for (std::size_t i = 0; i < whole; i += L)
        for (int k = 0; k < L; ++k) step(k, c[i + k]);
    for (std::size_t i = whole; i < count; ++i) step(static_cast<int>(i - whole), c[i]);
    Moments m;
    double s = 0;
    T l = lo[0], h = hi[0];
    for (int k = 0; k < L; ++k) {
        m.n += cnt[k];
        s += sum[k];
        l = lo[k] < l ? lo[k] : l;
        h = hi[k] > h ? hi[k] : h;
    }
    if (m.n == 0) return m;
    m.mean = s / m.n;
    m.min = static_cast<double>(l);
    m.max = static_cast<double>(h);
    double ss[L] = {0};
    auto dev = [&](int k, T v) {
        const bool ok = !(v == missing) && v == v;
        const double d = ok ? static_cast<double>(v) - m.mean : 0.0;
        ss[k] += d * d;
    };
    for (std::size_t i = 0; i < whole; i += L)
        for (int k = 0; k < L; ++k) dev(k, c[i + k]);
    for (std::size_t i = whole; i < count; ++i) dev(static_cast<int>(i - whole), c[i]);
    for (int k = 0; k < L; ++k) m.m2 += ss[k];
    return m;
}

}  // namespace gridio
