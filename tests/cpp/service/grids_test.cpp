// Whole-grid actions on the real test grids, read back with GDAL.
#include <cmath>
#include <fstream>
#include <set>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "grd_svr/service/GSvrGridCache.h"
#include "grd_svr/service/GSvrMemGrid.h"
#include "service_fixture.h"

namespace fs = boost::filesystem;
using namespace grd_svr;
using svc_test::Band;
using svc_test::PacketPtr;

namespace {

class GridsTest : public svc_test::ServiceTest {
protected:
    // The cells GDAL reads, with missing cells as the given value.
    template <class T>
    static std::vector<T> Expected(const Band& b, T missing) {
        std::vector<T> out(b.cells.size());
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = b.IsMissing(k) ? missing : static_cast<T>(b.cells[k]);
        return out;
    }
    PacketPtr Describe(const std::string& name) {
        auto p = boost::make_shared<CGSvrPk_GridDescribe>(atRequest, grd_svr::GridDescribe);
        p->m_GrdName = name;
        return Send(p);
    }
    PacketPtr Kill(const std::string& name) {
        auto p = boost::make_shared<CGSvrPk_GridKill>(atRequest);
        p->m_GrdName = name;
        return Send(p);
    }
    PacketPtr Create(const std::string& name, int cell_type) {
        auto p = boost::make_shared<CGSvrPk_GridCreate>(atRequest, grd_svr::GridCreate);
        p->m_GrdName = name;
        p->m_GrdCellType = cell_type;
        return Send(p);
    }
    PacketPtr Copy(const std::string& from, const std::string& to) {
        auto p = boost::make_shared<CGSvrPk_GridCopy>(atRequest, grd_svr::GridCopy);
        p->m_SrcGrdName = from;
        p->m_DstGrdName = to;
        return Send(p);
    }
    PacketPtr List(const std::string& root) {
        auto p = boost::make_shared<CGSvrPk_GridList>(atRequest, grd_svr::GridList);
        p->m_GrdRoot = root;
        return Send(p);
    }
};

}  // namespace

TEST_F(GridsTest, GridLoadIntegerGridMatchesGdal) {
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    PacketPtr r = Send(GridLoad(" wind\t", -77));
    ASSERT_EQ(r->GetErrorCode(), ErrNone);
    auto& g = As<CGSvrPk_GridOp>(r);
    EXPECT_EQ(g.m_GrdName, Path("wind"));
    EXPECT_EQ(g.m_GrdCellType, 1);
    EXPECT_EQ(g.m_GrdCountY, 366);
    EXPECT_EQ(g.m_GrdCountX, 556);
    EXPECT_GT(g.m_CellSize, 0.0);
    EXPECT_TRUE(g.m_GrdDataFLT.empty());
    const Band b = svc_test::ReadWithGdal(Path("wind"));
    ASSERT_EQ(b.rows, 366);
    EXPECT_EQ(g.m_GrdDataINT, Expected<int>(b, -77));
    // The vector of the other cell type is left as it came.
    PacketPtr again = GridLoad("wind");
    As<CGSvrPk_GridOp>(again).m_GrdDataFLT = {1.5f, 2.5f};
    ASSERT_EQ(Send(again)->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_GridOp>(again).m_GrdDataFLT, (std::vector<float>{1.5f, 2.5f}));
    // One entry, under the trimmed name, with a hit for each later request.
    ASSERT_EQ(Send(GridLoad("wind"))->GetErrorCode(), ErrNone);
    ASSERT_TRUE(CGSvrGridCache().Peek("wind"));
    EXPECT_EQ(CGSvrGridCache().Peek("wind")->Hits(), 2);
    EXPECT_FALSE(CGSvrGridCache().Peek(" wind\t"));
}

TEST_F(GridsTest, GridLoadFloatGridTranslatesMissing) {
    ASSERT_EQ(Send(AccWndSet("ndvi"))->GetErrorCode(), ErrNone);
    PacketPtr r = Send(GridLoad("ndvi", -1, -555.5f));
    ASSERT_EQ(r->GetErrorCode(), ErrNone);
    auto& g = As<CGSvrPk_GridOp>(r);
    EXPECT_EQ(g.m_GrdCellType, 2);
    const Band b = svc_test::ReadWithGdal(Path("ndvi"));
    EXPECT_EQ(g.m_GrdDataFLT, Expected<float>(b, -555.5f));
    std::size_t missing = 0;
    for (float v : g.m_GrdDataFLT) missing += v == -555.5f;
    EXPECT_GT(missing, g.m_GrdDataFLT.size() / 2);  // over half of ndvi is missing
}

TEST_F(GridsTest, GridLoadFailures) {
    EXPECT_EQ(Send(GridLoad("wind"))->GetErrorCode(), ErrGridNoAccessWindow);
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    PacketPtr absent = Send(GridLoad("absent"));
    EXPECT_EQ(absent->GetErrorCode(), ErrGridCannotFind);
    EXPECT_FALSE(CGSvrGridCache().Peek("absent"));
    // Hollow: whole grids are not served, and the cache is not touched.
    svc_test::SetFreeMemoryMB(6);
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    EXPECT_EQ(Send(GridLoad("wind"))->GetErrorCode(), ErrGridTooBig);
    EXPECT_EQ(Send(GridWrite("new", 1, 366, 556))->GetErrorCode(), ErrGridTooBig);
    // The strategy is tested before the packet: even a malformed one is too big.
    EXPECT_EQ(Send(boost::make_shared<CGSvrPacket>(atRequest, int(grd_svr::GridLoad)))->GetErrorCode(), ErrGridTooBig);
    EXPECT_EQ(CGSvrGridCache().Size(), 0u);
}

TEST_F(GridsTest, GridWriteCreatesGridThatGdalAndAFreshServiceRead) {
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    for (int type : {1, 2}) {
        const std::string name = type == 1 ? "out_int" : "out_flt";
        PacketPtr w = GridWrite(name, type, 366, 556);
        auto& req = As<CGSvrPk_GridOp>(w);
        req.m_GrdCountY = -1;  // -1 everywhere: take the window's size and place
        req.m_GrdCountX = -1;
        const std::vector<int> ints = req.m_GrdDataINT;
        const std::vector<float> flts = req.m_GrdDataFLT;
        PacketPtr r = Send(w);
        ASSERT_EQ(r->GetErrorCode(), ErrNone) << name;
        EXPECT_EQ(req.m_GrdName, Path(name));
        EXPECT_TRUE(req.m_GrdDataINT.empty() && req.m_GrdDataFLT.empty());  // taken over

        const Band b = svc_test::ReadWithGdal(svc_test::WrittenGridFile(Path(name)));
        ASSERT_EQ(b.rows, 366) << name;
        ASSERT_EQ(b.cols, 556);
        for (std::size_t k = 0; k < b.cells.size(); ++k) {
            const bool missing = type == 1 ? ints[k] == -9999 : flts[k] == -9999.0f;
            ASSERT_EQ(b.IsMissing(k), missing) << k;
            if (!missing) {
                ASSERT_EQ(b.cells[k], type == 1 ? double(ints[k]) : double(flts[k])) << k;
            }
        }
        // Served from the cache, then from disk by a fresh service and cache.
        for (int round = 0; round < 2; ++round) {
            PacketPtr l = Send(GridLoad(name, -9999, -9999.0f));
            ASSERT_EQ(l->GetErrorCode(), ErrNone);
            if (type == 1) EXPECT_EQ(As<CGSvrPk_GridOp>(l).m_GrdDataINT, ints);
            else EXPECT_EQ(As<CGSvrPk_GridOp>(l).m_GrdDataFLT, flts);
            RestartService();
            Send(boost::make_shared<CGSvrPk_ClearGridCache>(atRequest));
        }
    }
}

TEST_F(GridsTest, RefusedGridWriteLeavesCacheAndDiskAsTheyWere) {
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    const std::vector<int> original = As<CGSvrPk_GridOp>(Send(GridLoad("wind"))).m_GrdDataINT;
    ASSERT_EQ(original.size(), 366u * 556u);

    struct Case {
        const char* what;
        int rows, cols;
        long extra_cells;
    } cases[] = {
        {"row count off the window", 10, 556, 0},
        {"column count off the window", 366, 555, 0},
        {"short vector", 366, 556, -1},
        {"long vector", 366, 556, +1},
        {"empty vector", 366, 556, -366L * 556},
    };
    for (const Case& c : cases) {
        PacketPtr w = GridWrite("wind", 1, c.rows, c.cols);
        auto& req = As<CGSvrPk_GridOp>(w);
        if (c.extra_cells) req.m_GrdDataINT.resize(static_cast<std::size_t>(366L * 556 + c.extra_cells), 3);
        EXPECT_EQ(Send(w)->GetErrorCode(), ErrGridBadDimensions) << c.what;
        EXPECT_TRUE(req.m_GrdDataINT.empty());  // a failure response carries no cells

        PacketPtr l = Send(GridLoad("wind"));
        ASSERT_EQ(l->GetErrorCode(), ErrNone) << c.what;
        EXPECT_EQ(As<CGSvrPk_GridOp>(l).m_GrdCountY, 366) << c.what;
        EXPECT_EQ(As<CGSvrPk_GridOp>(l).m_GrdDataINT, original) << c.what;
    }
    // The grid on disk is the ESRI original still.
    EXPECT_TRUE(fs::exists(Path("wind") + "/hdr.adf"));
    EXPECT_EQ(Expected<int>(svc_test::ReadWithGdal(Path("wind")), -9999), original);

    // A refused write of a new name leaves no entry behind that later reads would see.
    EXPECT_EQ(Send(GridWrite("fresh", 1, 5, 5))->GetErrorCode(), ErrGridBadDimensions);
    EXPECT_FALSE(CGSvrGridCache().Peek("fresh"));
    EXPECT_EQ(Send(GridLoad("fresh"))->GetErrorCode(), ErrGridCannotFind);
}

TEST_F(GridsTest, DescribeKillCreateCopyList) {
    PacketPtr d = Describe("wind");
    ASSERT_EQ(d->GetErrorCode(), ErrNone);
    auto& dd = As<CGSvrPk_GridDescribe>(d);
    EXPECT_EQ(dd.m_GrdName, Path("wind"));
    EXPECT_EQ(dd.m_GrdCountY, 366);
    EXPECT_EQ(dd.m_GrdCountX, 556);
    EXPECT_EQ(dd.m_GrdCellType, 1);
    EXPECT_LE(dd.m_StatMin, dd.m_StatMean);
    EXPECT_LE(dd.m_StatMean, dd.m_StatMax);
    EXPECT_EQ(Describe("absent")->GetErrorCode(), ErrGridCannotFind);

    // GridCreate needs a window, then makes a grid of the window once.
    EXPECT_EQ(Create("made", 2)->GetErrorCode(), ErrGridNoAccessWindow);
    ASSERT_EQ(Send(AccWndSet("ndvi"))->GetErrorCode(), ErrNone);
    PacketPtr c = Create("made", 2);
    ASSERT_EQ(c->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_GridCreate>(c).m_GrdName, Path("made"));
    PacketPtr dm = Describe("made");
    ASSERT_EQ(dm->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_GridDescribe>(dm).m_GrdCountY, 37);
    EXPECT_EQ(As<CGSvrPk_GridDescribe>(dm).m_GrdCountX, 38);
    EXPECT_EQ(Create("made", 2)->GetErrorCode(), ErrGridAlreadyExists);
    // A leftover folder of files at the path is cleared first.
    fs::create_directory(Path("left"));
    std::ofstream(Path("left") + "/junk.adf") << "x";
    EXPECT_EQ(Create("left", 1)->GetErrorCode(), ErrNone);
    EXPECT_FALSE(fs::exists(Path("left") + "/junk.adf"));

    // GridCopy.
    PacketPtr cp = Copy("wind", "wind2");
    ASSERT_EQ(cp->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_GridCopy>(cp).m_SrcGrdName, Path("wind"));
    EXPECT_EQ(As<CGSvrPk_GridCopy>(cp).m_DstGrdName, Path("wind2"));
    EXPECT_EQ(Expected<int>(svc_test::ReadWithGdal(Path("wind2")), 0),
              Expected<int>(svc_test::ReadWithGdal(Path("wind")), 0));
    EXPECT_EQ(Copy("absent", "wind2")->GetErrorCode(), ErrGridAlreadyExists);  // target checked first
    EXPECT_EQ(Copy("absent", "wind3")->GetErrorCode(), ErrGridCannotFind);

    // GridList: grid folders only; a plain folder and a file are not grids.
    fs::create_directory(Path("plain"));
    std::ofstream(Path("file.txt")) << "f";
    PacketPtr l = List("");
    ASSERT_EQ(l->GetErrorCode(), ErrNone);
    const auto& names = As<CGSvrPk_GridList>(l).m_GrdList;
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"wind", "ndvi", "made", "left", "wind2"}));
    EXPECT_EQ(names.size(), 5u);
    PacketPtr l2 = List(m_Root);  // an explicit folder, used as given
    EXPECT_EQ(As<CGSvrPk_GridList>(l2).m_GrdList.size(), 5u);
    EXPECT_EQ(List(Path("no_such_folder"))->GetErrorCode(), ErrGridCannotFind);

    // GridKill.
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    ASSERT_EQ(Send(GridLoad("wind2"))->GetErrorCode(), ErrNone);
    ASSERT_TRUE(CGSvrGridCache().Peek("wind2"));
    PacketPtr k = Kill("wind2");
    EXPECT_EQ(k->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_GridKill>(k).m_GrdName, Path("wind2"));
    EXPECT_FALSE(CGSvrGridCache().Peek("wind2"));
    EXPECT_EQ(Describe("wind2")->GetErrorCode(), ErrGridCannotFind);
    EXPECT_EQ(Kill("wind2")->GetErrorCode(), ErrGridCannotFind);
}

TEST_F(GridsTest, KillOfGridGoneFromDiskStillForgetsTheExactEntry) {
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    ASSERT_EQ(Copy("wind", "w2")->GetErrorCode(), ErrNone);
    ASSERT_EQ(Send(GridLoad("w2"))->GetErrorCode(), ErrNone);
    fs::remove_all(Path("w2"));
    // The name is used exactly as received: with blanks it names no entry.
    EXPECT_EQ(Kill(" w2")->GetErrorCode(), ErrGridCannotFind);
    EXPECT_TRUE(CGSvrGridCache().Peek("w2"));
    EXPECT_EQ(Kill("w2")->GetErrorCode(), ErrGridCannotFind);
    EXPECT_FALSE(CGSvrGridCache().Peek("w2"));
}

TEST_F(GridsTest, DescribeReportsWhatGdalReads) {
    const Band b = svc_test::ReadWithGdal(Path("wind"));
    double lo = 1e300, hi = -1e300, sum = 0.0;
    std::size_t n = 0;
    for (std::size_t k = 0; k < b.cells.size(); ++k) {
        if (b.IsMissing(k)) continue;
        lo = std::min(lo, b.cells[k]);
        hi = std::max(hi, b.cells[k]);
        sum += b.cells[k];
        ++n;
    }
    ASSERT_GT(n, 0u);
    PacketPtr d = Describe("wind");
    ASSERT_EQ(d->GetErrorCode(), ErrNone);
    auto& dd = As<CGSvrPk_GridDescribe>(d);
    EXPECT_EQ(dd.m_StatMin, lo);
    EXPECT_EQ(dd.m_StatMax, hi);
    EXPECT_NEAR(dd.m_StatMean, sum / n, 1e-6 * std::fabs(sum / n) + 1e-9);
    EXPECT_GT(dd.m_StatStdDev, 0.0);
    // Corner and cell size agree with the window the grid sets.
    PacketPtr set = Send(AccWndSet("wind"));
    ASSERT_EQ(set->GetErrorCode(), ErrNone);
    EXPECT_EQ(dd.m_CoordXLL, As<CGSvrPk_AccWndSet>(set).m_CoordXLL);
    EXPECT_EQ(dd.m_CoordYLL, As<CGSvrPk_AccWndSet>(set).m_CoordYLL);
    EXPECT_EQ(dd.m_CellSize, As<CGSvrPk_AccWndSet>(set).m_CellSize);
}

TEST_F(GridsTest, CreatedGridIsAllMissingForGdalAndUncreatablePathsAreRefused) {
    ASSERT_EQ(Send(AccWndSet("ndvi"))->GetErrorCode(), ErrNone);
    ASSERT_EQ(Create("blank", 1)->GetErrorCode(), ErrNone);
    const Band b = svc_test::ReadWithGdal(svc_test::WrittenGridFile(Path("blank")));
    ASSERT_EQ(b.rows, 37);
    ASSERT_EQ(b.cols, 38);
    for (std::size_t k = 0; k < b.cells.size(); ++k) ASSERT_TRUE(b.IsMissing(k)) << k;
    // Through the service as well: every cell arrives as the caller's missing value.
    PacketPtr l = Send(GridLoad("blank", -4));
    ASSERT_EQ(l->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_GridOp>(l).m_GrdDataINT, std::vector<int>(37 * 38, -4));

    // A folder that cannot be made (its parent is missing) cannot hold a grid.
    PacketPtr c = Create("no_parent/grid", 2);
    EXPECT_EQ(c->GetErrorCode(), ErrGridCannotCreate);
    EXPECT_EQ(As<CGSvrPk_GridCreate>(c).m_GrdName, "no_parent/grid");  // not rooted on failure
    EXPECT_FALSE(fs::exists(Path("no_parent")));
    // A cell type the library does not know (a remote peer may send anything) makes no grid.
    EXPECT_EQ(Create("odd_type", 99)->GetErrorCode(), ErrGridCannotCreate);
    EXPECT_FALSE(fs::exists(Path("odd_type")));
}

TEST_F(GridsTest, GridWriteWithoutWindowEntersNothing) {
    PacketPtr w = GridWrite("new", 1, 3, 3);
    EXPECT_EQ(Send(w)->GetErrorCode(), ErrGridNoAccessWindow);
    EXPECT_TRUE(As<CGSvrPk_GridOp>(w).m_GrdDataINT.empty());
    EXPECT_EQ(CGSvrGridCache().Size(), 0u);
    EXPECT_FALSE(fs::exists(Path("new")));
}

TEST_F(GridsTest, UnreadableRowsAreReportedAndNothingIsCached) {
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    ASSERT_EQ(Send(GridWrite("cut", 2, 366, 556))->GetErrorCode(), ErrNone);
    // A grid whose file ends early: it opens, but its last rows cannot be read.
    const std::string file = svc_test::WrittenGridFile(Path("cut"));
    fs::resize_file(file, fs::file_size(file) / 2);
    RestartService();
    Send(boost::make_shared<CGSvrPk_ClearGridCache>(atRequest));
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    const std::size_t size = CGSvrGridCache().Size();
    PacketPtr l = Send(GridLoad("cut"));
    EXPECT_EQ(l->GetErrorCode(), ErrGridCannotRead);
    EXPECT_TRUE(As<CGSvrPk_GridOp>(l).m_GrdDataFLT.empty());
    EXPECT_FALSE(CGSvrGridCache().Peek("cut"));
    EXPECT_EQ(CGSvrGridCache().Size(), size - 1);  // the eviction it caused stands
}

TEST_F(GridsTest, CopyTheLibraryRefusesIsReported) {
    // No folder can be made for the target.
    EXPECT_EQ(Copy("wind", "no_parent/copy")->GetErrorCode(), ErrGridCannotCopy);
    EXPECT_FALSE(fs::exists(Path("no_parent")));
    // A workspace folder (it holds a folder) is not cleared as a leftover, and the
    // library will not copy into it.
    fs::create_directories(Path("ws") + "/inner");
    PacketPtr c = Copy("wind", "ws");
    EXPECT_EQ(c->GetErrorCode(), ErrGridCannotCopy);
    EXPECT_EQ(As<CGSvrPk_GridCopy>(c).m_DstGrdName, Path("ws"));
    EXPECT_TRUE(fs::exists(Path("ws") + "/inner"));
    // A leftover folder of files is cleared and the copy goes ahead.
    fs::create_directory(Path("left"));
    std::ofstream(Path("left") + "/junk.adf") << "x";
    ASSERT_EQ(Copy("ndvi", "left")->GetErrorCode(), ErrNone);
    EXPECT_FALSE(fs::exists(Path("left") + "/junk.adf"));
    EXPECT_EQ(Expected<float>(svc_test::ReadWithGdal(Path("left")), -1.0f),
              Expected<float>(svc_test::ReadWithGdal(Path("ndvi")), -1.0f));
}

TEST_F(GridsTest, ListingThatFailsMidwayIsAnIOException) {
    // An entry whose status cannot be read (a link that leads back to itself).
    fs::create_symlink(Path("loop"), Path("loop"));
    PacketPtr l = List("");
    EXPECT_EQ(l->GetErrorCode(), ErrGridIOException);
    // Elsewhere the listing still works.
    fs::remove(Path("loop"));
    EXPECT_EQ(List("")->GetErrorCode(), ErrNone);
}
