// Whole grids straight between the grid IO library and a caller's buffer: the
// cells agree with what the service serves, in both layouts and both cell
// types; a write replaces the grid whole, the service's cache never answers
// with older cells, and a stop leaves the old grid.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "../service/service_fixture.h"
#include "grd_svr/service/GSvrGridCache.h"
#include "host/direct_io.h"
#include "host/session.h"
#include "platform/interrupt.h"

using namespace grd_svr;
using svc_test::PacketPtr;

namespace {

const double kNA = [] {
    // A NaN with a payload, as R's NA_real_ is: it must arrive bit for bit.
    std::uint64_t bits = 0x7FF00000000007A2ull;
    double d;
    // memcpy carries the bit pattern over unchanged; assigning bits to d would convert the integer
    // to a number near 9.2e18 instead of giving a NaN.
    std::memcpy(&d, &bits, sizeof d);
    return d;
}();

// A NaN is unequal to itself under ==, and isnan cannot tell NA from a plain NaN, so the bytes are
// compared. This also tells 0.0 from -0.0.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Puts a service over the fixture's root folder into the global session, so that lorv_read_rows
// and lorv_write_rows work on the same grids that Send reaches. The session outlives each test, so
// TearDown has to clear it.
class DirectIO : public svc_test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the code below would run on a half-built fixture.
        if (HasFatalFailure()) return;
        ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
        lorv::Session& s = lorv::session();
        s.io_mode = 2;
        s.service = boost::make_shared<CGSvrIO>(m_Root, 2, nullptr);
        // The size of the window that wind sets. Tests size their buffers from it, and the first
        // test checks it against the number of cells served.
        rows = 366;
        cols = 556;
    }
    void TearDown() override {
        // The session is cleared before the base fixture is torn down, so it no longer holds a
        // service over the root folder by then.
        lorv::session().io_mode = 0;
        lorv::session().service.reset();
        ServiceTest::TearDown();
    }

    // The window's cells of `grid` as the service serves them (whole-grid load),
    // as doubles with NA for missing cells.
    std::vector<double> Served(const std::string& grid) {
        PacketPtr p = Send(GridLoad(grid, INT_MIN, -FLT_MAX));
        auto& g = As<CGSvrPk_GridOp>(p);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot
        // be used in a function that returns a vector.
        EXPECT_EQ(g.GetErrorCode(), ErrNone);
        std::vector<double> out;
        // The cell type names the vector that holds the answer: 1 the integers, otherwise the
        // floats. Each has its own missing marker, the one sent with the load request, and both
        // become kNA here.
        if (g.m_GrdCellType == 1)
            for (int v : g.m_GrdDataINT) out.push_back(v == INT_MIN ? kNA : v);
        else
            for (float v : g.m_GrdDataFLT) out.push_back(v == -FLT_MAX || std::isnan(v) ? kNA : v);
        return out;
    }

    int rows = 0, cols = 0;
};

// Cell (r, c) of a buffer in layout 0 (row-major) or 1 (column-major).
std::size_t At(int layout, int r, int c, int rows, int cols) {
    // With 366 rows and 556 columns, cell (2, 3) is at 2 * 556 + 3 = 1115 in layout 0 and at 3 *
    // 366 + 2 = 1100 in layout 1. The cast comes before the product so that it is computed as
    // size_t.
    return layout == 0 ? static_cast<std::size_t>(r) * cols + c : static_cast<std::size_t>(c) * rows + r;
}

TEST_F(DirectIO, ReadsWhatTheServiceServesInEitherLayoutAndType) {
    for (const char* grid : {"wind", "ndvi"}) {
        const std::vector<double> served = Served(grid);
        ASSERT_EQ(served.size(), static_cast<std::size_t>(rows) * cols) << grid;
        for (int layout : {0, 1}) {
            // The buffer starts at 123 so that a cell the read skips shows up as a mismatch,
            // unless the served cell is 123 as well.
            std::vector<double> d(served.size(), 123.0);
            int disk_type = 0;
            ASSERT_EQ(lorv_read_rows(grid, 0, rows, 2, layout, INT_MIN, kNA, d.data(), nullptr, nullptr, &disk_type), 1);
            std::vector<int> i(served.size(), 123);
            // The same rows as integers: the missing marker is now INT_MIN, and the disk type
            // output may be null.
            ASSERT_EQ(lorv_read_rows(grid, 0, rows, 1, layout, INT_MIN, kNA, i.data(), nullptr, nullptr, nullptr), 1);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c) {
                    const double want = served[static_cast<std::size_t>(r) * cols + c];
                    const std::size_t k = At(layout, r, c, rows, cols);
                    if (std::isnan(want)) {
                        // isnan would also accept a NaN that lost its payload, so a missing cell
                        // is compared bit for bit.
                        ASSERT_TRUE(SameBits(d[k], kNA)) << grid << " " << r << "," << c;
                        ASSERT_EQ(i[k], INT_MIN);
                    } else {
                        ASSERT_EQ(d[k], want) << grid << " " << r << "," << c;
                        // An integer read drops the fraction toward zero: 0.7 and -0.7 both give
                        // 0.
                        ASSERT_EQ(i[k], static_cast<int>(std::trunc(want)));
                    }
                }
            // The doubles were asked for as type 2, yet wind reports 1: the output tells how the
            // grid is stored, not what the caller requested.
            if (std::string(grid) == "wind") EXPECT_EQ(disk_type, 1);
        }
    }
}

TEST_F(DirectIO, ReadsAStretchOfRows) {
    const std::vector<double> served = Served("ndvi");
    const int first = 100, n = 77;
    std::vector<double> d(static_cast<std::size_t>(n) * cols);
    // In layout 1 the stride is the number of rows read, 77, not the window's 366. Buffer cell 77
    // is therefore row 100, column 1, which is served cell 100 * 556 + 1 = 55601.
    ASSERT_EQ(lorv_read_rows("ndvi", first, n, 2, 1, INT_MIN, kNA, d.data(), nullptr, nullptr, nullptr), 1);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < cols; ++c) {
            const double want = served[static_cast<std::size_t>(first + r) * cols + c];
            const double got = d[static_cast<std::size_t>(c) * n + r];
            if (std::isnan(want)) ASSERT_TRUE(std::isnan(got));
            else ASSERT_EQ(got, want);
        }
}

TEST_F(DirectIO, RefusesWhatItCannotServe) {
    std::vector<double> d(static_cast<std::size_t>(rows) * cols);
    // Valid rows are 0 to 365. The cases run one row past the end, start just after the last row,
    // start before the first, and name a grid that does not exist.
    struct Case {
        const char* name;
        int first, n, code;
    } cases[] = {
        {"wind", 0, rows + 1, ErrGridBadDimensions},
        {"wind", rows, 1, ErrGridBadDimensions},
        {"wind", -1, 1, ErrGridBadDimensions},
        {"no_such_grid", 0, 1, ErrGridCannotFind},
    };
    for (const Case& k : cases)
        EXPECT_EQ(lorv_read_rows(k.name, k.first, k.n, 2, 0, INT_MIN, kNA, d.data(), nullptr, nullptr, nullptr), k.code)
            << k.name << " " << k.first << " " << k.n;
    // The buffer is one column too narrow for this call, so the size must be refused before any
    // cells are taken from it.
    EXPECT_EQ(lorv_write_rows("x", rows, cols + 1, 2, 0, INT_MIN, d.data(), nullptr, nullptr), ErrGridBadDimensions);
    // Direct access works only in io mode 2; in mode 1 both calls give -630 even though a service
    // is still set.
    lorv::session().io_mode = 1;
    EXPECT_EQ(lorv_read_rows("wind", 0, 1, 2, 0, INT_MIN, kNA, d.data(), nullptr, nullptr, nullptr), -630);
    EXPECT_EQ(lorv_write_rows("x", rows, cols, 2, 0, INT_MIN, d.data(), nullptr, nullptr), -630);
}

TEST_F(DirectIO, WritesAWholeGridThatGdalAndTheServiceReadBack) {
    for (int layout : {0, 1}) {
        const std::string name = layout == 0 ? "rows_grid" : "cols_grid";
        std::vector<double> in(static_cast<std::size_t>(rows) * cols);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                // Multiples of 0.25 this small are exact as floats, so the written cells can be
                // compared with == after the trip through the file.
                double v = 0.5 * r - 0.25 * c;
                if ((r * 31 + c) % 17 == 0) v = kNA;
                // Where both patterns hit, as at cell (0, 0), the plain NaN replaces the NA. Both
                // kinds must come back as missing, although the marker passed below is INT_MIN.
                if ((r * 13 + c) % 29 == 0) v = std::nan("");
                in[At(layout, r, c, rows, cols)] = v;
            }
        ASSERT_EQ(lorv_write_rows(name.c_str(), rows, cols, 2, layout, INT_MIN, in.data(), nullptr, nullptr), 1);
        // GDAL reads the file without going through the service, so an error shared by the
        // service's own writer and reader would still show.
        const svc_test::Band b = svc_test::ReadWithGdal(Path(name));
        ASSERT_EQ(b.rows, rows);
        ASSERT_EQ(b.cols, cols);
        const std::vector<double> served = Served(name);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const std::size_t k = static_cast<std::size_t>(r) * cols + c;
                const double v = in[At(layout, r, c, rows, cols)];
                if (std::isnan(v)) {
                    ASSERT_TRUE(b.IsMissing(k)) << r << "," << c;
                    ASSERT_TRUE(std::isnan(served[k]));
                } else {
                    ASSERT_EQ(b.cells[k], static_cast<float>(v)) << r << "," << c;
                    ASSERT_EQ(served[k], static_cast<float>(v));
                }
            }
    }
}

TEST_F(DirectIO, IntegerCellsKeepTheirValuesAndMissingCells) {
    std::vector<int> in(static_cast<std::size_t>(rows) * cols);
    // Cells 0, 11, 22 and so on are missing; the others run from -2500 to 2499, so negative values
    // are covered. Cell 1 holds -2499.
    for (std::size_t k = 0; k < in.size(); ++k) in[k] = k % 11 == 0 ? INT_MIN : static_cast<int>(k % 5000) - 2500;
    ASSERT_EQ(lorv_write_rows("ints", rows, cols, 1, 0, INT_MIN, in.data(), nullptr, nullptr), 1);
    std::vector<int> out(in.size());
    ASSERT_EQ(lorv_read_rows("ints", 0, rows, 1, 0, INT_MIN, kNA, out.data(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(out, in);
}

TEST_F(DirectIO, AWriteDropsTheCachedGridSoThatNoOlderCellsAreServed) {
    // The service loads wind whole and keeps it in its cache.
    const std::vector<double> before = Served("wind");
    // Without a cached copy to begin with, the check after the write would prove nothing.
    ASSERT_TRUE(CGSvrGridCache().Peek("wind"));
    std::vector<int> in(before.size(), 7);
    ASSERT_EQ(lorv_write_rows("wind", rows, cols, 1, 0, INT_MIN, in.data(), nullptr, nullptr), 1);
    EXPECT_FALSE(CGSvrGridCache().Peek("wind"));
    for (double v : Served("wind")) ASSERT_EQ(v, 7.0);
}

TEST_F(DirectIO, AStopLeavesTheOldGridAndNoTemporaryGrid) {
    const std::vector<double> before = Served("ndvi");
    std::vector<double> in(before.size(), 1.0);
    int calls = 0;
    // A lambda without captures converts to a plain function pointer, so the call counter has to
    // travel through ctx. A nonzero result asks for the stop.
    auto stop_at_10 = [](void* ctx, int done) -> int {
        ++*static_cast<int*>(ctx);
        return done >= 10;
    };
    EXPECT_EQ(lorv_write_rows("ndvi", rows, cols, 2, 0, INT_MIN, in.data(), stop_at_10, &calls),
              platform::kInterruptedCode);
    // Ten calls fit a count that runs 1, 2, up to 10; starting at 0 would take eleven. No further
    // call follows the stop.
    EXPECT_EQ(calls, 10);
    const std::vector<double> after = Served("ndvi");
    ASSERT_EQ(after.size(), before.size());
    // Missing cells may be NaN, which == would reject, so equal bits or NaN on both sides count as
    // unchanged.
    for (std::size_t k = 0; k < after.size(); ++k)
        ASSERT_TRUE(SameBits(after[k], before[k]) || (std::isnan(after[k]) && std::isnan(before[k])));
    // Temporary entries have names that begin with lv, and a stopped write must leave none of them
    // in the root folder.
    for (boost::filesystem::directory_iterator it(m_Root), end; it != end; ++it)
        EXPECT_NE(it->path().filename().string().substr(0, 2), "lv") << it->path();
    // A read stops too, and the user's own request (the interrupt flag) stops it as well.
    calls = 0;
    EXPECT_EQ(lorv_read_rows("ndvi", 0, rows, 2, 0, INT_MIN, kNA, in.data(), stop_at_10, &calls, nullptr),
              platform::kInterruptedCode);
    EXPECT_EQ(calls, 10);
    // This callback returns 0 each time, so only the interrupt flag it raises at row count 5 can
    // end the read.
    auto interrupt_at_5 = [](void*, int done) -> int {
        if (done == 5) platform::request_interrupt();
        return 0;
    };
    EXPECT_EQ(lorv_read_rows("ndvi", 0, rows, 2, 0, INT_MIN, kNA, in.data(), interrupt_at_5, nullptr, nullptr),
              platform::kInterruptedCode);
    // The flag is shared by the whole process; left set, it could stop an operation of a later
    // test.
    platform::clear_interrupt();
}

TEST_F(DirectIO, ServesTheHollowStrategysGridsToo) {
    // Room for fewer than seven window grids: the service serves blocks only.
    svc_test::SetFreeMemoryMB(4);
    // The window is set again after the memory limit changes, so that the strategy is chosen under
    // it. One window grid of 366 * 556 four-byte cells takes 813984 bytes, and seven take about
    // 5.7 million, more than 4 MB.
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    ASSERT_TRUE(CGSvrGridCache().IsHollow());
    std::vector<double> d(static_cast<std::size_t>(rows) * cols);
    ASSERT_EQ(lorv_read_rows("wind", 0, rows, 2, 0, INT_MIN, kNA, d.data(), nullptr, nullptr, nullptr), 1);
    std::vector<double> in(d.size());
    // Missing cells are copied rather than added to, which keeps their exact bits for the write.
    for (std::size_t k = 0; k < in.size(); ++k) in[k] = std::isnan(d[k]) ? d[k] : d[k] + 1;
    ASSERT_EQ(lorv_write_rows("wind2", rows, cols, 2, 0, INT_MIN, in.data(), nullptr, nullptr), 1);
    // A block read through the service sees the new cells.
    PacketPtr p = Send(BlockLoad("wind2", 2, 0, 0, rows, cols, INT_MIN, -FLT_MAX));
    auto& b = As<CGSvrPk_BlockOp>(p);
    ASSERT_EQ(b.GetErrorCode(), ErrNone);
    ASSERT_EQ(b.m_BlkDataFLT.size(), in.size());
    for (std::size_t k = 0; k < in.size(); ++k) {
        // The service marks missing cells with the -FLT_MAX sent in the request, while the direct
        // read gave NaN.
        if (std::isnan(in[k])) ASSERT_EQ(b.m_BlkDataFLT[k], -FLT_MAX);
        else ASSERT_EQ(b.m_BlkDataFLT[k], static_cast<float>(in[k]));
    }
}

}  // namespace
