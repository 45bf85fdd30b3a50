// What the service must never do whatever a request asks: delete a user's files,
// serve cells that are on no disk, write outside its root, fill a disk, or let a
// name grow or forge its log.
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "grd_svr/service/GSvrDiskSpace.h"
#include "grd_svr/service/GSvrGridCache.h"
#include "grd_svr/service/GSvrGridLib.h"
#include "grd_svr/service/GSvrMemGrid.h"
#include "grd_svr/service/GSvrResponse.h"
#include "service_fixture.h"

namespace fs = boost::filesystem;
using namespace grd_svr;
using svc_test::PacketPtr;

namespace {

constexpr int kRows = 37, kCols = 38;  // the ndvi window

class SafetyTest : public svc_test::ServiceTest {
protected:
    void SetUp() override {
        svc_test::ServiceTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Send(AccWndSet("ndvi"))->GetErrorCode(), ErrNone);
    }
    void TearDown() override {
        disk_space_testing::SetFreeBytes(std::nullopt);
        svc_test::ServiceTest::TearDown();
    }
    int Create(const std::string& name, int cell_type = 2) {
        auto p = boost::make_shared<CGSvrPk_GridCreate>(atRequest, grd_svr::GridCreate);
        p->m_GrdName = name;
        p->m_GrdCellType = cell_type;
        return Send(p)->GetErrorCode();
    }
    int Copy(const std::string& from, const std::string& to) {
        auto p = boost::make_shared<CGSvrPk_GridCopy>(atRequest, grd_svr::GridCopy);
        p->m_SrcGrdName = from;
        p->m_DstGrdName = to;
        return Send(p)->GetErrorCode();
    }
    PacketPtr Kill(const std::string& name) {
        auto p = boost::make_shared<CGSvrPk_GridKill>(atRequest);
        p->m_GrdName = name;
        return Send(p);
    }
    int Describe(const std::string& name) {
        auto p = boost::make_shared<CGSvrPk_GridDescribe>(atRequest, grd_svr::GridDescribe);
        p->m_GrdName = name;
        return Send(p)->GetErrorCode();
    }
    int Write(const std::string& name) { return Send(GridWrite(name, 2, kRows, kCols))->GetErrorCode(); }
    static std::string ReadText(const std::string& file) {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::set<std::string> Entries(const std::string& folder) const {
        std::set<std::string> out;
        for (fs::directory_iterator it(folder), end; it != end; ++it) out.insert(it->path().filename().string());
        return out;
    }
    // Every line of the log is a stamped line, a summary line or empty: no text a
    // request carried starts a line of its own.
    void ExpectOnlyServiceLines() {
        const std::regex stamped("^[0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\| .*");
        const std::string summary = std::string(23, ' ') + "<- ";
        std::istringstream in(LogText());
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line.compare(0, summary.size(), summary) == 0) continue;
            EXPECT_TRUE(std::regex_match(line, stamped)) << "line of its own: " << line.substr(0, 200);
        }
    }
};

}  // namespace

// A folder at a grid path is cleared only when it is empty or holds nothing but a
// grid's own files; one that holds anything else is left whole and the create,
// copy or write refused with the operation's create code.
TEST_F(SafetyTest, FoldersWithUsersFilesAreNeverCleared) {
    struct Operation {
        const char* what;
        std::function<int(const std::string&)> run;
        int refused;
    } operations[] = {
        {"GridWrite", [this](const std::string& n) { return Write(n); }, ErrGridCannotCreate},
        {"GridCreate", [this](const std::string& n) { return Create(n); }, ErrGridCannotCreate},
        {"GridCopy", [this](const std::string& n) { return Copy("ndvi", n); }, ErrGridCannotCopy},
    };
    struct Content {
        const char* what;
        std::vector<std::string> files;  // "name" a file, "name/" a folder, "name@" a link to a file
        bool cleared;
    } contents[] = {
        {"notes", {"notes.txt"}, false},
        {"notes beside grid files", {"hdr.adf", "w001001.adf", "notes.txt"}, false},
        {"a folder", {"inner/"}, false},
        {"a link", {"hdr.adf", "l@"}, false},
        {"grid files", {"hdr.adf", "W001001.ADF", "log", "grid.tif", "grid.tif.aux.xml", "x.ovr"}, true},
        {"nothing", {}, true},
    };
    std::ofstream(Path("outside.txt")) << "outside";
    int k = 0;
    for (const auto& op : operations) {
        for (const auto& c : contents) {
            SCOPED_TRACE(std::string(op.what) + " onto a folder holding " + c.what);
            const std::string name = "f" + std::to_string(k++);
            fs::create_directory(Path(name));
            for (const std::string& f : c.files) {
                if (f.back() == '/') fs::create_directory(Path(name) + "/" + f);
                else if (f.back() == '@') fs::create_symlink(Path("outside.txt"), Path(name) + "/" + f.substr(0, f.size() - 1));
                else std::ofstream(Path(name) + "/" + f) << "mine";
            }
            const std::set<std::string> before = Entries(Path(name));
            const int code = op.run(name);
            if (c.cleared) {
                EXPECT_EQ(code, ErrNone);
                EXPECT_EQ(Describe(name), ErrNone);
            } else {
                EXPECT_EQ(code, op.refused);
                EXPECT_EQ(Entries(Path(name)), before);
                EXPECT_NE(LogText().find("Folder holds more than a grid's files, left as it is: " + Path(name)),
                          std::string::npos);
                if (before.count("notes.txt")) EXPECT_EQ(ReadText(Path(name) + "/notes.txt"), "mine");
            }
        }
    }
    EXPECT_EQ(ReadText(Path("outside.txt")), "outside");
}

// Writing over a grid whose folder also holds a user's file keeps that file beside
// the new grid.
TEST_F(SafetyTest, UsersFileInAGridFolderSurvivesARewrite) {
    ASSERT_EQ(Copy("ndvi", "kept"), ErrNone);
    std::ofstream(Path("kept/notes.txt")) << "field notes";
    ASSERT_EQ(Write("kept"), ErrNone);
    EXPECT_EQ(ReadText(Path("kept/notes.txt")), "field notes");
    const svc_test::Band b = svc_test::ReadWithGdal(svc_test::WrittenGridFile(Path("kept")));
    ASSERT_EQ(b.rows, kRows);
    EXPECT_EQ(b.cells[1], 0.25);
    // Nothing else is left in the root by the swap.
    for (const std::string& e : Entries(m_Root)) EXPECT_EQ(e.find("lv"), std::string::npos) << e;
}

// No request name reaches a cache filler, and nothing lands outside the root.
TEST_F(SafetyTest, FillerNamesAreGridNamesUnderTheRoot) {
    ASSERT_FALSE(CGSvrGridCache().IsHollow());
    const std::string filler = "f_i_l_l_e_r__g_r_i_d_3";
    ASSERT_TRUE(CGSvrGridCache().Peek(filler));
    const fs::path cwd = fs::current_path();
    fs::create_directory(Path("cwd"));
    fs::current_path(Path("cwd"));
    PacketPtr w = Send(GridWrite(filler, 2, kRows, kCols));
    const int code = w->GetErrorCode();
    PacketPtr l = Send(GridLoad(filler));
    fs::current_path(cwd);
    EXPECT_EQ(code, ErrNone);
    EXPECT_EQ(As<CGSvrPk_GridOp>(w).m_GrdName, Path(filler));
    EXPECT_TRUE(Entries(Path("cwd")).empty());
    EXPECT_TRUE(fs::exists(svc_test::WrittenGridFile(Path(filler))));
    ASSERT_EQ(l->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_GridOp>(l).m_GrdCountY, kRows);
    EXPECT_EQ(As<CGSvrPk_GridOp>(l).m_GrdDataFLT.size(), std::size_t(kRows) * kCols);
    // Killing by a filler's name never drops the filler itself.
    const std::string other = "f_i_l_l_e_r__g_r_i_d_4";
    EXPECT_EQ(Kill(other)->GetErrorCode(), ErrGridCannotFind);
    EXPECT_TRUE(CGSvrGridCache().Peek(other));
}

// GridKill by any spelling of the grid's path forgets its cache entry.
TEST_F(SafetyTest, KillByFullPathForgetsTheCachedGrid) {
    const std::string spellings[] = {Path("g"), "g/", m_Root + "//g", m_Root + "/./g/"};
    for (const std::string& kill_name : spellings) {
        SCOPED_TRACE(kill_name);
        ASSERT_EQ(Copy("ndvi", "g"), ErrNone);
        ASSERT_EQ(Send(GridLoad("g"))->GetErrorCode(), ErrNone);
        ASSERT_TRUE(CGSvrGridCache().Peek("g"));
        EXPECT_EQ(Kill(kill_name)->GetErrorCode(), ErrNone);
        EXPECT_FALSE(CGSvrGridCache().Peek("g"));
        EXPECT_EQ(Send(GridLoad("g"))->GetErrorCode(), ErrGridCannotFind);
    }
    // A write under one spelling is not hidden by the cells cached under another.
    ASSERT_EQ(Copy("ndvi", "h"), ErrNone);
    ASSERT_EQ(Send(GridLoad("h"))->GetErrorCode(), ErrNone);
    ASSERT_EQ(Write(Path("h")), ErrNone);
    PacketPtr l = Send(GridLoad("h"));
    ASSERT_EQ(l->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_GridOp>(l).m_GrdDataFLT[1], 0.25f);
}

// A failed solid block write leaves the cache as the disk is.
TEST_F(SafetyTest, RefusedBlockWriteLeavesNoCellsInTheCache) {
    ASSERT_EQ(Copy("ndvi", "b"), ErrNone);
    PacketPtr first = Send(BlockLoad("b", 2, 3, 4, 2, 2));
    ASSERT_EQ(first->GetErrorCode(), ErrNone);
    const std::vector<float> before = As<CGSvrPk_BlockOp>(first).m_BlkDataFLT;
    disk_space_testing::SetFreeBytes(1000);
    PacketPtr w = BlockWrite("b", 2, 3, 4, 2, 2, 0);
    As<CGSvrPk_BlockOp>(w).m_BlkDataFLT = {1, 2, 3, 4};
    EXPECT_EQ(Send(w)->GetErrorCode(), ErrGridCannotCreate);
    disk_space_testing::SetFreeBytes(std::nullopt);
    PacketPtr again = Send(BlockLoad("b", 2, 3, 4, 2, 2));
    ASSERT_EQ(again->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_BlockOp>(again).m_BlkDataFLT, before);
}

// Under the hollow strategy a grid whose request failed is opened afresh by the next one.
TEST_F(SafetyTest, HollowGridIsReopenedAfterAFailedRequest) {
    svc_test::SetFreeMemoryMB(0);
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    ASSERT_TRUE(CGSvrGridCache().IsHollow());
    ASSERT_EQ(Send(BlockLoad("wind", 1, 0, 0, 1, 2))->GetErrorCode(), ErrNone);
    fs::rename(Path("wind"), Path("wind_away"));
    EXPECT_EQ(Send(BlockLoad("wind", 1, 0, 0, 1, 2))->GetErrorCode(), ErrGridCannotFind);
    fs::rename(Path("wind_away"), Path("wind"));
    ASSERT_TRUE(CGSvrGridCache().Peek("wind"));
    PacketPtr r = Send(BlockLoad("wind", 1, 0, 0, 1, 2));
    EXPECT_EQ(r->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_BlockOp>(r).m_GrdName, Path("wind"));
    EXPECT_EQ(As<CGSvrPk_BlockOp>(r).m_BlkDataINT.size(), 2u);
}

// A grid that cannot fit into the disk's free space is refused before anything is
// written, and one that can is never refused: the measure is the least the grid takes
// (an empty grid a few kilobytes whatever its extent); absurd extents are refused by
// the grid library itself.
TEST_F(SafetyTest, GridsThatCannotFitOnDiskAreRefusedAndThoseThatCanAreNot) {
    std::vector<float> cells = As<CGSvrPk_GridOp>(GridWrite("x", 2, kRows, kCols)).m_GrdDataFLT;
    for (float& v : cells)
        if (v == -9999.0f) v = gridlib::MissingFLT();
    const std::uint64_t whole = GridBytesAtLeast(kRows, kCols, cells.data(), gridlib::MissingFLT());
    const std::uint64_t empty = GridBytesAtLeast(kRows, kCols, static_cast<const float*>(nullptr), 0.0f);
    ASSERT_GT(whole, empty + std::uint64_t(kRows) * kCols * 4 / 2);
    struct Case {
        std::uint64_t free;
        int create, write;
    } cases[] = {
        {empty - 1, ErrGridCannotCreate, ErrGridCannotCreate},
        {empty, ErrNone, ErrGridCannotCreate},
        {whole - 1, ErrNone, ErrGridCannotCreate},
        {whole, ErrNone, ErrNone},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.free);
        disk_space_testing::SetFreeBytes(c.free);
        const std::string created = "c" + std::to_string(k), written = "w" + std::to_string(k++);
        EXPECT_EQ(Create(created), c.create);
        EXPECT_EQ(Write(written), c.write);
        EXPECT_EQ(fs::exists(Path(created)), c.create == ErrNone);
        EXPECT_EQ(fs::exists(Path(written)), c.write == ErrNone);
    }
    // What the grid takes on disk is at least the measure (so the measure refuses only
    // what cannot fit).
    std::uintmax_t used = 0;
    for (fs::directory_iterator it(Path("w3")), end; it != end; ++it) used += fs::file_size(it->path());
    EXPECT_GE(used, whole);
    // A rewrite that cannot fit leaves the old grid; the refusal is logged.
    disk_space_testing::SetFreeBytes(whole - 1);
    const svc_test::Band old = svc_test::ReadWithGdal(Path("ndvi"));
    EXPECT_EQ(Write("ndvi"), ErrGridCannotCreate);
    EXPECT_EQ(svc_test::ReadWithGdal(Path("ndvi")).cells, old.cells);
    EXPECT_NE(LogText().find("Not enough free disk space for grid: " + Path("ndvi")), std::string::npos);
    // An empty grid of 10^10 cells fits into a few kilobytes; one whose tile index alone
    // would pass the library's limit is refused however much room there is.
    ASSERT_EQ(Send(AccWndMake(1.0, 0.0, 0.0, 100000, 100000))->GetErrorCode(), ErrNone);
    disk_space_testing::SetFreeBytes(1u << 20);
    EXPECT_EQ(Create("huge"), ErrNone);
    std::uintmax_t hugeBytes = 0;
    for (fs::directory_iterator it(Path("huge")), end; it != end; ++it) hugeBytes += fs::file_size(it->path());
    EXPECT_LT(hugeBytes, 64u << 10);
    ASSERT_EQ(Send(AccWndMake(1.0, 0.0, 0.0, 9000000, 9000000))->GetErrorCode(), ErrNone);
    disk_space_testing::SetFreeBytes(std::uint64_t(1) << 50);
    EXPECT_EQ(Create("absurd"), ErrGridCannotCreate);
    EXPECT_FALSE(fs::exists(Path("absurd")));
}

// Names a request brings are logged with control characters escaped and shortened
// past a limit, with their length; host names longer than a host name can be are
// refused.
TEST_F(SafetyTest, RequestsCannotForgeOrFloodTheLog) {
    const std::string forged = "x\n2001-Jan-01 00:00:00 | GridKill | atRequest | admin\r\t\x01";
    auto ping = [&](const std::string& host) {
        auto p = boost::make_shared<CGSvrPk_PingServer>(atRequest);
        p->SetHostName(host);
        return Send(p)->GetErrorCode();
    };
    EXPECT_EQ(ping(forged), ErrNone);
    const PacketPtr k = Kill(forged);
    EXPECT_EQ(k->GetErrorCode(), ErrGridCannotFind);
    EXPECT_EQ(As<CGSvrPk_GridKill>(k).m_GrdName, forged);  // the packet keeps its name
    EXPECT_EQ(Send(GridLoad(forged))->GetErrorCode(), ErrGridCannotFind);
    const std::string text = LogText();
    EXPECT_NE(text.find("x\\n2001-Jan-01 00:00:00 | GridKill | atRequest | admin\\r\\t\\x01"), std::string::npos);
    ExpectOnlyServiceLines();

    // A 255-character host name is a host name; one more is not.
    EXPECT_EQ(ping(std::string(255, 'h')), ErrNone);
    std::size_t size = LogText().size();
    EXPECT_EQ(ping(std::string(256, 'h')), ErrPackMalformed);
    EXPECT_FALSE(m_Message.empty());
    const std::size_t one_ping = LogText().size() - size;
    size = LogText().size();
    EXPECT_EQ(ping(std::string(50u << 20, 'h')), ErrPackMalformed);
    EXPECT_LE(LogText().size() - size, one_ping + 64);
    EXPECT_NE(LogText().find("...[52428800 characters]"), std::string::npos);

    // A grid name of a megabyte costs the log a few kilobytes.
    size = LogText().size();
    EXPECT_EQ(Send(GridLoad(std::string(1u << 20, 'g')))->GetErrorCode(), ErrGridCannotFind);
    EXPECT_LT(LogText().size() - size, 16u * 1024);
    EXPECT_NE(LogText().find("...[1048576 characters]"), std::string::npos);

    // A folder entry's name is escaped in a listing's summary as well.
    ASSERT_EQ(Copy("ndvi", "a\nb"), ErrNone);
    auto list = boost::make_shared<CGSvrPk_GridList>(atRequest, grd_svr::GridList);
    ASSERT_EQ(Send(list)->GetErrorCode(), ErrNone);
    const auto& names = list->m_GrdList;
    EXPECT_EQ(std::count(names.begin(), names.end(), "a\nb"), 1);
    EXPECT_NE(LogText().find("a\\nb"), std::string::npos);
    ExpectOnlyServiceLines();
}
