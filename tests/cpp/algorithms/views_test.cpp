/*
 * Checks how the matrix, vector, layer-stack and bit views turn indices into buffer positions. The
 * integer buffers hold their own offsets, so a value read through a view tells which element it
 * came from. The views are const yet write through to the buffer, so the tests read the vector
 * back after a change.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algorithms/views.h"

using lorv::CBitMatrix;
using lorv::CLayerStackView;
using lorv::CMatrixView;
using lorv::CVectorView;

TEST(MatrixView, OriginsNameTheSameCellsAndBoundTheInsideTest) {
    std::vector<int> buf(12);
    for (int i = 0; i < 12; ++i) buf[i] = i;
    const CMatrixView<int> m0(buf.data(), -9, 3, 4, 0, 0);
    const CMatrixView<int> m1(buf.data(), -9, 3, 4, 1, 1);
    EXPECT_EQ(m1.m_LastRow, 3);
    EXPECT_EQ(m1.m_LastCol, 4);
    EXPECT_EQ(m0(2, 1), 9);  // r * cols + c
    // Compares addresses, not values: shifting both origins by 1 must reach the same element.
    EXPECT_EQ(&m1(3, 2), &m0(2, 1));
    EXPECT_TRUE(m1.inside(1, 1));
    EXPECT_TRUE(m1.inside(3, 4));
    EXPECT_FALSE(m1.inside(0, 1));
    EXPECT_FALSE(m1.inside(1, 5));
    EXPECT_FALSE(m0.inside(3, 0));
    EXPECT_EQ(m0.size(), 12);
    m0.set_missing(0, 2);
    EXPECT_EQ(buf[2], -9);
    EXPECT_FALSE(m0.is_not_missing(0, 2));
    EXPECT_TRUE(m0.is_not_missing(0, 1));
    EXPECT_EQ(m0.sum_not_missing(), 66 - 2);  // 0..11 without the cell now missing
}

TEST(MatrixView, CopyCountsNonZeroIncludingNaNAndNaNIsNeverMissing) {
    // The copy counts 1.5, NaN and 2.0; -0.0 compares equal to zero and is left out.
    std::vector<double> src = {0.0, 1.5, NAN, -0.0, 2.0, 0.0};
    std::vector<double> dst(6, 7.0);
    const CMatrixView<double> s(src.data(), NAN, 2, 3);
    const CMatrixView<double> d(dst.data(), -1.0, 2, 3);
    EXPECT_EQ(d.copy_from(s), 3);
    EXPECT_TRUE(std::isnan(dst[2]));
    EXPECT_EQ(dst[1], 1.5);
    EXPECT_TRUE(s.is_not_missing(0, 2));  // NaN marker matches nothing
    d.fill(4.0);
    for (double v : dst) EXPECT_EQ(v, 4.0);
}

TEST(VectorAndStackViews, IndexFromTheirOrigins) {
    std::vector<int> buf(2 * 3 * 4);
    for (int i = 0; i < 24; ++i) buf[i] = i;
    // Origin 1 and marker 5: v[6] reads buf[5], which is 5 and so counts as missing.
    const CVectorView<int> v(buf.data(), 5, 6, 1);
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[6], 5);
    EXPECT_EQ(v.m_Last, 6);
    EXPECT_FALSE(v.is_not_missing(6));
    EXPECT_FALSE(v.inside(0));
    const CLayerStackView<int> s(buf.data(), -1, 2, 3, 4, 0, 0, 0);
    // (1 * 3 + 2) * 4 + 3 = 23, the last element of the buffer.
    EXPECT_EQ(s(1, 2, 3), (1 * 3 + 2) * 4 + 3);
    const CLayerStackView<int> s1(buf.data(), -1, 2, 3, 4, 1, 1, 1);
    EXPECT_EQ(&s1(2, 3, 4), &s(1, 2, 3));
    EXPECT_EQ(s1.m_LastLayer, 2);
}

TEST(BitMatrix, MostSignificantBitFirstAndFalseOutside) {
    const unsigned char mask[2] = {0x80, 0x80};
    const CBitMatrix b(mask, 3, 3, 0, 0);
    EXPECT_EQ(b.m_ByteCount, 2);  // 9 / 8 + 1
    EXPECT_EQ(b.m_BitCount, 9);
    EXPECT_TRUE(b.test(0, 0));
    EXPECT_TRUE(b.test(2, 2));  // bit 8: first bit of the second byte
    // Counting over the whole matrix shows that no cell besides bits 0 and 8 reads as set.
    int set = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) set += b.test(r, c);
    EXPECT_EQ(set, 2);
    EXPECT_FALSE(b.test(-1, 0));
    EXPECT_FALSE(b.test(0, 3));
    // A null mask reads as false even for an index inside the matrix.
    const CBitMatrix none(nullptr, 3, 3, 0, 0);
    EXPECT_FALSE(none.test(0, 0));
    const CBitMatrix one_based(mask, 3, 3, 1, 1);
    EXPECT_TRUE(one_based.test(1, 1));
    EXPECT_FALSE(one_based.test(0, 0));
}
