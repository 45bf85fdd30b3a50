// clip, mvrep, sparseget and sparseput: results, every code in its order, buffers
// untouched on a failed test, and which exits write the return line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "algorithms/cell_transforms.h"
#include "log_capture.h"

namespace {

// ---------------------------------------------------------------- clip

class Clip : public LogCapture {};

// Sets one cell at a time in a 3 x 4 grid and expects the box as first row, last row, first
// column, last column, 1-based and inclusive. For r = 2, c = 3 the cell lies at index 1 * 4 + 2 =
// 6 and the box is 2, 2, 3, 3.
TEST_F(Clip, BoxOfASingleCellAnywhere) {
    for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 4; ++c) {
            std::vector<int> d(12, 0);
            d[(r - 1) * 4 + (c - 1)] = -3;
            int box[4] = {0, 0, 0, 0};
            ASSERT_EQ(clip_int(3, 4, d.data(), box), 1);
            EXPECT_EQ(std::vector<int>(box, box + 4), (std::vector<int>{r, r, c, c})) << r << "," << c;
        }
    (void)take_lines();
}

TEST_F(Clip, MatchesTheExtremesOfTheNonZeroCellsOnRandomGrids) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        const int rows = 1 + static_cast<int>(rng() % 9), cols = 1 + static_cast<int>(rng() % 9);
        std::vector<double> d(static_cast<std::size_t>(rows) * cols, 0.0);
        // Each extreme starts past the opposite end, so the first cell placed sets all four.
        int top = rows + 1, bottom = 0, left = cols + 1, right = 0;
        // The bound is drawn again before every pass. It is at least 1, so the first pass always
        // runs and the grid is never all zero, which would give -125 instead of 1; it is at most
        // 4, so no more than four cells are set.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) {
            const int r = static_cast<int>(rng() % rows), c = static_cast<int>(rng() % cols);
            // Odd passes place a NaN, so NaN has to widen the box just as 0.5 does. A cell hit
            // twice stays non-zero, which keeps the tracked extremes right.
            d[r * cols + c] = (k % 2) ? NAN : 0.5;
            top = std::min(top, r + 1), bottom = std::max(bottom, r + 1);
            left = std::min(left, c + 1), right = std::max(right, c + 1);
        }
        int box[4] = {0, 0, 0, 0};
        ASSERT_EQ(clip_dbl(rows, cols, d.data(), box), 1);
        EXPECT_EQ(std::vector<int>(box, box + 4), (std::vector<int>{top, bottom, left, right}));
    }
}

// The NaN is at index 5, row 2 and column 3 of the 2 x 3 grid. Were -0.0 at index 1 counted, the
// box would start at row 1 and column 2.
TEST_F(Clip, NaNCountsAsNonZeroAndNegativeZeroDoesNot) {
    std::vector<double> d = {0.0, -0.0, 0.0, 0.0, 0.0, NAN};
    int box[4] = {0, 0, 0, 0};
    EXPECT_EQ(clip_dbl(2, 3, d.data(), box), 1);
    EXPECT_EQ(std::vector<int>(box, box + 4), (std::vector<int>{2, 2, 3, 3}));
    EXPECT_EQ(take_lines(), entry_and_return("clip", 1));
}

// An all-zero grid is the one failure here that logs only the entry line; the argument codes below
// log a return line as well. The nines show that the box is not written.
TEST_F(Clip, AllZeroReturnsWithoutReturnLineAndLeavesBox) {
    std::vector<int> d(6, 0);
    int box[4] = {9, 9, 9, 9};
    EXPECT_EQ(clip_int(2, 3, d.data(), box), -125);
    EXPECT_EQ(std::vector<int>(box, box + 4), (std::vector<int>{9, 9, 9, 9}));
    EXPECT_EQ(take_lines(), entry_only("clip"));
}

// Cases with several bad arguments pin the order of the tests: rows, columns, data, box. With 0
// rows, 0 columns and both pointers null the answer is still -121.
TEST_F(Clip, ArgumentCodesInOrderTouchNothing) {
    std::vector<int> d = {0, 1, 0, 0};
    struct Case {
        int rows, cols;
        bool data, box;
        int code;
    } cases[] = {{0, 0, false, false, -121}, {-1, 2, true, true, -121}, {2, 0, false, false, -122},
                 {2, -5, true, true, -122},  {2, 2, false, false, -123}, {2, 2, true, false, -124}};
    for (const Case& c : cases) {
        int box[4] = {9, 9, 9, 9};
        EXPECT_EQ(clip_int(c.rows, c.cols, c.data ? d.data() : nullptr, c.box ? box : nullptr), c.code);
        EXPECT_EQ(std::vector<int>(box, box + 4), (std::vector<int>{9, 9, 9, 9}));
        EXPECT_EQ(take_lines(), entry_and_return("clip", c.code));
    }
}

// ---------------------------------------------------------------- mvrep

class Mvrep : public LogCapture {};

// Mask bits run from the highest bit of each byte, so 0x80 in byte 0 is cell 0 and 0x80 in byte 1
// is cell 8, the last of nine. Every cell equals the missing argument 4, yet only the two marked
// ones change.
TEST_F(Mvrep, FirstBitOfEachByteSetsFirstAndLastCellOfThreeByThree) {
    std::vector<int> d(9, 4);
    unsigned char mask[2] = {0x80, 0x80};
    EXPECT_EQ(mvrep_int(3, 3, 4, -1, d.data(), mask), 1);
    EXPECT_EQ(d, (std::vector<int>{-1, 4, 4, 4, 4, 4, 4, 4, -1}));
    // Success writes no return line; the missing argument changes nothing.
    EXPECT_EQ(take_lines(), entry_only("mvrep"));
}

TEST_F(Mvrep, ReplacesExactlyTheSetBitsOnRandomMasks) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 100; ++trial) {
        const int rows = 1 + static_cast<int>(rng() % 7), cols = 1 + static_cast<int>(rng() % 7);
        const int n = rows * cols;
        // One byte more than needed when n is a multiple of 8; the bits past the last cell are
        // random too and must have no effect.
        std::vector<unsigned char> mask(static_cast<std::size_t>(n / 8 + 1));
        for (auto& b : mask) b = static_cast<unsigned char>(rng());
        std::vector<double> d(n), expect(n);
        for (int k = 0; k < n; ++k) {
            d[k] = k;
            // Cell k is bit 7 - k % 8 of byte k / 8: cell 10 is bit 5 of byte 1, mask value 0x20.
            // Cell 0 holds the missing value 0.0 and still follows its bit alone.
            expect[k] = ((mask[k / 8] >> (7 - k % 8)) & 1) ? 2.5 : k;
        }
        ASSERT_EQ(mvrep_dbl(rows, cols, 0.0, 2.5, d.data(), mask.data()), 1);
        EXPECT_EQ(d, expect);
    }
}

// The mask marks all four cells, so a write before a failed test would turn ones into nines. The
// case with -1 columns and null pointers shows that the extents are tested before the pointers.
TEST_F(Mvrep, ArgumentCodesInOrderTouchNothing) {
    std::vector<double> d(4, 1.0);
    unsigned char mask[1] = {0xff};
    struct Case {
        int rows, cols;
        bool data, mask;
        int code;
    } cases[] = {{0, 2, true, true, -201}, {3, 0, true, true, -202}, {2, -1, false, false, -202},
                 {2, 2, false, true, -203}, {2, 2, true, false, -204}};
    for (const Case& c : cases) {
        EXPECT_EQ(mvrep_dbl(c.rows, c.cols, 0.0, 9.0, c.data ? d.data() : nullptr, c.mask ? mask : nullptr), c.code);
        EXPECT_EQ(d, std::vector<double>(4, 1.0));
        EXPECT_EQ(take_lines(), entry_and_return("mvrep", c.code));
    }
}

// ---------------------------------------------------------------- sparseget / sparseput

class Sparse : public LogCapture {};

TEST_F(Sparse, GetAndPutAtOneBasedRowColumnPairs) {
    // 2 x 3: cell (r, c) 1-based holds 10 r + c.
    std::vector<int> d = {11, 12, 13, 21, 22, 23};
    // Pairs of row and column: (2,3), (1,1), (1,3), which are indices 5, 0 and 2. The values
    // follow the order of the pairs, not that of the grid.
    int pos[6] = {2, 3, 1, 1, 1, 3};
    int vals[3] = {0, 0, 0};
    EXPECT_EQ(sparseget_int(2, 3, 3, d.data(), pos, vals), 1);
    EXPECT_EQ(std::vector<int>(vals, vals + 3), (std::vector<int>{23, 11, 13}));
    EXPECT_EQ(take_lines(), entry_and_return("sparseget", 1));

    std::vector<double> dd(6, 0.0);
    double put[3] = {1.5, 2.5, 3.5};
    EXPECT_EQ(sparseput_dbl(2, 3, 3, dd.data(), pos, put), 1);
    EXPECT_EQ(dd, (std::vector<double>{2.5, 0, 3.5, 0, 0, 1.5}));
    EXPECT_EQ(take_lines(), entry_and_return("sparseput", 1));
}

// Pairs are applied in order: 5 goes to (1,2), 6 to (2,2), then 7 replaces the 5 at index 1.
TEST_F(Sparse, RepeatedPositionKeepsTheLastValue) {
    std::vector<int> d(4, 0);
    int pos[6] = {1, 2, 2, 2, 1, 2};
    int vals[3] = {5, 6, 7};
    EXPECT_EQ(sparseput_int(2, 2, 3, d.data(), pos, vals), 1);
    EXPECT_EQ(d, (std::vector<int>{0, 7, 0, 6}));
}

TEST_F(Sparse, OutsidePositionStopsAfterTheEarlierPairs) {
    std::vector<double> d = {1, 2, 3, 4, 5, 6};
    // The second pair, (0,5), would give index -1 * 3 + 4 = 1, inside the buffer. Row and column
    // must therefore be checked separately; a check of the index alone would let it through.
    int pos[4] = {1, 1, 0, 5};
    double vals[2] = {-1, -1};
    EXPECT_EQ(sparseget_dbl(2, 3, 2, d.data(), pos, vals), -167);
    EXPECT_EQ(vals[0], 1);
    EXPECT_EQ(vals[1], -1);
    EXPECT_EQ(take_lines(), entry_and_return("sparseget", -167));

    double put[2] = {8, 9};
    // A failed put is not undone: the 8 of the first pair stays in the grid, while the 9 is not
    // written.
    EXPECT_EQ(sparseput_dbl(2, 3, 2, d.data(), pos, put), -147);
    EXPECT_EQ(d, (std::vector<double>{8, 2, 3, 4, 5, 6}));
    EXPECT_EQ(take_lines(), entry_and_return("sparseput", -147));

    // Each edge of the grid: row and column past the extents, and below 1.
    const int outside[][2] = {{3, 1}, {1, 4}, {0, 1}, {1, 0}, {-2, -2}};
    // (1,4) is another pair whose index, 3, falls inside the buffer. The 42 and the zero grid
    // differ from what a transfer would leave, so a stray read or write shows.
    for (const auto& o : outside) {
        int p[2] = {o[0], o[1]};
        int got = 42;
        std::vector<int> di(6, 0);
        EXPECT_EQ(sparseget_int(2, 3, 1, di.data(), p, &got), -167);
        EXPECT_EQ(got, 42);
        int v = 1;
        EXPECT_EQ(sparseput_int(2, 3, 1, di.data(), p, &v), -147);
        EXPECT_EQ(di, std::vector<int>(6, 0));
    }
}

// Both functions share one order of tests: columns, rows, count, data, positions, values. With 0
// rows and 0 columns the offset is 1, the column code, giving -161 for get and -141 for put.
TEST_F(Sparse, ArgumentCodesInOrderWithColumnsBeforeRows) {
    std::vector<int> d(4, 3);
    int pos[2] = {1, 1};
    int vals[1] = {9};
    struct Case {
        int rows, cols, count;
        bool data, pos, vals;
        int offset;  // code = base - offset
    } cases[] = {{0, 0, 0, false, false, false, 1}, {2, -1, 1, true, true, true, 1},
                 {0, 2, 1, true, true, true, 2},    {2, 2, 0, false, false, false, 3},
                 {2, 2, -4, true, true, true, 3},   {2, 2, 1, false, false, false, 4},
                 {2, 2, 1, true, false, false, 5},  {2, 2, 1, true, true, false, 6}};
    for (const Case& c : cases) {
        int* dp = c.data ? d.data() : nullptr;
        int* pp = c.pos ? pos : nullptr;
        int* vp = c.vals ? vals : nullptr;
        EXPECT_EQ(sparseget_int(c.rows, c.cols, c.count, dp, pp, vp), -160 - c.offset);
        EXPECT_EQ(take_lines(), entry_and_return("sparseget", -160 - c.offset));
        EXPECT_EQ(sparseput_int(c.rows, c.cols, c.count, dp, pp, vp), -140 - c.offset);
        EXPECT_EQ(take_lines(), entry_and_return("sparseput", -140 - c.offset));
        // The grid holds threes and the value buffer a nine, so a copy in either direction would
        // be seen.
        EXPECT_EQ(d, std::vector<int>(4, 3));
        EXPECT_EQ(vals[0], 9);
    }
}

}  // namespace
