// Writing a whole grid over one that is on disk: the new grid is written beside the
// old one first and replaces it only once complete, so a write that fails on disk
// leaves the old grid readable with its old cells and nothing else behind.
//
// The disk failure is real: a file size limit on the test process (RLIMIT_FSIZE,
// which binds root as well): the rows cannot all reach the file, as on a full disk,
// and the library says so when the layer is closed.
#include <sys/resource.h>

#include <csignal>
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

constexpr int kRows = 366, kCols = 556;  // the wind window

// Files the process writes may grow to `bytes` at most while the guard lives; a
// write past it fails (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        m_Handler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_Old);
        rlimit l = m_Old;
        l.rlim_cur = bytes;
        m_Set = setrlimit(RLIMIT_FSIZE, &l) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_Old);
        std::signal(SIGXFSZ, m_Handler);
    }
    bool Set() const { return m_Set; }

private:
    rlimit m_Old{};
    void (*m_Handler)(int) = SIG_DFL;
    bool m_Set = false;
};

class ReplaceTest : public svc_test::WindWindowTest {
protected:
    // Names in a folder (the root by default).
    std::set<std::string> Entries(const std::string& folder = "") const {
        std::set<std::string> out;
        for (fs::directory_iterator it(folder.empty() ? m_Root : folder), end; it != end; ++it)
            out.insert(it->path().filename().string());
        return out;
    }
    // What GDAL reads at `path` (a grid folder, or the file of a grid we wrote).
    static std::vector<double> Cells(const std::string& path) {
        Band b = svc_test::ReadWithGdal(path);
        for (std::size_t k = 0; k < b.cells.size(); ++k)
            if (b.IsMissing(k)) b.cells[k] = -9999;
        return b.cells;
    }
    // The cells of a GridWrite packet as GDAL should read them.
    static std::vector<double> Cells(const PacketPtr& write) {
        const auto& g = dynamic_cast<const CGSvrPk_GridOp&>(*write);
        return g.m_GrdCellType == 1 ? std::vector<double>(g.m_GrdDataINT.begin(), g.m_GrdDataINT.end())
                                    : std::vector<double>(g.m_GrdDataFLT.begin(), g.m_GrdDataFLT.end());
    }
    // A GridWrite of the wind window whose cells all differ from the pattern's.
    static PacketPtr Write(const std::string& name, int cell_type, int shift) {
        PacketPtr w = GridWrite(name, cell_type, kRows, kCols);
        auto& g = As<CGSvrPk_GridOp>(w);
        for (int& v : g.m_GrdDataINT)
            if (v != -9999) v += shift;
        for (float& v : g.m_GrdDataFLT)
            if (v != -9999.0f) v += shift;
        return w;
    }
};

}  // namespace

TEST_F(ReplaceTest, GridWriteThatFailsOnDiskLeavesTheOldGrid) {
    // Over the ESRI grid wind, and over a float grid the service wrote itself.
    const std::vector<double> wind = Cells(Path("wind"));
    ASSERT_EQ(wind.size(), std::size_t(kRows) * kCols);
    PacketPtr first = Write("out", 2, 0);
    const std::vector<double> out = Cells(first);
    ASSERT_EQ(Send(first)->GetErrorCode(), ErrNone);

    struct Case {
        const char* name;
        int cell_type;
        std::string file;  // what GDAL opens for the grid
        const std::vector<double>* cells;
    } cases[] = {
        {"wind", 1, Path("wind"), &wind},
        {"out", 2, svc_test::WrittenGridFile(Path("out")), &out},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::set<std::string> before = Entries();
        const std::set<std::string> inside = Entries(Path(c.name));
        int code;
        {
            FileSizeLimit limit(64 * 1024);  // a quarter of the grid at most
            ASSERT_TRUE(limit.Set());
            code = Send(Write(c.name, c.cell_type, 7))->GetErrorCode();
        }
        EXPECT_EQ(code, ErrGridCannotWrite);
        // The old grid, whole, and no temporary grid beside it.
        EXPECT_EQ(Cells(c.file), *c.cells);
        EXPECT_EQ(Entries(), before);
        EXPECT_EQ(Entries(Path(c.name)), inside);
        // Its cache entry is dropped: a read answers what the disk holds.
        EXPECT_FALSE(CGSvrGridCache().Peek(c.name));
        PacketPtr l = Send(GridLoad(c.name));
        ASSERT_EQ(l->GetErrorCode(), ErrNone);
        const auto& g = As<CGSvrPk_GridOp>(l);
        EXPECT_EQ(c.cell_type == 1 ? std::vector<double>(g.m_GrdDataINT.begin(), g.m_GrdDataINT.end())
                                   : std::vector<double>(g.m_GrdDataFLT.begin(), g.m_GrdDataFLT.end()),
                  *c.cells);
    }
}

TEST_F(ReplaceTest, GridWriteTheLibraryCannotCreateLeavesTheOldGrid) {
    // A cell type the library refuses: the layer is never created, and the old grid
    // (formerly deleted first) stays.
    const std::vector<double> wind = Cells(Path("wind"));
    const std::set<std::string> before = Entries();
    PacketPtr w = Write("wind", 2, 1);
    As<CGSvrPk_GridOp>(w).m_GrdCellType = 3;
    EXPECT_EQ(Send(w)->GetErrorCode(), ErrGridCannotCreate);
    EXPECT_EQ(Cells(Path("wind")), wind);
    EXPECT_TRUE(fs::exists(Path("wind") + "/hdr.adf"));
    EXPECT_EQ(Entries(), before);
    // A plain file where the grid would go is left as it is.
    std::ofstream(Path("taken")) << "mine";
    EXPECT_EQ(Send(Write("taken", 1, 0))->GetErrorCode(), ErrGridCannotCreate);
    std::ifstream in(Path("taken"));
    std::string text;
    in >> text;
    EXPECT_EQ(text, "mine");
    EXPECT_EQ(Entries().size(), before.size() + 1);
}

TEST_F(ReplaceTest, SuccessfulWritesLandAsBefore) {
    // Over the ESRI grid: its folder ends up holding the new grid's files alone, and the
    // root holds no other new name.
    const std::set<std::string> esri = {"dblbnd.adf", "hdr.adf",     "prj.adf",     "sta.adf",
                                        "tilestat.adf", "w001001.adf", "w001001x.adf"};
    const std::set<std::string> before = Entries();
    PacketPtr w = Write("wind", 1, 3);
    const std::vector<double> cells = Cells(w);
    ASSERT_EQ(Send(w)->GetErrorCode(), ErrNone);
    EXPECT_EQ(Cells(svc_test::WrittenGridFile(Path("wind"))), cells);
    EXPECT_EQ(Entries(Path("wind")), esri);
    EXPECT_EQ(Entries(), before);
    // Again over the grid the service wrote, with a fresh service reading it back.
    PacketPtr again = Write("wind", 1, 11);
    const std::vector<double> cells2 = Cells(again);
    ASSERT_EQ(Send(again)->GetErrorCode(), ErrNone);
    EXPECT_EQ(Cells(svc_test::WrittenGridFile(Path("wind"))), cells2);
    EXPECT_EQ(Entries(), before);
    RestartService();
    ASSERT_EQ(Send(boost::make_shared<CGSvrPk_ClearGridCache>(atRequest))->GetErrorCode(), ErrNone);
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    PacketPtr l = Send(GridLoad("wind"));
    ASSERT_EQ(l->GetErrorCode(), ErrNone);
    const auto& g = As<CGSvrPk_GridOp>(l);
    EXPECT_EQ(std::vector<double>(g.m_GrdDataINT.begin(), g.m_GrdDataINT.end()), cells2);

    // A folder that holds a folder of its own is a workspace, not a grid: it is
    // left whole and the write refused.
    fs::create_directories(Path("ws/info"));
    std::ofstream(Path("ws/notes.txt")) << "x";
    PacketPtr ws = Write("ws", 2, 5);
    const std::vector<double> wcells = Cells(ws);
    EXPECT_EQ(Send(ws)->GetErrorCode(), ErrGridCannotCreate);
    EXPECT_EQ(Entries(Path("ws")), (std::set<std::string>{"info", "notes.txt"}));
    EXPECT_FALSE(CGSvrGridCache().Peek("ws"));
    EXPECT_EQ(Entries().size(), before.size() + 1);

    // WriteToDisk under a new name writes there and leaves the old path alone.
    PacketPtr w3 = Write("w3", 2, 5);
    ASSERT_EQ(Send(w3)->GetErrorCode(), ErrNone);
    auto grid = CGSvrGridCache().Peek("w3");
    ASSERT_TRUE(grid);
    ASSERT_EQ(grid->WriteToDisk(Path("ws2")), ErrNone);
    EXPECT_EQ(Cells(svc_test::WrittenGridFile(Path("ws2"))), wcells);
    EXPECT_EQ(Entries(Path("ws2")), esri);
    EXPECT_TRUE(fs::exists(svc_test::WrittenGridFile(Path("w3"))));
    EXPECT_EQ(Entries().size(), before.size() + 3);
}

TEST_F(ReplaceTest, BlockWriteThatFailsOnDiskLeavesTheOldGrid) {
    PacketPtr w = Write("tgt", 1, 0);
    const std::vector<double> cells = Cells(w);
    ASSERT_EQ(Send(w)->GetErrorCode(), ErrNone);
    const std::set<std::string> before = Entries();
    PacketPtr b = BlockWrite("tgt", 1, 0, 0, 1, 2, 0);
    As<CGSvrPk_BlockOp>(b).m_BlkDataINT = {-1000, -2000};
    int code;
    {
        FileSizeLimit limit(64 * 1024);
        ASSERT_TRUE(limit.Set());
        code = Send(b)->GetErrorCode();
    }
    EXPECT_EQ(code, ErrGridCannotWrite);
    EXPECT_EQ(Cells(svc_test::WrittenGridFile(Path("tgt"))), cells);
    EXPECT_EQ(Entries(), before);
    // The cache agrees with the disk: the refused block is not read back, and the
    // next block write that succeeds stores its own block alone.
    PacketPtr r = Send(BlockLoad("tgt", 1, 0, 0, 1, 2));
    ASSERT_EQ(r->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_BlockOp>(r).m_BlkDataINT, (std::vector<int>{int(cells[0]), int(cells[1])}));
    PacketPtr b2 = BlockWrite("tgt", 1, 1, 0, 1, 1, 0);
    As<CGSvrPk_BlockOp>(b2).m_BlkDataINT = {-3000};
    ASSERT_EQ(Send(b2)->GetErrorCode(), ErrNone);
    std::vector<double> expected = cells;
    expected[kCols] = -3000;
    EXPECT_EQ(Cells(svc_test::WrittenGridFile(Path("tgt"))), expected);
    EXPECT_EQ(Entries(), before);
    // Every cell the service serves is the disk's.
    PacketPtr l = Send(GridLoad("tgt"));
    ASSERT_EQ(l->GetErrorCode(), ErrNone);
    const auto& g = As<CGSvrPk_GridOp>(l);
    EXPECT_EQ(std::vector<double>(g.m_GrdDataINT.begin(), g.m_GrdDataINT.end()), expected);
}

// Under the hollow strategy a block goes into the grid on disk in place; a write
// that does not reach the file is reported, not answered as done.
TEST_F(ReplaceTest, HollowBlockWriteThatFailsOnDiskIsReported) {
    ASSERT_EQ(Send(Write("tgt", 1, 0))->GetErrorCode(), ErrNone);
    svc_test::SetFreeMemoryMB(6);
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    ASSERT_TRUE(CGSvrGridCache().IsHollow());
    PacketPtr b = BlockWrite("tgt", 1, kRows - 1, 0, 1, 2, 0);
    As<CGSvrPk_BlockOp>(b).m_BlkDataINT = {-1000, -2000};
    int code;
    {
        FileSizeLimit limit(64 * 1024);
        ASSERT_TRUE(limit.Set());
        code = Send(b)->GetErrorCode();
    }
    EXPECT_EQ(code, ErrGridCannotWrite);
    // The grid is still on disk and readable: the next request opens it afresh,
    // with the cache as it is, and the same block lands without the limit.
    PacketPtr read = Send(BlockLoad("tgt", 1, 0, 0, 1, 2));
    ASSERT_EQ(read->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_BlockOp>(read).m_GrdName, Path("tgt"));
    PacketPtr again = BlockWrite("tgt", 1, kRows - 1, 0, 1, 2, 0);
    As<CGSvrPk_BlockOp>(again).m_BlkDataINT = {-1000, -2000};
    ASSERT_EQ(Send(again)->GetErrorCode(), ErrNone);
    const std::vector<double> cells = Cells(svc_test::WrittenGridFile(Path("tgt")));
    EXPECT_EQ(cells[std::size_t(kRows - 1) * kCols], -1000);
    EXPECT_EQ(cells[std::size_t(kRows - 1) * kCols + 1], -2000);
}

TEST_F(ReplaceTest, GridFolderHoldingAFolderIsRefusedWhole) {
    // An ESRI grid whose folder also holds a folder: the grid cannot be replaced
    // without losing that folder, so the write is refused before anything is
    // written, the old grid stays whole, and the cache holds nothing of the write.
    fs::create_directory(Path("odd"));
    for (fs::directory_iterator it(Path("wind")), end; it != end; ++it)
        fs::copy_file(it->path(), fs::path(Path("odd")) / it->path().filename());
    fs::create_directory(Path("odd/grid.tif"));
    const std::set<std::string> before = Entries();
    const std::set<std::string> inside = Entries(Path("odd"));
    const std::vector<double> wind = Cells(Path("wind"));
    EXPECT_EQ(Send(Write("odd", 1, 2))->GetErrorCode(), ErrGridCannotCreate);
    EXPECT_EQ(Entries(), before);
    EXPECT_EQ(Entries(Path("odd")), inside);
    EXPECT_FALSE(CGSvrGridCache().Peek("odd"));
    EXPECT_NE(LogText().find("Grid folder holds folders of its own, left as it is: " + Path("odd")), std::string::npos);
    PacketPtr l = Send(GridLoad("odd"));
    ASSERT_EQ(l->GetErrorCode(), ErrNone);
    const auto& g = As<CGSvrPk_GridOp>(l);
    EXPECT_EQ(std::vector<double>(g.m_GrdDataINT.begin(), g.m_GrdDataINT.end()), wind);
}
