// Statistics of valid cells: count, minimum, maximum, mean and the sum of squared
// deviations, computed per chunk of cells (two passes over a chunk in cache) and merged
// pairwise in a fixed order, so the result depends only on the cells and the chunking.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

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

// Moments of the cells of c[0..count) that are neither `missing` nor NaN: two passes
// over the chunk (in cache), four partial sums in a fixed pattern so that the additions
// overlap while the result stays a function of the cells alone.
template <typename T>
Moments moments_of(const T* c, std::size_t count, T missing) {
    auto valid = [missing](T v) { return v != missing && v == v; };
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t k = 0;
    T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::lowest();
    auto take = [&](T v, double& sum) {
        if (!valid(v)) return;
        sum += static_cast<double>(v);
        ++k;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    };
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        take(c[i], s0);
        take(c[i + 1], s1);
        take(c[i + 2], s2);
        take(c[i + 3], s3);
    }
    for (; i < count; ++i) take(c[i], s0);
    Moments m;
    if (k == 0) return m;
    m.n = static_cast<double>(k);
    m.mean = ((s0 + s1) + (s2 + s3)) / m.n;
    m.min = static_cast<double>(lo);
    m.max = static_cast<double>(hi);
    double q0 = 0, q1 = 0, q2 = 0, q3 = 0;
    auto dev = [&](T v, double& sum) {
        if (!valid(v)) return;
        const double d = static_cast<double>(v) - m.mean;
        sum += d * d;
    };
    for (i = 0; i + 4 <= count; i += 4) {
        dev(c[i], q0);
        dev(c[i + 1], q1);
        dev(c[i + 2], q2);
        dev(c[i + 3], q3);
    }
    for (; i < count; ++i) dev(c[i], q0);
    m.m2 = (q0 + q1) + (q2 + q3);
    return m;
}

// Merges into `m` the moments of a grid of `ny` rows of `nx` cells of T, row by row in
// order: read(r, p) fills p with row r's cells; false when a read fails.
template <typename T, typename Read>
bool merge_row_moments(int nx, int ny, T missing, Read&& read, Moments& m) {
    std::vector<T> row(static_cast<std::size_t>(nx));
    for (int r = 0; r < ny; ++r) {
        if (!read(r, row.data())) return false;
        m.merge(moments_of<T>(row.data(), row.size(), missing));
    }
    return true;
}

}  // namespace gridio
