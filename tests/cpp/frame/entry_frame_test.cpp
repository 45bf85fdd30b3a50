// The R twins: scalars read from the first element only, arrays passed through,
// the code stored through the result slot and returned.
#include <gtest/gtest.h>

#include <string>

#include "host/entry_frame.h"

namespace {
struct Seen {
    int i = 0;
    double d = 0;
    std::string s;
    int* array = nullptr;
    char* string_memory = nullptr;
    int calls = 0;
} seen;
}  // namespace

extern "C" int probe_op(int i, double d, char* s, int* array) {
    seen.i = i;
    seen.d = d;
    seen.s = s;
    seen.array = array;
    seen.string_memory = s;
    ++seen.calls;
    array[1] = 77;  // the op writes the caller's memory in place
    return i < 0 ? -7 : 42;
}
LORV_R_TWIN(probe_op, int, double, char*, int*)

extern "C" int probe_none() {
    ++seen.calls;
    return 5;
}
LORV_R_TWIN0(probe_none)

TEST(RTwin, UsesOnlyTheFirstElementOfScalarVectorsAndPassesArraysThrough) {
    seen = Seen{};
    int result[3] = {0, 1234, 1234};
    int iv[3] = {3, 99, 98};
    double dv[2] = {2.5, -8.0};
    char first[] = "first";
    char second[] = "second";
    char* sv[2] = {first, second};
    int array[3] = {1, 2, 3};
    const int rc = R_probe_op(result, iv, dv, sv, array);
    EXPECT_EQ(rc, 42);
    EXPECT_EQ(result[0], 42);
    EXPECT_EQ(result[1], 1234);  // only the first slot of the result vector is written
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.i, 3);
    EXPECT_EQ(seen.d, 2.5);
    EXPECT_EQ(seen.s, "first");
    EXPECT_EQ(seen.string_memory, first);  // the very memory R handed over
    EXPECT_EQ(seen.array, array);
    EXPECT_EQ(array[1], 77);
    EXPECT_EQ(iv[1], 99);  // scalar vectors are not written
}

TEST(RTwin, StoresNegativeCodesAndWorksWithoutParameters) {
    seen = Seen{};
    int result = 0;
    int iv = -1;
    double dv = 0;
    char s[] = "";
    char* sv = s;
    int array[2] = {0, 0};
    EXPECT_EQ(R_probe_op(&result, &iv, &dv, &sv, array), -7);
    EXPECT_EQ(result, -7);
    int r0 = 0;
    EXPECT_EQ(R_probe_none(&r0), 5);
    EXPECT_EQ(r0, 5);
    EXPECT_EQ(seen.calls, 2);
}
