// Helpers shared by the grid operations: value conversions between R's buffers
// and the packets, and the parameter records of the call log.
#pragma once

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/format.hpp>

#include "host/call_log.h"

namespace lorv {

// Truncation toward zero; a value outside the 32-bit range, NaN included, gives
// -2147483648.
inline int trunc_to_int(double v) {
    if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int>(v);
    return INT_MIN;
}

// Nearest single-precision value (ties to even); beyond the float range the
// matching infinity, spelled out because the plain conversion is undefined there.
inline float to_float(double v) {
    const double max = static_cast<double>(FLT_MAX);
    const double half_ulp = std::ldexp(1.0, 103);  // half the float spacing at FLT_MAX
    if (v > max) return v < max + half_ulp ? FLT_MAX : HUGE_VALF;
    if (v < -max) return v > -max - half_ulp ? -FLT_MAX : -HUGE_VALF;
    return static_cast<float>(v);  // NaN stays NaN
}

// A caller whose missing value is NaN (R's NA_real_) means every NaN cell is
// missing. The service, and a grid server, find missing cells by equality with
// the packet's float missing value, which NaN never satisfies; so the packet
// gets a stand-in that no cell holds, and every NaN cell carries it. The
// stand-in is the lowest float (-FLT_MAX) unless a cell holds it, else the next
// one up, and so on: of the n + 1 lowest floats one is free. Returns the
// stand-in; `cells` are the packet's float cells.
inline float mark_nan_cells_missing(std::vector<float>& cells) {
    const auto bits_of = [](float f) {
        std::uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        return b;
    };
    const std::uint32_t lowest = bits_of(-FLT_MAX);  // the float just above is lowest - 1
    std::vector<bool> taken(cells.size() + 1, false);
    for (float v : cells) {
        const std::uint32_t b = bits_of(v);
        if (b <= lowest && lowest - b < taken.size()) taken[lowest - b] = true;
    }
    std::uint32_t i = 0;
    while (taken[i]) ++i;
    const std::uint32_t stand_in_bits = lowest - i;
    float stand_in;
    std::memcpy(&stand_in, &stand_in_bits, sizeof stand_in);
    for (float& v : cells)
        if (std::isnan(v)) v = stand_in;
    return stand_in;
}

// Buffer addresses as the records show them (lower-case hex, no prefix).
template <typename P>
inline std::uintptr_t address_of(const P* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

// A Boost.Format text with all arguments fed in order.
template <typename... A>
std::string format_record(const char* fmt, const A&... args) {
    boost::format f(fmt);
    (void)std::initializer_list<int>{((void)(f % args), 0)...};
    return boost::str(f);
}

// Writes a parameter record to the call log when it is open (and only then
// spends the formatting).
template <typename... A>
void log_record(const char* fmt, const A&... args) {
    if (!call_log_is_open()) return;
    log_line(format_record(fmt, args...));
}

}  // namespace lorv
