// A user interrupt stops spread, wetspread, patch_scan and floyd_warshall with
// -99, leaving their outputs as a failure does; without one (or with a check
// that never fires) every result is what it always was.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "algorithms/cell_transforms.h"
#include "algorithms/distances.h"
#include "algorithms/spread.h"
#include "algorithms/wetspread.h"
#include "log_capture.h"
#include "platform/interrupt.h"

namespace {

// The checks are plain functions that capture nothing, so their calls are counted in a global,
// which SetUp sets back to zero for each test.
int g_check_calls = 0;
int always_stop() {
    ++g_check_calls;
    return 1;
}
int never_stop() {
    ++g_check_calls;
    return 0;
}

// Adds to the captured log a clean interrupt state: no check installed and no spread work grid
// carried from one test to the next.
class Interrupt : public LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        g_check_calls = 0;
        lorv::release_spread_work_grid();
    }
    // Removes the check here as well, since with_check would leave it installed if the function it
    // runs threw.
    void TearDown() override {
        platform::set_interrupt_check(nullptr);
        lorv::release_spread_work_grid();
        LogCapture::TearDown();
    }
    // Runs fn once with `check` installed (fresh, so its first poll calls it).
    template <class Fn>
    int with_check(platform::InterruptCheck check, Fn fn) {
        platform::set_interrupt_check(check);
        const int code = fn();
        platform::set_interrupt_check(nullptr);
        return code;
    }
};

std::vector<double> random_costs(int rows, int cols, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> c(static_cast<std::size_t>(rows) * cols);
    for (double& v : c) v = u(gen) < 0.05 ? -1.0 : std::floor(u(gen) * 8) * 0.25;
    return c;
}

TEST_F(Interrupt, SpreadStopsWithItsCostBufferUnchanged) {
    const int rows = 300, cols = 280;
    const std::vector<double> costs = random_costs(rows, cols, 3);
    std::vector<double> plain = costs;
    // spread writes its result over the costs it is given, so every run gets its own copy. This
    // uninterrupted run is the reference.
    const int reached = spread(1e6, 150, 140, rows, cols, plain.data(), 1);
    ASSERT_GT(reached, 10000);
    // Drops the log lines of the reference run, so that the next take_lines returns those of the
    // stopped call alone.
    take_lines();

    std::vector<double> stopped = costs;
    EXPECT_EQ(with_check(always_stop, [&] { return spread(1e6, 150, 140, rows, cols, stopped.data(), 1); }), -99);
    EXPECT_EQ(stopped, costs);
    // The first poll already stops the call, and the check is not asked again.
    EXPECT_EQ(g_check_calls, 1);
    EXPECT_EQ(take_lines(), entry_and_return("spread", -99));

    std::vector<double> polled = costs;
    EXPECT_EQ(with_check(never_stop, [&] { return spread(1e6, 150, 140, rows, cols, polled.data(), 1); }), reached);
    EXPECT_EQ(polled, plain);
    // The count still holds the 1 from the stopped run, so 2 means at least one poll in this run.
    EXPECT_GE(g_check_calls, 2);  // consulted by the polls of this call too (every 20 ms at most)

    // A pending interrupt of an earlier call is forgotten when the next one starts.
    platform::request_interrupt();
    std::vector<double> again = costs;
    EXPECT_EQ(spread(1e6, 150, 140, rows, cols, again.data(), 1), reached);
    EXPECT_EQ(again, plain);
}

TEST_F(Interrupt, WetspreadStopsKeepingTheWritesMadeSoFar) {
    const int cols = 20000;
    std::vector<double> cost(cols, 1e-3);
    std::vector<int> dir(cols, 1);  // one long path east
    dir[cols - 1] = 0;
    std::vector<double> full(cols, 0.0);
    ASSERT_EQ(wetspread(1e6, 1, 1, 1, cols, cost.data(), dir.data(), full.data()), 1);
    // Shows that the full walk gets to the last cell but one, so a shorter wet stretch below comes
    // from the interrupt.
    ASSERT_GT(full[cols - 2], 0.0);
    take_lines();

    std::vector<double> part(cols, 0.0);
    EXPECT_EQ(with_check(always_stop, [&] {
                  return wetspread(1e6, 1, 1, 1, cols, cost.data(), dir.data(), part.data());
              }),
              -99);
    EXPECT_EQ(take_lines(), entry_and_return("wetspread", -99));
    // The path was wetted from the start up to where the walk stopped, with the
    // values of the full walk, and not beyond.
    int wetted = 0;
    while (wetted < cols && part[wetted] != 0.0) ++wetted;
    EXPECT_GT(wetted, 0);
    EXPECT_LT(wetted, cols - 1);
    for (int c = 0; c < wetted; ++c) ASSERT_EQ(part[c], full[c]) << c;
    // The loop above ended at the first dry cell; with all later ones dry too, the writes form one
    // unbroken stretch from the start.
    for (int c = wetted; c < cols; ++c) ASSERT_EQ(part[c], 0.0) << c;

    std::vector<double> polled(cols, 0.0);
    EXPECT_EQ(with_check(never_stop, [&] {
                  return wetspread(1e6, 1, 1, 1, cols, cost.data(), dir.data(), polled.data());
              }),
              1);
    EXPECT_EQ(polled, full);
}

TEST_F(Interrupt, PatchScanStopsBeforeItWritesAnyCell) {
    const int rows = 200, cols = 190;
    std::mt19937 gen(5);
    std::vector<int> data(static_cast<std::size_t>(rows) * cols);
    for (int& v : data) v = static_cast<int>(gen() % 3);
    const std::vector<int> original = data;
    // A value no count can have, so finding it unchanged shows that the stopped call did not write
    // its output.
    int patches = -7;
    take_lines();
    EXPECT_EQ(with_check(always_stop, [&] { return patch_scan(data.data(), rows, cols, 4, -1, &patches); }), -99);
    EXPECT_EQ(data, original);
    EXPECT_EQ(patches, -7);
    EXPECT_EQ(take_lines(), entry_and_return("patch_scan", -99));

    std::vector<int> plain = original, polled = original;
    int p1 = 0, p2 = 0;
    ASSERT_EQ(patch_scan(plain.data(), rows, cols, 8, -1, &p1), 1);
    EXPECT_EQ(with_check(never_stop, [&] { return patch_scan(polled.data(), rows, cols, 8, -1, &p2); }), 1);
    EXPECT_EQ(polled, plain);
    EXPECT_EQ(p1, p2);
}

TEST_F(Interrupt, FloydWarshallStopsWithDAsItWas) {
    for (int mode : {0, 1}) {
        const int n = 300;
        std::mt19937 gen(7 + mode);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<double> D(static_cast<std::size_t>(n) * n, 0.0);
        // Sets about 2 % of the off-diagonal entries, roughly 1800 of 89700; the rest stay 0.
        // Values run from 1 to 10 in mode 1 and from 0 to 1 in mode 0.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                if (i != j && u(gen) < 0.02) D[static_cast<std::size_t>(i) * n + j] = mode == 1 ? 1 + 9 * u(gen) : u(gen);
        const std::vector<double> original = D;
        std::vector<double> plain = D;
        // The reference comes from a separate function, and the results must match it exactly, not
        // within a tolerance.
        lorv::floyd_warshall_plain(n, plain.data(), mode);
        take_lines();

        EXPECT_EQ(with_check(always_stop, [&] { return floyd_warshall(n, D.data(), mode); }), -99) << mode;
        EXPECT_EQ(D, original) << mode;
        EXPECT_EQ(take_lines(), entry_and_return("floyd_warshall", -99));

        // Runs on the same D the stopped call was given, which works only because that call left
        // it unchanged.
        EXPECT_EQ(with_check(never_stop, [&] { return floyd_warshall(n, D.data(), mode); }), 1) << mode;
        EXPECT_EQ(D, plain) << mode;
    }
}

}  // namespace
