// A whole-grid rewrite killed at any step of its swap: the next touch of the grid's
// name through the library finds the old grid or the new one, whole, with the user's
// files of the folder, and no temporary folder is left beside it. The kills are real:
// a forked child runs the swap and is killed with SIGKILL at the step, under alarm().
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "gridio/swap.h"
#include "gridio/swap_record.h"
#include "tests/cpp/gridio/gridio_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace gridio_test;

constexpr int kRows = 20, kCols = 30;

bool is_adf(const std::string& leaf) { return leaf.size() > 4 && leaf.compare(leaf.size() - 4, 4, ".adf") == 0; }

std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

void write_cells(const std::string& path, int value) {
    write_grid(path, 1, kRows, kCols, 1, 0, 0, [value](int r, int c) { return value + r * kCols + c; });
}

// The value the grid's cells were written with, read through GDAL; -1 when they are
// not all of one write.
int written_value(const std::string& path) {
    const GdalGrid g = gdal_read(path);
    if (g.nx != kCols || g.ny != kRows) return -1;
    const int value = static_cast<int>(g.at(0, 0));
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c)
            if (g.at(r, c) != value + r * kCols + c) return -1;
    return value;
}

class GridSwapTest : public GridioTest {
protected:
    void TearDown() override {
        gridio::swap_testing::set_step_hook(nullptr);
        swaprec::swaprec_testing::refuse_exchange(false);
        GridioTest::TearDown();
    }
    // In a child: replaces `grid` by a copy of `source` through the swap, killed at `step`.
    void swap_killed_at(const std::string& grid, const std::string& source, int step) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(20);  // a child that is never stopped ends anyway, and the test fails
            gridio::swap_testing::set_step_hook([step](int s) {
                if (s == step) raise(SIGKILL);
            });
            gridio::FolderSwap s;
            if (!gridio::begin_swap(grid, s)) _exit(2);
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(source)) fs::copy_file(e.path(), fs::path(s.fresh) / e.path().filename(), ec);
            _exit(gridio::finish_swap(grid, s, is_adf) ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not stopped at step " << step;
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
};

TEST_F(GridSwapTest, AKillAtAnyStepLeavesTheOldGridOrTheNewOneAndNoTemporaryFolder) {
    using namespace gridio::swap_testing;
    // The folders exchange names in one step; on a file system that cannot, the old
    // one is renamed aside and the new one in (the only step with an empty name).
    struct Case {
        int step;
        bool newGrid;
        bool noExchange;
    } cases[] = {{kCarried, false, false},  {kRecorded, false, false},    {kNewInPlace, true, false},
                 {kOldRemoved, true, false}, {kRecorded, false, true},     {kOldSetAside, false, true},
                 {kNewInPlace, true, true},  {kOldRemoved, true, true}};
    const std::string grid = tmp + "/g", source = tmp + "/src";
    write_cells(grid, 1000);
    std::ofstream(grid + "/notes.txt") << "mine";
    // A swap of a live process (pid 1) is never settled by another.
    const std::string live = tmp + "/lvn00001_0000";
    fs::create_directory(live);
    int current = 1000, next = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << c.step << (c.noExchange ? ", without the exchange" : ""));
        write_cells(source, next += 1000);
        const std::set<std::string> before = entries(tmp);
        swaprec::swaprec_testing::refuse_exchange(c.noExchange);
        swap_killed_at(grid, source, c.step);
        swaprec::swaprec_testing::refuse_exchange(false);
        if (HasFatalFailure()) return;
        if (c.step == kOldSetAside) {
            EXPECT_FALSE(fs::exists(grid));  // the name is empty for now
        } else {
            // GDAL finds a whole grid at the name before anything settles the swap.
            EXPECT_EQ(written_value(grid), c.newGrid ? next : current);
        }
        // Touching the name settles the swap.
        ASSERT_EQ(GridExists(grid.c_str()), 1);
        EXPECT_EQ(written_value(grid), c.newGrid ? next : current);
        if (c.newGrid) current = next;
        std::ifstream notes(grid + "/notes.txt");
        std::string text;
        notes >> text;
        EXPECT_EQ(text, "mine");
        // Touching a missing name beside clears what is left of the swap.
        EXPECT_EQ(GridExists((tmp + "/absent").c_str()), 0);
        EXPECT_EQ(entries(tmp), before);
        fs::remove_all(source);
    }
    EXPECT_TRUE(fs::exists(live));
}

// Whole rewrites through the library use names of 13 characters that carry the
// process, all gone when the update is done.
TEST_F(GridSwapTest, WholeRewritesUseShortTemporaryNamesOfTheirProcess) {
    const std::string wind = copy_data("wind");
    const std::set<std::string> before = entries(tmp);
    std::set<std::string> seen;
    gridio::swap_testing::set_step_hook([&](int) {
        for (const std::string& e : entries(tmp))
            if (!before.count(e)) seen.insert(e);
    });
    // The hook of the library loaded at run time is its own; this copy's swap shows the names.
    gridio::FolderSwap s;
    ASSERT_TRUE(gridio::begin_swap(wind, s));
    for (const auto& e : fs::directory_iterator(wind)) fs::copy_file(e.path(), fs::path(s.fresh) / e.path().filename());
    ASSERT_TRUE(gridio::finish_swap(wind, s, is_adf));
    EXPECT_EQ(seen.size(), 2u);  // the new grid (the old one, once exchanged), the record
    const std::regex name("lv[nor][0-9a-z]{5}_[0-9a-z]{4}");
    for (const std::string& n : seen) {
        EXPECT_TRUE(std::regex_match(n, name)) << n;
        EXPECT_TRUE(gridio::is_swap_name(n)) << n;
    }
    EXPECT_EQ(entries(tmp), before);
    // Through the entry points: an update of the vendor grid (written whole) leaves
    // nothing beside it either.
    window_of_grid(wind);
    int type = 0;
    double cs = 0;
    const int h = CellLayerOpen(wind.c_str(), 2, 1, &type, &cs);
    ASSERT_GE(h, 0);
    ASSERT_EQ(PutWindowCellFloat(h, 0, 0, 3.0f), 1);
    ASSERT_EQ(CellLyrClose(h), 1);
    EXPECT_EQ(entries(tmp), before);
}

// A swap this process itself left unfinished (the step threw, so the caller gave
// up midway) is no longer in progress: the next look at the name, in this same
// process, settles it. While a swap is in progress, a look does not touch it.
TEST_F(GridSwapTest, ASwapLeftUnfinishedByTheProcessItselfIsSettledByItsNextLook) {
    using namespace gridio::swap_testing;
    const std::string grid = tmp + "/g", source = tmp + "/src";
    write_cells(grid, 1000);
    write_cells(source, 2000);
    const std::set<std::string> before = entries(tmp);
    struct Stop {};
    for (const int at : {kOldSetAside, kNewInPlace}) {
        SCOPED_TRACE(at);
        bool looked = false;
        set_step_hook([&](int s) {
            if (s != at) return;
            // In progress: a look at the folder leaves the swap alone. (The library
            // loaded at run time keeps its own list of swaps in progress: this copy's
            // recovery is the one that knows this swap.)
            gridio::recover_swaps(tmp);
            if (at == kOldSetAside) {
                EXPECT_FALSE(fs::exists(grid));
            }
            looked = true;
            throw Stop{};
        });
        gridio::FolderSwap s;
        ASSERT_TRUE(gridio::begin_swap(grid, s));
        for (const auto& e : fs::directory_iterator(source)) fs::copy_file(e.path(), fs::path(s.fresh) / e.path().filename());
        swaprec::swaprec_testing::refuse_exchange(at == kOldSetAside);
        EXPECT_THROW(gridio::finish_swap(grid, s, is_adf), Stop);
        swaprec::swaprec_testing::refuse_exchange(false);
        set_step_hook(nullptr);
        EXPECT_TRUE(looked);
        EXPECT_NE(entries(tmp), before);  // the swap is left as it stood
        gridio::recover_swaps(tmp);
        ASSERT_EQ(GridExists(grid.c_str()), 1);
        EXPECT_EQ(written_value(grid), at == kOldSetAside ? 1000 : 2000);
        EXPECT_FALSE(fs::exists(grid + "/" + swaprec::kMarkerFile));
        EXPECT_EQ(entries(tmp), before);
    }
}

// Folders and files of the user's named like the library's temporaries, and a
// record-like file naming a live process, are never touched by the library.
TEST_F(GridSwapTest, TheUsersEntriesNamedLikeTemporariesAreLeftAlone) {
    const std::string wind = copy_data("wind");
    const std::vector<std::string> grids = {"lvnorth1_2020", "lvo00001_0000", "lvn00oow_0001"};
    for (const std::string& g : grids) write_cells(tmp + "/" + g, 3000);
    fs::create_directory(tmp + "/lvn00oow_0000");
    std::ofstream(tmp + "/lvn00oow_0000/data.csv") << "1,2";
    std::ofstream(tmp + "/lvr00001_0000") << "lorv grid swap 1\n" << "77696e64" << "\nend\n";  // names wind
    std::ofstream(tmp + "/notes.lorv-tmp-32000-1") << "notes";
    const std::set<std::string> before = entries(tmp);
    EXPECT_EQ(GridExists((tmp + "/absent").c_str()), 0);
    for (const std::string& g : grids) {
        EXPECT_EQ(GridExists((tmp + "/" + g).c_str()), 1) << g;
        EXPECT_FALSE(gridio::is_swap_entry(tmp, g)) << g;
    }
    // A whole rewrite beside them (the vendor grid wind) settles the folder first.
    window_of_grid(wind);
    int type = 0;
    double cs = 0;
    const int h = CellLayerOpen(wind.c_str(), 2, 1, &type, &cs);
    ASSERT_GE(h, 0);
    ASSERT_EQ(PutWindowCellFloat(h, 0, 0, 3.0f), 1);
    ASSERT_EQ(CellLyrClose(h), 1);
    EXPECT_EQ(entries(tmp), before);
    for (const std::string& g : grids) EXPECT_EQ(written_value(tmp + "/" + g), 3000) << g;
    EXPECT_TRUE(fs::exists(tmp + "/lvn00oow_0000/data.csv"));
}

}  // namespace

namespace {

// A vendor grid's folder that holds folders of the user's (one named like a grid
// file among them) is not rewritten whole: a link cannot carry a folder, and the old
// folder is removed after the swap. The update fails, and everything stays.
TEST_F(GridSwapTest, AWholeRewriteOfAFolderHoldingTheUsersFoldersIsRefusedAndLosesNothing) {
    for (const char* inner : {"mine", "extra.adf"}) {
        SCOPED_TRACE(inner);
        const std::string wind = copy_data("wind");
        const GdalGrid old = gdal_read(wind);
        fs::create_directory(wind + "/" + inner);
        std::ofstream(wind + "/" + inner + "/data.csv") << "1,2";
        const std::set<std::string> before = entries(tmp), inside = entries(wind);
        window_of_grid(wind);
        int type = 0;
        double cs = 0;
        const int h = CellLayerOpen(wind.c_str(), 2, 1, &type, &cs);
        ASSERT_GE(h, 0);
        ASSERT_EQ(PutWindowCellFloat(h, 0, 0, 3.0f), 1);
        EXPECT_NE(CellLyrClose(h), 1);
        std::ifstream data(wind + "/" + inner + "/data.csv");
        std::string text;
        data >> text;
        EXPECT_EQ(text, "1,2");
        EXPECT_EQ(entries(tmp), before);
        EXPECT_EQ(entries(wind), inside);
        const GdalGrid now = gdal_read(wind);
        ASSERT_EQ(now.nx, old.nx);
        ASSERT_EQ(now.ny, old.ny);
        for (int r = 0; r < old.ny; ++r)
            for (int c = 0; c < old.nx; ++c) {
                ASSERT_EQ(now.missing(r, c), old.missing(r, c)) << r << "," << c;
                if (!old.missing(r, c)) {
                    ASSERT_EQ(now.at(r, c), old.at(r, c)) << r << "," << c;
                }
            }
        fs::remove_all(wind);
    }
}

}  // namespace
