// Block actions under both loading strategies, on the test grids and on grids the
// service wrote, read back by fresh services and by GDAL.
#include <climits>
#include <atomic>
#include <cmath>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "grd_svr/service/GSvrGridCache.h"
#include "service_fixture.h"

using namespace grd_svr;
using svc_test::Band;
using svc_test::PacketPtr;

namespace {

constexpr int kRows = 366, kCols = 556;  // the wind window

// Free memory that makes the wind window solid (20 MB) or hollow (6 MB).
class BlocksTest : public svc_test::ServiceTest, public ::testing::WithParamInterface<bool> {
protected:
    bool Hollow() const { return GetParam(); }

    void SetUp() override {
        svc_test::ServiceTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
        // Writable targets: every cell 100 (100.5 for floats) but (2,3), which is missing.
        PacketPtr wi = GridWrite("tgt", 1, kRows, kCols);
        std::fill(As<CGSvrPk_GridOp>(wi).m_GrdDataINT.begin(), As<CGSvrPk_GridOp>(wi).m_GrdDataINT.end(), 100);
        As<CGSvrPk_GridOp>(wi).m_GrdDataINT[2 * kCols + 3] = -9999;
        ASSERT_EQ(Send(wi)->GetErrorCode(), ErrNone);
        PacketPtr wf = GridWrite("tgtf", 2, kRows, kCols);
        std::fill(As<CGSvrPk_GridOp>(wf).m_GrdDataFLT.begin(), As<CGSvrPk_GridOp>(wf).m_GrdDataFLT.end(), 100.5f);
        As<CGSvrPk_GridOp>(wf).m_GrdDataFLT[2 * kCols + 3] = -9999.0f;
        ASSERT_EQ(Send(wf)->GetErrorCode(), ErrNone);
        if (Hollow()) svc_test::SetFreeMemoryMB(6);
        PacketPtr set = Send(AccWndSet("wind"));
        ASSERT_EQ(set->GetErrorCode(), ErrNone);
        ASSERT_EQ(As<CGSvrPk_AccWndSet>(set).m_BlockOnly, Hollow());
    }

    // A fresh service and an emptied cache: what the disk holds.
    void Fresh() {
        RestartService();
        ASSERT_EQ(Send(boost::make_shared<CGSvrPk_ClearGridCache>(atRequest))->GetErrorCode(), ErrNone);
    }

    std::vector<int> LoadInts(const std::string& grid, int r0, int c0, int h, int w, int missing = -1) {
        PacketPtr r = Send(BlockLoad(grid, 1, r0, c0, h, w, missing));
        EXPECT_EQ(r->GetErrorCode(), ErrNone);
        return As<CGSvrPk_BlockOp>(r).m_BlkDataINT;
    }
    std::vector<float> LoadFloats(const std::string& grid, int r0, int c0, int h, int w, float missing = -1.0f) {
        PacketPtr r = Send(BlockLoad(grid, 2, r0, c0, h, w, -1, missing));
        EXPECT_EQ(r->GetErrorCode(), ErrNone);
        return As<CGSvrPk_BlockOp>(r).m_BlkDataFLT;
    }
};

INSTANTIATE_TEST_SUITE_P(Strategies, BlocksTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Hollow" : "Solid"; });

}  // namespace

TEST_P(BlocksTest, ReadPartlyAndWhollyOutsideTheGrid) {
    const Band b = svc_test::ReadWithGdal(Path("wind"));
    ASSERT_EQ(b.rows, kRows);
    // Rows -2..2 and columns 550..559: the top two rows and the last four columns lie outside.
    PacketPtr r = Send(BlockLoad(" wind ", 1, -2, 550, 5, 10, -77));
    ASSERT_EQ(r->GetErrorCode(), ErrNone);
    auto& blk = As<CGSvrPk_BlockOp>(r);
    EXPECT_EQ(blk.m_GrdName, Path("wind"));
    EXPECT_EQ(blk.m_CellSize, As<CGSvrPk_AccWndGet>(Send(AccWndGet())).m_CellSize);
    ASSERT_EQ(blk.m_BlkDataINT.size(), 50u);
    EXPECT_TRUE(blk.m_BlkDataFLT.empty());
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 10; ++j) {
            const int gr = i - 2, gc = 550 + j;
            const bool inside = gr >= 0 && gc < kCols;
            const std::size_t k = static_cast<std::size_t>(gr) * kCols + gc;
            const int expected = !inside || b.IsMissing(k) ? -77 : static_cast<int>(b.cells[k]);
            EXPECT_EQ(blk.m_BlkDataINT[i * 10 + j], expected) << i << "," << j;
        }
    // Wholly outside: every cell missing, still ErrNone.
    EXPECT_EQ(LoadInts("wind", 400, 0, 3, 4, -5), std::vector<int>(12, -5));
    EXPECT_EQ(LoadFloats("wind", 0, -10, 2, 5, -6.5f), std::vector<float>(10, -6.5f));
}

TEST_P(BlocksTest, CellTypeZeroAndConversionsBetweenTypes) {
    const Band wind = svc_test::ReadWithGdal(Path("wind"));
    // Cell type 0 is answered in the grid's own type.
    PacketPtr r = Send(BlockLoad("wind", 0, 100, 100, 3, 3));
    ASSERT_EQ(r->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_BlockOp>(r).m_GrdCellType, 1);
    EXPECT_EQ(As<CGSvrPk_BlockOp>(r).m_BlkDataINT.size(), 9u);
    // An integer grid read as floats.
    const std::vector<float> f = LoadFloats("wind", 100, 100, 3, 3, -1.5f);
    const std::vector<int> i = As<CGSvrPk_BlockOp>(r).m_BlkDataINT;
    for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(f[k], i[k] == -1 ? -1.5f : static_cast<float>(i[k]));
    EXPECT_EQ(i[0], static_cast<int>(wind.cells[100 * kCols + 100]));

    // A float grid read as integers: truncated toward zero, missing stays missing.
    ASSERT_EQ(Send(AccWndSet("ndvi"))->GetErrorCode(), ErrNone);
    const Band ndvi = svc_test::ReadWithGdal(Path("ndvi"));
    const std::vector<int> ni = LoadInts("ndvi", 0, 0, 37, 38, -3);
    const std::vector<float> nf = LoadFloats("ndvi", 0, 0, 37, 38, -3.0f);
    ASSERT_EQ(ni.size(), ndvi.cells.size());
    for (std::size_t k = 0; k < ni.size(); ++k) {
        if (ndvi.IsMissing(k)) {
            EXPECT_EQ(ni[k], -3);
            EXPECT_EQ(nf[k], -3.0f);
        } else {
            EXPECT_EQ(nf[k], static_cast<float>(ndvi.cells[k]));
            EXPECT_EQ(ni[k], static_cast<int>(std::trunc(static_cast<float>(ndvi.cells[k]))));
        }
    }
}

TEST_P(BlocksTest, TransparencyModes) {
    // Block over rows 1..2, columns 2..4; grid cell (2,3) is missing before the write.
    struct Case {
        int mode;
        std::vector<int> expected;  // -1: missing
    } cases[] = {
        {0, {5, -1, 7, -1, 9, 10}},
        {1, {5, 100, 7, 100, 9, 10}},
        {2, {105, 100, 107, 100, 9, 110}},
        {7, {100, 100, 100, 100, -1, 100}},
    };
    for (const Case& c : cases) {
        const std::string grid = "m" + std::to_string(c.mode);
        auto copy = boost::make_shared<CGSvrPk_GridCopy>(atRequest, grd_svr::GridCopy);
        copy->m_SrcGrdName = "tgt";
        copy->m_DstGrdName = grid;
        ASSERT_EQ(Send(copy)->GetErrorCode(), ErrNone);
        PacketPtr w = BlockWrite(grid, 1, 1, 2, 2, 3, c.mode);
        As<CGSvrPk_BlockOp>(w).m_BlkDataINT = {5, -9999, 7, -9999, 9, 10};
        PacketPtr r = Send(w);
        ASSERT_EQ(r->GetErrorCode(), ErrNone) << c.mode;
        EXPECT_TRUE(As<CGSvrPk_BlockOp>(r).m_BlkDataINT.empty());  // never sent back
        EXPECT_EQ(As<CGSvrPk_BlockOp>(r).m_GrdName, Path(grid));
        EXPECT_EQ(LoadInts(grid, 1, 2, 2, 3), c.expected) << "same service, mode " << c.mode;
        Fresh();
        EXPECT_EQ(LoadInts(grid, 1, 2, 2, 3), c.expected) << "fresh service, mode " << c.mode;
        EXPECT_EQ(LoadInts(grid, 0, 1, 1, 5), std::vector<int>(5, 100)) << "row above untouched";
    }
    // The same merge on a float grid.
    PacketPtr w = BlockWrite("tgtf", 2, 1, 2, 2, 3, 2, -1, -9999.0f);
    As<CGSvrPk_BlockOp>(w).m_BlkDataFLT = {0.25f, -9999.0f, 1.0f, -9999.0f, 3.5f, -0.5f};
    ASSERT_EQ(Send(w)->GetErrorCode(), ErrNone);
    Fresh();
    EXPECT_EQ(LoadFloats("tgtf", 1, 2, 2, 3), (std::vector<float>{100.75f, 100.5f, 101.5f, 100.5f, 3.5f, 100.0f}));
    // GDAL sees what the service wrote.
    const Band b = svc_test::ReadWithGdal(svc_test::WrittenGridFile(Path("tgtf")));
    ASSERT_EQ(b.rows, kRows);
    EXPECT_EQ(b.cells[1 * kCols + 2], 100.75);
    EXPECT_EQ(b.cells[2 * kCols + 3], 3.5);
    EXPECT_EQ(b.cells[0], 100.5);
}

TEST_P(BlocksTest, BlocksOfTheOtherCellTypeAndBlocksReachingOutside) {
    // Float cells into an integer grid: truncated toward zero, missing cells stay out.
    PacketPtr w = BlockWrite("tgt", 2, 10, 10, 1, 6, 1, -1, -9999.0f);
    As<CGSvrPk_BlockOp>(w).m_BlkDataFLT = {2.9f, -2.9f, -9999.0f, 4.0f, 0.5f, -0.5f};
    ASSERT_EQ(Send(w)->GetErrorCode(), ErrNone);
    // Integer cells into a float grid, with mode 0 clearing under the missing one.
    PacketPtr wf = BlockWrite("tgtf", 1, 10, 10, 1, 3, 0, -9999);
    As<CGSvrPk_BlockOp>(wf).m_BlkDataINT = {3, -9999, -5};
    ASSERT_EQ(Send(wf)->GetErrorCode(), ErrNone);
    // A block hanging over the bottom-right corner writes only its inside cells.
    PacketPtr wc = BlockWrite("tgt", 1, kRows - 1, kCols - 2, 3, 4, 0);
    As<CGSvrPk_BlockOp>(wc).m_BlkDataINT.assign(12, 1);
    ASSERT_EQ(Send(wc)->GetErrorCode(), ErrNone);

    Fresh();
    EXPECT_EQ(LoadInts("tgt", 10, 10, 1, 6), (std::vector<int>{2, -2, 100, 4, 0, 0}));
    EXPECT_EQ(LoadFloats("tgtf", 10, 10, 1, 3), (std::vector<float>{3.0f, -1.0f, -5.0f}));
    EXPECT_EQ(LoadInts("tgtf", 10, 10, 1, 3), (std::vector<int>{3, -1, -5}));
    EXPECT_EQ(LoadInts("tgt", kRows - 2, kCols - 3, 3, 4),
              (std::vector<int>{100, 100, 100, -1, 100, 1, 1, -1, -1, -1, -1, -1}));
}

TEST_P(BlocksTest, WriteFailures) {
    PacketPtr absent = BlockWrite("absent", 1, 0, 0, 1, 2, 0);
    As<CGSvrPk_BlockOp>(absent).m_BlkDataINT = {1, 2};
    EXPECT_EQ(Send(absent)->GetErrorCode(), ErrGridCannotFind);
    EXPECT_TRUE(As<CGSvrPk_BlockOp>(absent).m_BlkDataINT.empty());

    // Fewer cells than rows x columns: refused before any cell is merged.
    PacketPtr shorter = BlockWrite("tgt", 1, 0, 0, 2, 2, 0);
    As<CGSvrPk_BlockOp>(shorter).m_BlkDataINT = {1, 2, 3};
    EXPECT_EQ(Send(shorter)->GetErrorCode(), ErrGridBadDimensions);
    // A float block whose cells sit in the integer vector is short as well.
    PacketPtr wrong = BlockWrite("tgt", 2, 0, 0, 1, 2, 0);
    As<CGSvrPk_BlockOp>(wrong).m_BlkDataINT = {1, 2};
    EXPECT_EQ(Send(wrong)->GetErrorCode(), ErrGridBadDimensions);
    EXPECT_EQ(LoadInts("tgt", 0, 0, 2, 2), std::vector<int>(4, 100));
    Fresh();
    EXPECT_EQ(LoadInts("tgt", 0, 0, 2, 2), std::vector<int>(4, 100));

    // Negative block sizes are refused, not allocated.
    EXPECT_EQ(Send(BlockLoad("tgt", 1, 0, 0, -3, 4))->GetErrorCode(), ErrGridMemAlloc);
}

TEST_P(BlocksTest, FarOffAndOversizedBlocks) {
    // Starts at the ends of the integer range: nothing inside, nothing overflows.
    EXPECT_EQ(LoadInts("wind", INT_MAX - 1, INT_MAX - 1, 2, 2, -5), std::vector<int>(4, -5));
    EXPECT_EQ(LoadInts("wind", INT_MIN, INT_MIN, 2, 2, -5), std::vector<int>(4, -5));
    EXPECT_EQ(LoadFloats("wind", INT_MIN, 0, 3, 1, -5.0f), std::vector<float>(3, -5.0f));
    // A block far larger than the free memory is refused before anything is allocated.
    PacketPtr big = Send(BlockLoad("wind", 2, 0, 0, 100000, 100000));
    EXPECT_EQ(big->GetErrorCode(), ErrGridMemAlloc);
    EXPECT_TRUE(As<CGSvrPk_BlockOp>(big).m_BlkDataFLT.empty());
    // A write far off the grid changes nothing and still succeeds.
    PacketPtr w = BlockWrite("tgt", 1, INT_MAX - 1, 0, 1, 2, 0);
    As<CGSvrPk_BlockOp>(w).m_BlkDataINT = {1, 2};
    EXPECT_EQ(Send(w)->GetErrorCode(), ErrNone);
    Fresh();
    EXPECT_EQ(LoadInts("tgt", kRows - 1, 0, 1, 2), std::vector<int>(2, 100));
}

TEST_P(BlocksTest, UnreadableRowsAndGridsGoneFromDisk) {
    // A grid whose file ends early opens but its last rows cannot be read: both the
    // solid read and the hollow probe (first, last and middle row) fail.
    PacketPtr wc = GridWrite("cut", 2, kRows, kCols);
    svc_test::SetFreeMemoryMB(20);  // solid for the whole-grid write
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    ASSERT_EQ(Send(wc)->GetErrorCode(), ErrNone);
    if (Hollow()) svc_test::SetFreeMemoryMB(6);
    ASSERT_EQ(As<CGSvrPk_AccWndSet>(Send(AccWndSet("wind"))).m_BlockOnly, Hollow());
    const std::string file = svc_test::WrittenGridFile(Path("cut"));
    boost::filesystem::resize_file(file, boost::filesystem::file_size(file) / 2);
    EXPECT_EQ(Send(BlockLoad("cut", 2, 0, 0, 2, 2))->GetErrorCode(), ErrGridCannotRead);
    EXPECT_FALSE(CGSvrGridCache().Peek("cut"));

    // A grid deleted behind the service's back: a solid grid still answers from its
    // cells; a hollow grid fails, and once the grid is back the next request opens
    // it afresh, with the entry still in the cache.
    auto copy = [this] {
        auto c = boost::make_shared<CGSvrPk_GridCopy>(atRequest, grd_svr::GridCopy);
        c->m_SrcGrdName = "tgt";
        c->m_DstGrdName = "gone";
        return Send(c)->GetErrorCode();
    };
    ASSERT_EQ(copy(), ErrNone);
    EXPECT_EQ(LoadInts("gone", 0, 0, 1, 2), std::vector<int>(2, 100));
    boost::filesystem::remove_all(Path("gone"));
    PacketPtr after = Send(BlockLoad("gone", 1, 0, 0, 1, 2, -1));
    EXPECT_EQ(after->GetErrorCode(), Hollow() ? ErrGridCannotFind : ErrNone);
    ASSERT_EQ(copy(), ErrNone);
    PacketPtr back = Send(BlockLoad("gone", 1, 0, 0, 1, 2));
    EXPECT_EQ(back->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_BlockOp>(back).m_BlkDataINT, std::vector<int>(2, 100));
    EXPECT_EQ(As<CGSvrPk_BlockOp>(back).m_GrdName, Path("gone"));
    ASSERT_EQ(Send(boost::make_shared<CGSvrPk_ClearGridCache>(atRequest))->GetErrorCode(), ErrNone);
    EXPECT_EQ(LoadInts("gone", 0, 0, 1, 2), std::vector<int>(2, 100));
}

// Requests from several threads are served one at a time: additive writes to the
// same cells from every thread all arrive, and reads between them see whole writes.
TEST_P(BlocksTest, ConcurrentRequestsAreServedOneAtATime) {
    constexpr int kThreads = 4, kWrites = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, &failures] {
            std::string message;  // each caller has its own text buffer
            for (int i = 0; i < kWrites; ++i) {
                PacketPtr w = BlockWrite("tgt", 1, 5, 5, 1, 2, 2);
                As<CGSvrPk_BlockOp>(w).m_BlkDataINT = {1, 1};
                if (m_Service->ProcessPacket(w, message)->GetErrorCode() != ErrNone) ++failures;
                PacketPtr r = m_Service->ProcessPacket(BlockLoad("tgt", 1, 5, 5, 1, 2), message);
                const auto& cells = As<CGSvrPk_BlockOp>(r).m_BlkDataINT;
                if (r->GetErrorCode() != ErrNone || cells.size() != 2 || cells[0] != cells[1]) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    const int expected = 100 + kThreads * kWrites;
    EXPECT_EQ(LoadInts("tgt", 5, 5, 1, 2), std::vector<int>(2, expected));
    Fresh();
    EXPECT_EQ(LoadInts("tgt", 5, 5, 1, 2), std::vector<int>(2, expected));
    // Every request and response reached the log as whole lines.
    const std::string log = LogText();
    std::size_t requests = 0, pos = 0;
    while ((pos = log.find(" | atRequest  | ", pos)) != std::string::npos) ++requests, ++pos;
    EXPECT_GE(requests, static_cast<std::size_t>(2 * kThreads * kWrites));
}
