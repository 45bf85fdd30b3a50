// The grid cache and loading strategy: capacities, fillers, eviction order, keys and
// their log lines; memory grids that the cache makes.
#include <cfloat>
#include <fstream>
#include <regex>

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "grd_svr/service/AccessWindow.h"
#include "grd_svr/service/GSvrGridCache.h"
#include "grd_svr/service/GSvrMemGrid.h"
#include "service_fixture.h"

using namespace grd_svr;
using svc_test::PacketPtr;

namespace {

class CacheTest : public svc_test::ServiceTest {
protected:
    CGSvrGridCache m_Cache;
    static std::string Filler(int i) { return boost::str(boost::format("f_i_l_l_e_r__g_r_i_d_%d") % i); }
    bool LogHas(const std::string& line) { return LogText().find(" | " + line + "\n") != std::string::npos; }
};

}  // namespace

TEST_F(CacheTest, StrategyFiguresForWindowSizes) {
    struct Case {
        int rows, cols;
        std::uint64_t free_mb;
        const char* line;
        int strategy;
        std::uint32_t capacity;
    } cases[] = {
        // 1000 x 1000 cells: 4 000 088 bytes, 4 MB.
        {1000, 1000, 40, "Strategy [available_ram: 40, grid_size: 4, usable_ram: 40, available_cap: 10, required_cap: 7]",
         StrategySolid, 6},
        // Exactly seven grids fit.
        {1000, 1000, 28, "Strategy [available_ram: 28, grid_size: 4, usable_ram: 28, available_cap: 7, required_cap: 7]",
         StrategySolid, 3},
        {1000, 1000, 27, "Strategy [available_ram: 27, grid_size: 4, usable_ram: 27, available_cap: 6, required_cap: 7]",
         StrategyHollow, 50},
        // Usable memory is capped at 400 MB.
        {10000, 10000, 2000,
         "Strategy [available_ram: 2000, grid_size: 382, usable_ram: 400, available_cap: 1, required_cap: 7]",
         StrategyHollow, 50},
        // Just past the largest window served whole: 58 MB a grid, six fit into 400 MB.
        {3870, 3870, 2000,
         "Strategy [available_ram: 2000, grid_size: 58, usable_ram: 400, available_cap: 6, required_cap: 7]",
         StrategyHollow, 50},
        // 2^30 cells: a 32-bit byte count would wrap to 88 bytes and size this window as
        // 1 MB. Little free memory keeps a wrong figure from allocating fillers.
        {32768, 32768, 3,
         "Strategy [available_ram: 3, grid_size: 4097, usable_ram: 3, available_cap: 0, required_cap: 7]",
         StrategyHollow, 50},
    };
    for (const Case& c : cases) {
        svc_test::SetFreeMemoryMB(c.free_mb);
        PacketPtr r = Send(AccWndMake(1.0, 0.0, 0.0, c.rows, c.cols));
        ASSERT_EQ(r->GetErrorCode(), ErrNone) << c.line;
        EXPECT_TRUE(LogHas(c.line)) << c.line;
        EXPECT_EQ(m_Cache.Strategy(), c.strategy) << c.line;
        EXPECT_EQ(m_Cache.Capacity(), c.capacity) << c.line;
        EXPECT_EQ(As<CGSvrPk_AccWndMake>(r).m_BlockOnly, c.strategy == StrategyHollow);
        if (c.strategy == StrategyHollow) {
            EXPECT_EQ(m_Cache.Size(), 0u);
        } else {
            ASSERT_EQ(m_Cache.Size(), c.capacity);
            for (std::uint32_t i = 0; i < c.capacity; ++i) {
                auto filler = m_Cache.Peek(Filler(static_cast<int>(i)));
                ASSERT_TRUE(filler) << i;
                EXPECT_EQ(filler->IntCells().size(), static_cast<std::size_t>(c.rows) * c.cols);
                EXPECT_EQ(filler->Rows(), 0);
                EXPECT_EQ(filler->CellType(), 0);
            }
        }
    }
}

TEST_F(CacheTest, EvictsFewestHitsFirstInByteOrder) {
    // wind: 1 MB a grid; 15 MB free gives 11 fillers, numbered 0 to 10.
    svc_test::SetFreeMemoryMB(15);
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    ASSERT_EQ(m_Cache.Capacity(), 11u);
    // Filler 10 sorts before filler 2 byte-wise; filler 0 goes first.
    EXPECT_EQ(m_Cache.Keys()[1], Filler(1));
    EXPECT_EQ(m_Cache.Keys()[2], Filler(10));

    ASSERT_EQ(Send(GridLoad("wind"))->GetErrorCode(), ErrNone);
    EXPECT_FALSE(m_Cache.Peek(Filler(0)));
    EXPECT_TRUE(LogHas("Cache [size: 11, max: 11, RAM: 15MB] pre-dumping layer: f_i_l_l_e_r__g_r_i_d_0 [hits: 0]"));
    EXPECT_TRUE(LogHas("Cache [size: 10, max: 11, RAM: 15MB] post-dumping layer: f_i_l_l_e_r__g_r_i_d_0 [hits: 0]"));
    EXPECT_TRUE(LogHas("Cache [size: 10, max: 11, RAM: 15MB] adding layer: wind [hollow: false]"));
    ASSERT_EQ(Send(GridLoad("wind"))->GetErrorCode(), ErrNone);  // a hit: wind now has 1

    ASSERT_EQ(Send(GridLoad("ndvi"))->GetErrorCode(), ErrNone);
    EXPECT_FALSE(m_Cache.Peek(Filler(1)));
    ASSERT_EQ(Send(GridLoad("ndvi"))->GetErrorCode(), ErrNone);
    // Next in key order with no hits: filler 10, before filler 2.
    auto copy = boost::make_shared<CGSvrPk_GridCopy>(atRequest, grd_svr::GridCopy);
    copy->m_SrcGrdName = "wind";
    copy->m_DstGrdName = "a_grid";
    ASSERT_EQ(Send(copy)->GetErrorCode(), ErrNone);
    ASSERT_EQ(Send(GridLoad("a_grid"))->GetErrorCode(), ErrNone);
    EXPECT_FALSE(m_Cache.Peek(Filler(10)));
    EXPECT_TRUE(m_Cache.Peek(Filler(2)));
    // A real grid without hits that sorts before the fillers goes before any of them.
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);  // fresh fillers
    ASSERT_EQ(Send(GridLoad("a_grid"))->GetErrorCode(), ErrNone);  // evicts filler 0
    ASSERT_EQ(Send(GridLoad("wind"))->GetErrorCode(), ErrNone);    // evicts a_grid (0 hits, first key)
    EXPECT_FALSE(m_Cache.Peek("a_grid"));
    EXPECT_TRUE(m_Cache.Peek(Filler(1)));
    EXPECT_EQ(m_Cache.Size(), 11u);
}

TEST_F(CacheTest, KeysAreTrimmedAndFillersServeTheirNames) {
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    const std::size_t size = m_Cache.Size();
    ASSERT_EQ(Send(GridLoad("wind"))->GetErrorCode(), ErrNone);
    ASSERT_EQ(Send(GridLoad(" \t wind\r\n"))->GetErrorCode(), ErrNone);
    EXPECT_EQ(m_Cache.Size(), size);  // one eviction, one entry
    EXPECT_EQ(m_Cache.Peek("wind")->Hits(), 1);

    // A request naming a filler is never served by it: the name is a grid name under
    // the root like any other, and the grid takes the filler's slot.
    EXPECT_EQ(Send(BlockLoad(Filler(3), 1, 0, 0, 2, 2, -8))->GetErrorCode(), ErrGridCannotFind);
    EXPECT_FALSE(m_Cache.Peek(Filler(3)));
    EXPECT_EQ(m_Cache.Size(), size - 1);
}

TEST_F(CacheTest, FailedLoadKeepsItsEvictionAndEntersNothing) {
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    const std::size_t size = m_Cache.Size();
    EXPECT_EQ(Send(GridLoad("absent"))->GetErrorCode(), ErrGridCannotFind);
    EXPECT_EQ(m_Cache.Size(), size - 1);
    EXPECT_FALSE(m_Cache.Peek(Filler(0)));
    EXPECT_FALSE(m_Cache.Peek("absent"));
}

TEST_F(CacheTest, NoWindowNoGrid) {
    int status = 0;
    EXPECT_FALSE(m_Cache.GetGrid("wind", status, true, true));
    EXPECT_EQ(status, ErrGridNoAccessWindow);
    EXPECT_EQ(m_Cache.Size(), 0u);
}

TEST_F(CacheTest, LogOfEachServiceAndItsGrids) {
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    EXPECT_EQ(m_Cache.Log(), m_Log.get());
    ASSERT_EQ(Send(GridLoad("wind"))->GetErrorCode(), ErrNone);
    EXPECT_TRUE(std::regex_search(LogText(), std::regex(" \\| Successfully opened layer: " + Path("wind") +
                                                        " with handle \\d+\n")));
    m_Service.reset(new CGSvrIO(m_Root, 2, nullptr));  // the cache's log goes with each service
    EXPECT_EQ(m_Cache.Log(), nullptr);
    // The cache, its capacity and the window outlive the service.
    EXPECT_TRUE(m_Cache.Peek("wind"));
    EXPECT_TRUE(HasValidAccessWindow());
}

// ---- memory grids ----------------------------------------------------------------

TEST_F(CacheTest, HollowGridRefusesWholeGridWork) {
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    CGSvrMemGrid_Hollow hollow(Path("wind"), nullptr);
    ASSERT_EQ(hollow.Load(""), ErrNone);
    EXPECT_EQ(hollow.Rows(), 366);
    EXPECT_EQ(hollow.CellType(), 1);
    CGSvrPk_GridOp op(atRequest, grd_svr::GridWrite);
    EXPECT_EQ(hollow.ReadFromDisk(""), ErrGridTooBig);
    EXPECT_EQ(hollow.TakeGridAndWrite(op), ErrGridTooBig);
    EXPECT_EQ(hollow.WriteToDisk(""), ErrGridTooBig);
    EXPECT_TRUE(hollow.IntCells().empty());
    // A failure resets it: the path is gone, later blocks cannot find the grid.
    EXPECT_EQ(hollow.Load(Path("absent")), ErrGridCannotFind);
    EXPECT_EQ(hollow.Path(), "");
    EXPECT_EQ(hollow.Status(), ErrGridCannotFind);
    CGSvrPk_BlockOp blk(atRequest, grd_svr::BlockLoad);
    blk.m_GrdCellType = 1;
    blk.m_GrdCountY = blk.m_GrdCountX = 1;
    blk.m_BlkMinY = blk.m_BlkMaxX = 0;
    EXPECT_EQ(hollow.ReadBlock(blk), ErrGridCannotFind);
}

TEST_F(CacheTest, SolidWriteToDiskTakesWindowValuesForMinusOne) {
    ASSERT_EQ(Send(AccWndSet("ndvi"))->GetErrorCode(), ErrNone);
    CGSvrMemGrid_Solid grid(Path("ndvi"), nullptr);
    ASSERT_EQ(grid.Load(""), ErrNone);
    std::vector<float> cells = grid.FloatCells();
    // Row count off the window: refused, nothing written.
    CGSvrPk_GridOp op(atRequest, grd_svr::GridWrite);
    op.m_GrdCellType = 2;
    op.m_GrdCountY = 36;
    op.m_GrdCountX = 38;
    op.m_GrdDataFLT.assign(36 * 38, 1.0f);
    EXPECT_EQ(grid.TakeGridAndWrite(op), ErrGridBadDimensions);
    EXPECT_EQ(grid.FloatCells(), cells);
    EXPECT_EQ(op.m_GrdDataFLT.size(), 36u * 38u);
    // -1 in all five attributes: the window's values.
    op.m_GrdCountY = -1;
    op.m_GrdCountX = -1;
    op.m_GrdDataFLT.assign(37 * 38, 2.5f);
    EXPECT_EQ(grid.WriteToDisk(Path("copy_of_ndvi")), ErrNone);
    CGSvrMemGrid_Solid target(Path("target"), nullptr);
    EXPECT_EQ(target.TakeGridAndWrite(op), ErrNone);
    EXPECT_EQ(target.Rows(), 37);
    EXPECT_EQ(target.CellSize(), grid.CellSize());
    const svc_test::Band b = svc_test::ReadWithGdal(svc_test::WrittenGridFile(Path("target")));
    EXPECT_EQ(b.cells, std::vector<double>(37 * 38, 2.5));
    const svc_test::Band c = svc_test::ReadWithGdal(svc_test::WrittenGridFile(Path("copy_of_ndvi")));
    ASSERT_EQ(c.cells.size(), cells.size());
    for (std::size_t k = 0; k < cells.size(); ++k) {
        ASSERT_EQ(c.IsMissing(k), cells[k] == -FLT_MAX) << k;
        if (!c.IsMissing(k)) {
            ASSERT_EQ(c.cells[k], cells[k]) << k;
        }
    }
}

TEST_F(CacheTest, SolidReadThatCannotAllocateIsLoggedAndReset) {
    // Under strict or heuristic overcommit a 160 GB reservation fails at once; with
    // overcommit always on it would be granted and then touched, so skip there.
    std::ifstream mode_file("/proc/sys/vm/overcommit_memory");
    int mode = -1;
    mode_file >> mode;
    if (mode == 1) GTEST_SKIP() << "overcommit_memory is 1";
    PacketPtr set = Send(AccWndSet("wind"));
    ASSERT_EQ(set->GetErrorCode(), ErrNone);
    const double cell = As<CGSvrPk_AccWndSet>(set).m_CellSize;
    PacketPtr make = Send(AccWndMake(cell, As<CGSvrPk_AccWndSet>(set).m_CoordYLL, As<CGSvrPk_AccWndSet>(set).m_CoordXLL,
                                     200000, 200000));
    ASSERT_EQ(make->GetErrorCode(), ErrNone);
    ASSERT_TRUE(m_Cache.IsHollow());
    CGSvrMemGrid_Solid grid(Path("wind"), m_Log.get());
    EXPECT_EQ(grid.ReadFromDisk(""), ErrGridMemAlloc);
    EXPECT_EQ(grid.Status(), ErrGridMemAlloc);
    EXPECT_EQ(grid.Path(), "");  // reset by the failure
    EXPECT_TRUE(grid.IntCells().empty());
    EXPECT_TRUE(std::regex_search(LogText(), std::regex(" \\| Successfully opened layer: " + Path("wind") +
                                                        " with handle \\d+\n.* \\| Exception thrown while allocating "
                                                        "memory for layer: " + Path("wind") + " \\[[^\\]\n]+\\]\n")))
        << LogText();
}
