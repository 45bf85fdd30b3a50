// patch_scan and CPatchScanner: labels against an independent union-find
// labelling, the documented small cases, codes and log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "algorithms/cell_transforms.h"
#include "algorithms/patch_scanner.h"
#include "log_capture.h"
#include "thread_setting.h"

namespace {

// Union-find over equal, labelable neighbours; labels by first occurrence in the
// row-major scan. Cells that are missing or negative keep their values.
std::vector<int> reference_labels(const std::vector<int>& d, int rows, int cols, int nb, int missing, int* count) {
    const int n = rows * cols;
    std::vector<int> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    auto find = [&](int x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    auto ok = [&](int k) { return d[k] != missing && d[k] >= 0; };
    const int dr[8] = {-1, 1, 0, 0, -1, -1, 1, 1}, dc[8] = {0, 0, 1, -1, 1, -1, 1, -1};
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int k = r * cols + c;
            if (!ok(k)) continue;
            for (int i = 0; i < nb; ++i) {
                const int rr = r + dr[i], cc = c + dc[i];
                if (rr < 0 || rr >= rows || cc < 0 || cc >= cols) continue;
                const int kk = rr * cols + cc;
                if (ok(kk) && d[kk] == d[k]) parent[find(kk)] = find(k);
            }
        }
    std::vector<int> label_of_root(n, -1), out = d;
    int next = 0;
    for (int k = 0; k < n; ++k) {
        if (!ok(k)) continue;
        int& l = label_of_root[find(k)];
        if (l < 0) l = next++;
        out[k] = l;
    }
    *count = next;
    return out;
}

class PatchScan : public LogCapture {};

TEST_F(PatchScan, SmallCasesWithFourAndEightNeighbours) {
    std::vector<int> d = {5, 5, 7, 5};
    int patches = -1;
    EXPECT_EQ(patch_scan(d.data(), 2, 2, 4, -9999, &patches), 1);
    EXPECT_EQ(d, (std::vector<int>{0, 0, 1, 0}));
    EXPECT_EQ(patches, 2);
    EXPECT_EQ(take_lines(), entry_only("patch_scan"));  // success: no return line

    std::vector<int> checker = {1, 2, 2, 1};
    EXPECT_EQ(patch_scan(checker.data(), 2, 2, 4, -9999, &patches), 1);
    EXPECT_EQ(patches, 4);
    EXPECT_EQ(checker, (std::vector<int>{0, 1, 2, 3}));
    checker = {1, 2, 2, 1};
    EXPECT_EQ(patch_scan(checker.data(), 2, 2, 8, -9999, &patches), 1);
    EXPECT_EQ(patches, 2);
    EXPECT_EQ(checker, (std::vector<int>{0, 1, 1, 0}));
}

TEST_F(PatchScan, MissingAndNegativeCellsKeepTheirValuesAndAreNotCounted) {
    std::vector<int> d = {-1, 3, 3, -5, 3, 3, 0, 0};
    int patches = -1;
    EXPECT_EQ(patch_scan(d.data(), 2, 4, 4, 3, &patches), 1);  // 3 is the missing marker
    EXPECT_EQ(d, (std::vector<int>{-1, 3, 3, -5, 3, 3, 0, 0}));  // the zeros become label 0
    EXPECT_EQ(patches, 1);

    std::vector<int> none = {-1, 7, -3, 7};
    patches = -1;
    EXPECT_EQ(patch_scan(none.data(), 2, 2, 8, 7, &patches), 1);
    EXPECT_EQ(patches, 0);
    EXPECT_EQ(none, (std::vector<int>{-1, 7, -3, 7}));
}

TEST_F(PatchScan, LabelsWrittenEarlierNeverJoinLaterPatches) {
    // The first patch (value 9) gets label 0; the zeros next to it are another patch.
    std::vector<int> d = {9, 0, 0, 9};
    int patches = 0;
    EXPECT_EQ(patch_scan(d.data(), 1, 4, 4, -1, &patches), 1);
    EXPECT_EQ(d, (std::vector<int>{0, 1, 1, 2}));
    EXPECT_EQ(patches, 3);
}

TEST_F(PatchScan, AgreesWithUnionFindOnRandomGrids) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 300; ++trial) {
        const int rows = 1 + static_cast<int>(rng() % 14), cols = 1 + static_cast<int>(rng() % 14);
        const int nb = (trial % 2) ? 8 : 4;
        const int classes = 2 + static_cast<int>(rng() % 3);
        std::vector<int> d(static_cast<std::size_t>(rows) * cols);
        for (int& v : d) v = static_cast<int>(rng() % (classes + 2)) - 1;  // -1 .. classes, with missing = classes
        int expect_count = 0;
        const std::vector<int> expect = reference_labels(d, rows, cols, nb, classes, &expect_count);
        int patches = -1;
        ASSERT_EQ(patch_scan(d.data(), rows, cols, nb, classes, &patches), 1);
        EXPECT_EQ(patches, expect_count);
        EXPECT_EQ(d, expect) << rows << "x" << cols << " nb " << nb;
    }
    // A large maze-like grid exercises long patches reaching every border.
    const int rows = 300, cols = 257;
    std::vector<int> d(static_cast<std::size_t>(rows) * cols);
    for (int& v : d) v = static_cast<int>(rng() % 3);
    for (int nb : {4, 8}) {
        std::vector<int> g = d;
        int expect_count = 0;
        const std::vector<int> expect = reference_labels(g, rows, cols, nb, -99, &expect_count);
        int patches = -1;
        ASSERT_EQ(patch_scan(g.data(), rows, cols, nb, -99, &patches), 1);
        EXPECT_EQ(patches, expect_count);
        EXPECT_EQ(g, expect);
    }
}

TEST_F(PatchScan, ArgumentCodesInOrderTouchNothing) {
    std::vector<int> d = {1, 1, 2, 2};
    struct Case {
        bool data;
        int rows, cols, nb;
        bool patches;
        int code;
    } cases[] = {{false, 0, 0, 6, false, -221}, {true, 0, 2, 4, true, -222}, {true, 2, -1, 4, true, -223},
                 {true, 2, 2, 6, true, -224},    {true, 2, 2, 0, false, -224}, {true, 2, 2, 8, false, -225}};
    for (const Case& c : cases) {
        int patches = 77;
        EXPECT_EQ(patch_scan(c.data ? d.data() : nullptr, c.rows, c.cols, c.nb, -1, c.patches ? &patches : nullptr),
                  c.code);
        EXPECT_EQ(d, (std::vector<int>{1, 1, 2, 2}));
        EXPECT_EQ(patches, 77);
        EXPECT_EQ(take_lines(), entry_and_return("patch_scan", c.code));
    }
}

TEST_F(PatchScan, GridTooLargeToScanGivesTheBlockBaseAndTouchesNothing) {
    // 70000 x 70000 cells cannot be counted in 32 bits; the scanner refuses before
    // reading a cell, so a one-cell buffer is safe here.
    int cell = 5, patches = 77;
    EXPECT_EQ(patch_scan(&cell, 70000, 70000, 4, -1, &patches), -220);
    EXPECT_EQ(cell, 5);
    EXPECT_EQ(patches, 77);
    EXPECT_EQ(take_lines(), entry_and_return("patch_scan", -220));
}

TEST(PatchScanner, StepsThroughPatchesWithSeedsLabelsAndCells) {
    std::vector<int> d = {4, 4, 1, 1, 1, 4};  // 2 x 3
    const lorv::CMatrixView<int> view(d.data(), -1, 2, 3, 0, 0);
    lorv::CPatchScanner s(view, 4, 2);  // minimum seed 2: the ones never start a patch
    ASSERT_TRUE(s.next_patch());
    EXPECT_EQ(s.label(), 0);
    EXPECT_EQ(s.value(), 4);
    EXPECT_EQ(s.seed_row(), 0);
    EXPECT_EQ(s.seed_col(), 0);
    std::vector<std::uint32_t> cells(s.cells().begin(), s.cells().end());
    std::sort(cells.begin(), cells.end());
    EXPECT_EQ(cells, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_TRUE(s.visited(0, 1));
    ASSERT_TRUE(s.next_patch());
    EXPECT_EQ(s.label(), 1);
    EXPECT_EQ(s.seed_row(), 1);
    EXPECT_EQ(s.seed_col(), 2);
    EXPECT_EQ(std::vector<std::uint32_t>(s.cells().begin(), s.cells().end()), (std::vector<std::uint32_t>{5}));
    EXPECT_FALSE(s.next_patch());
    EXPECT_FALSE(s.next_patch());
    EXPECT_FALSE(s.visited(0, 2));
}

TEST(PatchScanner, LabelAllGivesTheLabelsOfSteppingThroughThePatches) {
    // Stepping with next_patch and overwriting each patch in turn is the plain
    // form; label_all must leave exactly the same buffer, for any minimum seed and
    // marker (a marker >= 0 may equal a label), on strips and on grids whose rows
    // span several words of its bit per cell.
    std::mt19937 rng(11);
    const int shapes[][2] = {{1, 1}, {1, 70}, {70, 1}, {2, 2}, {3, 129}, {17, 64}, {40, 65}, {64, 64}, {9, 200}};
    for (const auto& shape : shapes) {
        for (int trial = 0; trial < 12; ++trial) {
            const int rows = shape[0], cols = shape[1];
            const int nb = (trial % 2) ? 8 : 4;
            const int min_seed = trial % 3;       // 0, 1, 2
            const int missing = trial % 4 - 1;    // -1 .. 2
            const int classes = 2 + trial % 3;
            std::vector<int> d(static_cast<std::size_t>(rows) * cols);
            for (int& v : d) v = static_cast<int>(rng() % (classes + 2)) - 1;
            if (trial == 11) std::fill(d.begin(), d.end(), 3);  // one patch or none
            std::vector<int> stepped = d;
            const lorv::CMatrixView<int> step_view(stepped.data(), missing, rows, cols, 0, 0);
            lorv::CPatchScanner stepper(step_view, nb, min_seed);
            int count = 0;
            while (stepper.next_patch()) {
                for (std::uint32_t k : stepper.cells()) stepped[k] = stepper.label();
                ++count;
            }
            const lorv::CMatrixView<int> view(d.data(), missing, rows, cols, 0, 0);
            lorv::CPatchScanner scanner(view, nb, min_seed);
            EXPECT_EQ(scanner.label_all(), count);
            EXPECT_EQ(d, stepped) << rows << "x" << cols << " nb " << nb << " min " << min_seed << " missing "
                                  << missing;
        }
    }
}

// The strips labelled side by side must number the patches exactly as the one
// strip does, whatever the number of strips: grids whose rows do not divide
// among the threads, fewer rows than threads, strips of one row, patches that
// cross several strip borders (a snake running down every row, a comb joined
// only at the bottom), a marker that may equal a label.
TEST(PatchScanThreads, SameLabelsForEveryThreadCount) {
    struct Grid {
        const char* what;
        int rows, cols;
        std::vector<int> d;
    };
    std::mt19937 rng(4242);
    std::vector<Grid> grids;
    for (const auto& shape : {std::pair<int, int>{1, 9}, {2, 2}, {5, 7}, {7, 1}, {13, 31}, {29, 65}, {101, 37}}) {
        std::vector<int> d(static_cast<std::size_t>(shape.first) * shape.second);
        for (int& v : d) v = static_cast<int>(rng() % 5) - 1;
        grids.push_back({"random", shape.first, shape.second, d});
    }
    {
        const int rows = 23, cols = 9;
        std::vector<int> snake(static_cast<std::size_t>(rows) * cols, 0);
        for (int r = 0; r < rows; ++r) snake[static_cast<std::size_t>(r) * cols + (r % 2 ? cols - 1 : 0)] = 1;
        for (int r = 0; r < rows; r += 2)
            for (int c = 0; c < cols; ++c) snake[static_cast<std::size_t>(r) * cols + c] = 1;
        grids.push_back({"snake", rows, cols, snake});
        std::vector<int> comb(static_cast<std::size_t>(rows) * cols, 2);
        for (int r = 0; r < rows - 1; ++r)
            for (int c = 0; c < cols; c += 2) comb[static_cast<std::size_t>(r) * cols + c] = 7;
        for (int c = 0; c < cols; ++c) comb[static_cast<std::size_t>(rows - 1) * cols + c] = 7;
        grids.push_back({"comb", rows, cols, comb});
        std::vector<int> diagonal(static_cast<std::size_t>(rows) * cols, 0);
        for (int r = 0; r < rows; ++r) diagonal[static_cast<std::size_t>(r) * cols + r % cols] = 4;
        grids.push_back({"diagonal", rows, cols, diagonal});
    }
    for (const Grid& g : grids)
        for (int nb : {4, 8})
            for (int missing : {-1, 0, 2}) {
                int want_count = 0;
                std::vector<int> want = reference_labels(g.d, g.rows, g.cols, nb, missing, &want_count);
                for (int threads : lorv_test::kThreadCounts) {
                    lorv_test::ScopedThreads setting(threads, true);
                    std::vector<int> d = g.d;
                    int patches = -1;
                    ASSERT_EQ(patch_scan(d.data(), g.rows, g.cols, nb, missing, &patches), 1);
                    EXPECT_EQ(patches, want_count) << g.what << " " << g.rows << "x" << g.cols << " threads "
                                                   << threads;
                    ASSERT_EQ(d, want) << g.what << " " << g.rows << "x" << g.cols << " nb " << nb << " missing "
                                       << missing << " threads " << threads;
                }
            }
}

// A grid large enough that the strips start without help, rows and columns
// that divide by none of the thread counts, three classes.
TEST(PatchScanThreads, LargeGridSameBitsAsOneThread) {
    const int rows = 1001, cols = 997;
    std::mt19937 rng(9);
    std::vector<int> start(static_cast<std::size_t>(rows) * cols);
    for (int& v : start) v = static_cast<int>(rng() % 3) - (rng() % 50 == 0 ? 5 : 0);
    for (int nb : {4, 8}) {
        std::vector<int> one;
        int one_count = -1;
        for (int threads : lorv_test::kThreadCounts) {
            lorv_test::ScopedThreads setting(threads);
            std::vector<int> d = start;
            int patches = -1;
            ASSERT_EQ(patch_scan(d.data(), rows, cols, nb, -1, &patches), 1);
            if (threads == 1) {
                int ref_count = 0;
                ASSERT_EQ(d, reference_labels(start, rows, cols, nb, -1, &ref_count));
                ASSERT_EQ(patches, ref_count);
                one = d;
                one_count = patches;
            } else {
                EXPECT_EQ(patches, one_count) << threads;
                ASSERT_TRUE(d == one) << "nb " << nb << " threads " << threads;
            }
        }
    }
}

}  // namespace
