/*
 * Checks how the process-wide access window is set from parameters or from a grid, and what
 * remains of it when that fails. Most tests bind the fake library in the "pair" folder, call a
 * WindowFrom function, then compare the box the fake recorded with CurrentAccessWindow. A holder
 * has to be alive first, because without a loaded library no window can be set. The last test runs
 * against the real library and a grid on disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "grd_svr/service/AccessWindow.h"
#include "tests/cpp/gio/gio_test_support.h"

using namespace grd_svr;
using namespace gio_test;

namespace {

// The window outlives a single test, so it is reset on both sides. The base fixture is set up
// first and torn down last, which keeps its setup in force during both resets.
class AccessWindowTest : public BindingFixture {
protected:
    void SetUp() override {
        BindingFixture::SetUp();
        access_window_testing::Reset();
    }
    void TearDown() override {
        access_window_testing::Reset();
        BindingFixture::TearDown();
    }
    static std::string fake_path() { return fake_folder("pair") + "/avgridio.so"; }
    // Overrides the size the fake reports, starting with its next AccessWindowSet; the current
    // window is unaffected. The values live in the mapped library, so a holder must be alive when
    // this is called.
    static void fake_reports(int rows, int cols) {
        probe<void (*)(int, int)>(fake_path(), "fake_report_dims", rows, cols);
    }
};

TEST_F(AccessWindowTest, WindowFromParametersAsksForTheBoxOfItsCells) {
    use_fakes("pair");
    CGIO_Holder holder;
    ASSERT_TRUE(holder.IsLoaded());
    EXPECT_FALSE(HasValidAccessWindow());
    // The arguments are cell size, lower left y, lower left x, rows, columns. The box is ordered
    // x, y, x, y: the upper right corner is 200 + 8 * 10 = 280 and 100 + 5 * 10 = 150.
    ASSERT_TRUE(WindowFromParameters(10, 100, 200, 5, 8));
    double asked[4], cs = 0;
    probe<void (*)(double*, double*)>(fake_path(), "fake_last_box", asked, &cs);
    EXPECT_EQ(std::vector<double>(asked, asked + 4), (std::vector<double>{200, 100, 280, 150}));
    EXPECT_EQ(cs, 10);
    const CGSvrAccessWindow w = CurrentAccessWindow();
    EXPECT_TRUE(w.IsValid());
    EXPECT_EQ(w.m_Rows, 5);
    EXPECT_EQ(w.m_Cols, 8);
    EXPECT_EQ(w.m_CellSize, 10);
    EXPECT_EQ(w.XLL(), 200);
    EXPECT_EQ(w.YLL(), 100);
    EXPECT_EQ(w.XUR(), 280);
    EXPECT_EQ(w.YUR(), 150);
}

struct EmptyCase {
    int rows, cols;  // what the library reports
    double cellsize;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print a failing parameter.
void PrintTo(const EmptyCase& c, std::ostream* os) {
    *os << c.rows << " rows, " << c.cols << " columns, cell size " << c.cellsize;
}

class EmptyWindowTest : public AccessWindowTest, public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(EmptyWindowTest, IsRefusedAndLeavesNoValidWindow) {
    use_fakes("pair");
    CGIO_Holder holder;
    ASSERT_TRUE(holder.IsLoaded());
    // A valid window comes first, so the test shows that a refused one clears it instead of
    // leaving it in place.
    ASSERT_TRUE(WindowFromParameters(10, 100, 200, 5, 8));
    // Reported sizes of zero or more also make the fake skip its division by the cell size, which
    // matters for the case with cell size 0.
    fake_reports(GetParam().rows, GetParam().cols);
    EXPECT_FALSE(WindowFromParameters(GetParam().cellsize, 0, 0, 5, 8));
    EXPECT_FALSE(HasValidAccessWindow());
    const CGSvrAccessWindow w = CurrentAccessWindow();
    EXPECT_EQ(w.m_Rows, 0);
    EXPECT_EQ(w.m_Cols, 0);
    EXPECT_EQ(std::vector<double>(w.m_Box, w.m_Box + 4), (std::vector<double>{0, 0, 0, 0}));
    // The cases passing 0 and -10 prove this: the 10 can then come only from the earlier window.
    EXPECT_EQ(w.m_CellSize, 10);  // the cell size stays
}

INSTANTIATE_TEST_SUITE_P(AccessWindow, EmptyWindowTest,
                         ::testing::Values(EmptyCase{0, 8, 10}, EmptyCase{5, 0, 10}, EmptyCase{5, 8, 0},
                                           EmptyCase{5, 8, -10}),
                         [](const auto& info) {
                             // Parameter names may hold just letters, digits and underscores, so
                             // the cell size is given by its sign: {5, 8, -10} becomes
                             // rows5_cols8_cellNegative.
                             const EmptyCase& c = info.param;
                             return "rows" + std::to_string(c.rows) + "_cols" + std::to_string(c.cols) + "_cell" +
                                    (c.cellsize > 0 ? "Positive" : c.cellsize < 0 ? "Negative" : "Zero");
                         });

TEST_F(AccessWindowTest, WindowFromGridTakesTheDescribedBoxAndKeepsTheOldOneOnFailure) {
    use_fakes("pair");
    CGIO_Holder holder;
    ASSERT_TRUE(holder.IsLoaded());
    // The fake describes "good" as 5 rows by 8 columns of size 10 from the origin, hence the box
    // {0, 0, 80, 50} below.
    ASSERT_TRUE(WindowFromGrid("good"));
    double asked[4], cs = 0;
    probe<void (*)(double*, double*)>(fake_path(), "fake_last_box", asked, &cs);
    EXPECT_EQ(std::vector<double>(asked, asked + 4), (std::vector<double>{0, 0, 80, 50}));
    EXPECT_EQ(cs, 10);
    const CGSvrAccessWindow before = CurrentAccessWindow();
    EXPECT_EQ(before.m_Rows, 5);
    EXPECT_EQ(before.m_Cols, 8);

    // The fake fails to describe this name, so there is no new box to set. Unlike an empty window,
    // this failure leaves the old one valid.
    EXPECT_FALSE(WindowFromGrid("absent"));
    const CGSvrAccessWindow after = CurrentAccessWindow();
    EXPECT_TRUE(after.IsValid());
    EXPECT_EQ(after.m_Rows, before.m_Rows);
    EXPECT_EQ(after.m_Cols, before.m_Cols);
    EXPECT_EQ(std::vector<double>(after.m_Box, after.m_Box + 4), std::vector<double>(before.m_Box, before.m_Box + 4));
}

TEST_F(AccessWindowTest, WithoutALoadedLibraryNoWindowCanBeSet) {
    ASSERT_FALSE(CGIO::IsLoaded());
    EXPECT_FALSE(WindowFromParameters(10, 100, 200, 5, 8));
    EXPECT_FALSE(WindowFromGrid("good"));
    EXPECT_FALSE(HasValidAccessWindow());
}

TEST_F(AccessWindowTest, OurLibrarySetsTheWindowOfARealGrid) {
    CGIO_Holder holder;  // default search: gridio_gdal.so beside the program
    ASSERT_TRUE(holder.IsLoaded());
    // LORV_SOURCE_DIR must be set in the environment for the test data to be found.
    const std::string wind = std::string(std::getenv("LORV_SOURCE_DIR")) + "/tests/data/wind";
    ASSERT_TRUE(WindowFromGrid(wind));
    double cs = 0, box[4], stats[4];
    int size[2], type = 0, nclass = 0, reclen = 0;
    ASSERT_GE(DescribeGridDbl(wind.c_str(), &cs, size, box, stats, &type, &nclass, &reclen), 0);
    const CGSvrAccessWindow w = CurrentAccessWindow();
    EXPECT_EQ(w.m_Rows, 366);
    EXPECT_EQ(w.m_Cols, 556);
    EXPECT_EQ(w.m_CellSize, cs);
    // The corners may differ by a millionth of a cell, which allows for floating point rounding.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(w.m_Box[i], box[i], 1e-6 * cs) << i;
    EXPECT_EQ(WindowRows(), 366);
    EXPECT_EQ(WindowCols(), 556);
}

}  // namespace
