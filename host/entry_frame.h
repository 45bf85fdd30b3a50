// The frame every lorv_lib entry point shares.
//
// Each operation <op> is an extern "C" function with plain parameters; its twin
// R_<op>(int* result, ...) takes what R's .C hands over (a pointer to the first
// element of every argument), reads scalars and strings once, passes arrays
// through, calls <op>, stores the code through `result` and returns it. A twin
// does nothing else: no checks, no logging, no exception handling.
//
//   extern "C" LORV_EXPORT int clip_int(int rows, int cols, int* data, int* box);
//   LORV_R_TWIN(clip_int, int, int, int*, int*)
//
// The twin's parameter types are derived from the listed <op> parameter types
// (int -> int*, double -> double*, char* -> char**, T* -> T*), and a static_assert
// checks the list against <op>'s real signature.
#pragma once

#include <type_traits>

#define LORV_EXPORT __attribute__((visibility("default")))

namespace lorv {

template <typename T>
struct twin_arg {  // scalar: R passes a vector, <op> takes its first element
    using type = T*;
    static T get(type p) { return *p; }
};
template <typename T>
struct twin_arg<T*> {  // array: passed through unchanged
    using type = T*;
    static T* get(type p) { return p; }
};
template <>
struct twin_arg<char*> {  // string: R passes a character vector, <op> takes its first string
    using type = char**;
    static char* get(type p) { return *p; }
};

inline int store_result(int* result, int code) {
    *result = code;
    return code;
}

}  // namespace lorv

#define LORV_TA(T) typename ::lorv::twin_arg<T>::type
#define LORV_TG(T, a) ::lorv::twin_arg<T>::get(a)

// Parameter and argument lists for up to 12 parameters.
#define LORV_P1(T1) LORV_TA(T1) a1
#define LORV_P2(T1, T2) LORV_P1(T1), LORV_TA(T2) a2
#define LORV_P3(T1, T2, T3) LORV_P2(T1, T2), LORV_TA(T3) a3
#define LORV_P4(T1, T2, T3, T4) LORV_P3(T1, T2, T3), LORV_TA(T4) a4
#define LORV_P5(T1, T2, T3, T4, T5) LORV_P4(T1, T2, T3, T4), LORV_TA(T5) a5
#define LORV_P6(T1, T2, T3, T4, T5, T6) LORV_P5(T1, T2, T3, T4, T5), LORV_TA(T6) a6
#define LORV_P7(T1, T2, T3, T4, T5, T6, T7) LORV_P6(T1, T2, T3, T4, T5, T6), LORV_TA(T7) a7
#define LORV_P8(T1, T2, T3, T4, T5, T6, T7, T8) LORV_P7(T1, T2, T3, T4, T5, T6, T7), LORV_TA(T8) a8
#define LORV_P9(T1, T2, T3, T4, T5, T6, T7, T8, T9) LORV_P8(T1, T2, T3, T4, T5, T6, T7, T8), LORV_TA(T9) a9
#define LORV_P10(T1, T2, T3, T4, T5, T6, T7, T8, T9, T10) \
    LORV_P9(T1, T2, T3, T4, T5, T6, T7, T8, T9), LORV_TA(T10) a10
#define LORV_P11(T1, T2, T3, T4, T5, T6, T7, T8, T9, T10, T11) \
    LORV_P10(T1, T2, T3, T4, T5, T6, T7, T8, T9, T10), LORV_TA(T11) a11
#define LORV_P12(T1, T2, T3, T4, T5, T6, T7, T8, T9, T10, T11, T12) \
    LORV_P11(T1, T2, T3, T4, T5, T6, T7, T8, T9, T10, T11), LORV_TA(T12) a12

#define LORV_A1(T1) LORV_TG(T1, a1)
#define LORV_A2(T1, T2) LORV_A1(T1), LORV_TG(T2, a2)
#define LORV_A3(T1, T2, T3) LORV_A2(T1, T2), LORV_TG(T3, a3)
#define LORV_A4(T1, T2, T3, T4) LORV_A3(T1, T2, T3), LORV_TG(T4, a4)
#define LORV_A5(T1, T2, T3, T4, T5) LORV_A4(T1, T2, T3, T4), LORV_TG(T5, a5)
#define LORV_A6(T1, T2, T3, T4, T5, T6) LORV_A5(T1, T2, T3, T4, T5), LORV_TG(T6, a6)
#define LORV_A7(T1, T2, T3, T4, T5, T6, T7) LORV_A6(T1, T2, T3, T4, T5, T6), LORV_TG(T7, a7)
#define LORV_A8(T1, T2, T3, T4, T5, T6, T7, T8) LORV_A7(T1, T2, T3, T4, T5, T6, T7), LORV_TG(T8, a8)
#define LORV_A9(T1, T2, T3, T4, T5, T6, T7, T8, T9) LORV_A8(T1, T2, T3, T4, T5, T6, T7, T8), LORV_TG(T9, a9)
#define LORV_A10(T1, T2, T3, T4, T5, T6, T7, T8, T9, T10) \
    LORV_A9(T1, T2, T3, T4, T5, T6, T7, T8, T9), LORV_TG(T10, a10)
#define LORV_A11(T1, T2, T3, T4, T5, T6, T7, T8, T9, T10, T11) \
    LORV_A10(T1, T2, T3, T4, T5, T6, T7, T8, T9, T10), LORV_TG(T11, a11)
#define LORV_A12(T1, T2, T3, T4, T5, T6, T7, T8, T9, T10, T11, T12) \
    LORV_A11(T1, T2, T3, T4, T5, T6, T7, T8, T9, T10, T11), LORV_TG(T12, a12)

#define LORV_NARGS_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, N, ...) N
#define LORV_NARGS(...) LORV_NARGS_(__VA_ARGS__, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define LORV_CAT_(a, b) a##b
#define LORV_CAT(a, b) LORV_CAT_(a, b)

// R twin of an operation with parameters.
#define LORV_R_TWIN(op, ...)                                                                     \
    static_assert(std::is_same<decltype(op), int(__VA_ARGS__)>::value,                          \
                  "twin parameter list of " #op " does not match its signature");              \
    extern "C" LORV_EXPORT int R_##op(int* result, LORV_CAT(LORV_P, LORV_NARGS(__VA_ARGS__))(__VA_ARGS__)) { \
        return ::lorv::store_result(result, op(LORV_CAT(LORV_A, LORV_NARGS(__VA_ARGS__))(__VA_ARGS__)));     \
    }

// R twin of an operation without parameters.
#define LORV_R_TWIN0(op)                                                             \
    static_assert(std::is_same<decltype(op), int()>::value,                          \
                  "twin parameter list of " #op " does not match its signature");   \
    extern "C" LORV_EXPORT int R_##op(int* result) { return ::lorv::store_result(result, op()); }
