// build/grid_server as users run it: command line, listening line, port in use,
// retire, and the root confinement with the real grid service.
#include "grd_svr/client/GSvrClientImpl.h"
#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/packets/GSvrWire.h"
#include "tests/cpp/server/ServerProcess.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace grd_svr;
namespace fs = boost::filesystem;
using lorv_test::ServerProcess;
using lorv_test::TempDir;

namespace {

// With a single attempt, a request that goes unanswered shows up in the test instead of being
// hidden by a second try, and a write or a kill is not sent twice.
GSvrClientTiming OneAttempt() {
    GSvrClientTiming t;
    t.attempts = 1;
    t.retry_pause_ms = 0;
    t.nap_ms = 0;
    t.attempt_limit_ms = 20000;
    return t;
}

// Makes a new client for each request, so consecutive calls share no client state. The result may
// be null when no answer came, so tests that go on to use the answer assert on it first.
boost::shared_ptr<CGSvrPacket> Send(int port, boost::shared_ptr<CGSvrPacket> p) {
    CGSvrClient client("127.0.0.1", std::to_string(port), nullptr, OneAttempt());
    return client.Exchange(p);
}

// Name, size and modification time of everything below `dir`.
std::map<std::string, std::pair<std::uintmax_t, std::time_t>> Snapshot(const fs::path& dir) {
    // Keyed by path, so comparing two snapshots with == finds an entry that was added, removed,
    // resized or given another modification time.
    std::map<std::string, std::pair<std::uintmax_t, std::time_t>> out;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        boost::system::error_code ec;
        // Folders are entered with size 0. Their modification time still tells, since adding or
        // removing an entry changes the time of the folder that holds it.
        std::uintmax_t size = fs::is_regular_file(it->path()) ? fs::file_size(it->path(), ec) : 0;
        out[it->path().string()] = {size, fs::last_write_time(it->path(), ec)};
    }
    return out;
}

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// Exit code 2 goes with arguments that cannot be used as written, such as port 70000 where 65535
// is the highest. Exit code 1 goes with well-formed arguments that fail once they are put to use:
// a missing root folder, or an address that cannot be listened on.
TEST(GridServerProgram, BadCommandLinesExitWithAMessage) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    const std::string root = tmp.path().string();
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    } cases[] = {
        {{}, 2, "--root is required"},
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"--root"}, 2, "needs a value"},
        {{"--root", root, "--port", "x"}, 2, "bad port x"},
        {{"--root", root, "--port", "70000"}, 2, "bad port 70000"},
        {{"--root", root, "--idle-timeout", "0"}, 2, "bad idle timeout"},
        {{"--root", root, "--header-timeout", "-1"}, 2, "bad header timeout"},
        {{"--root", root, "--message-memory", "0"}, 2, "bad message memory"},
        {{"--root", (tmp.path() / "missing").string()}, 1, "is not a directory"},
        {{"--root", root, "--listen", "not-an-address", "--port", "0"}, 1, "grid_server: "},
    };
    for (const auto& c : cases) {
        ServerProcess server;
        // A server that stops on its arguments never gets to listening, so Start must report
        // failure. The exit is awaited before the message is searched for, so the process has had
        // its say by then.
        EXPECT_FALSE(server.Start(c.args, 5000));
        EXPECT_EQ(server.Wait(5000), c.code);
        EXPECT_NE(server.Stderr().find(c.says), std::string::npos) << c.says;
    }
}

TEST(GridServerProgram, PortInUseIsRefused) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    ServerProcess first;
    ASSERT_TRUE(first.Start({"--root", tmp.path().string(), "--port", "0"}));
    // Port 0 lets the system pick a free port, so the test cannot collide with other programs. The
    // number the first server reports is then given to the second, while the first is still in
    // scope and holding it.
    std::string port = std::to_string(first.port());
    ServerProcess second;
    EXPECT_FALSE(second.Start({"--root", tmp.path().string(), "--port", port}, 5000));
    EXPECT_EQ(second.Wait(5000), 1);
    EXPECT_NE(second.Stderr().find("cannot listen on 127.0.0.1:" + port + ": Address already in use"),
              std::string::npos);
}

TEST(GridServerProgram, ListensAnswersAndRetires) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--root", tmp.path().string(), "--port", "0"}));
    // The line must name the port really bound, not the 0 from the command line, because whoever
    // starts the server with port 0 has no other way here to learn it.
    EXPECT_EQ(server.firstLine(), "grid_server listening on 127.0.0.1:" + std::to_string(server.port()) + " root " +
                                      tmp.path().string());
    auto ping = Send(server.port(), boost::make_shared<CGSvrPk_PingServer>(atRequest));
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->GetErrorCode(), ErrNone);
    // Retiring is a request with an answer of its own: the client must get ErrNone back first, and
    // only then is the process expected to end, with exit code 0 and within ten seconds.
    auto retire = Send(server.port(), boost::make_shared<CGSvrPk_GridServerRetire>(atRequest));
    ASSERT_TRUE(retire);
    EXPECT_EQ(retire->GetErrorCode(), ErrNone);
    EXPECT_EQ(server.Wait(10000), 0);
}

TEST(GridServerProgram, PeersCannotReachOutsideTheRoot) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    // The two folders are siblings, so "../outside/outgrid" seen from the root leads to a real
    // grid. A request for it that got past the guard would find something, which makes the
    // refusals below meaningful.
    fs::path root = tmp.path() / "root", outside = tmp.path() / "outside";
    lorv_test::FillRoot(root);
    lorv_test::CopyTree(fs::path(lorv_test::SourceDir()) / "tests/data/ndvi", outside / "outgrid");
    fs::create_symlink(outside / "outgrid", root / "link");
    fs::path log = tmp.path() / "server_log.txt";
    // Taken once the outside folder is complete and before the server starts, so a difference at
    // the end can only come from what happened during the requests.
    auto before = Snapshot(outside);

    ServerProcess server;
    ASSERT_TRUE(server.Start({"--root", root.string(), "--port", "0", "--log", log.string()}));
    const int port = server.port();
    const std::string up = "../outside/outgrid", abs = (outside / "outgrid").string();

    auto describe = [&](const std::string& name) {
        auto p = boost::make_shared<CGSvrPk_GridDescribe>(atRequest, GridDescribe);
        p->m_GrdName = name;
        auto r = Send(port, p);
        return r ? r->GetErrorCode() : 0;
    };
    EXPECT_EQ(describe("wind"), ErrNone);  // inside: served
    // Four ways out of the root: climbing with "..", an absolute path, a link whose own name lies
    // inside, and a path that goes through that link and then climbs.
    for (const auto& name : {up, abs, std::string("link"), std::string("link/../../outside/outgrid")})
        EXPECT_EQ(describe(name), ErrGridCannotFind) << name;

    // The refusal code alone would not show that the grid was spared. The snapshot comparison near
    // the end does, as a deleted file would be missing from it.
    auto kill = boost::make_shared<CGSvrPk_GridKill>(atRequest);
    kill->m_GrdName = up;
    EXPECT_EQ(Send(port, kill)->GetErrorCode(), ErrGridCannotFind);

    // A copy carries two names and each is tried on its own: first a good source with a
    // destination outside, then a source outside with a good destination. Checking only one of the
    // two fields would let one of these pass.
    auto copyOut = boost::make_shared<CGSvrPk_GridCopy>(atRequest, GridCopy);
    copyOut->m_SrcGrdName = "wind";
    copyOut->m_DstGrdName = "../outside/stolen";
    EXPECT_EQ(Send(port, copyOut)->GetErrorCode(), ErrGridCannotFind);
    auto copyIn = boost::make_shared<CGSvrPk_GridCopy>(atRequest, GridCopy);
    copyIn->m_SrcGrdName = abs;
    copyIn->m_DstGrdName = "fetched";
    EXPECT_EQ(Send(port, copyIn)->GetErrorCode(), ErrGridCannotFind);
    // The destination was a permitted name, so this shows that the copy was refused as a whole
    // before anything was created for it.
    EXPECT_FALSE(fs::exists(root / "fetched"));

    auto wnd = boost::make_shared<CGSvrPk_AccWndSet>(atRequest, AccWndSet);
    wnd->m_GrdName = up;
    EXPECT_EQ(Send(port, wnd)->GetErrorCode(), ErrGridCannotFind);

    // The grid cache reads names stripped of surrounding blanks: a padded name is
    // refused as well, for reads and for writes.
    auto window = boost::make_shared<CGSvrPk_AccWndSet>(atRequest, AccWndSet);
    // The same kind of request as the refused one above, now naming a grid inside. Its success
    // shows that the refusal came from the name and not from the request type.
    window->m_GrdName = "ndvi";
    EXPECT_EQ(Send(port, window)->GetErrorCode(), ErrNone);
    auto padded = boost::make_shared<CGSvrPk_BlockOp>(atRequest, BlockLoad);
    padded->m_GrdName = " " + up;
    padded->m_GrdCellType = 2;
    padded->m_GrdCountY = padded->m_GrdCountX = 2;
    EXPECT_EQ(Send(port, padded)->GetErrorCode(), ErrGridCannotFind);
    auto writeOut = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridWrite);
    writeOut->m_GrdName = " ../outside/written";
    writeOut->m_GrdCellType = 2;
    writeOut->m_GrdCountY = 37;
    writeOut->m_GrdCountX = 38;
    // 37 x 38 = 1406 floats, exactly as many as the announced rows and columns need, so the
    // request's data agrees with its own size fields.
    writeOut->m_GrdDataFLT.assign(37 * 38, 1.0f);
    EXPECT_EQ(Send(port, writeOut)->GetErrorCode(), ErrGridCannotFind);
    // Copying the packet keeps its cell type, size and cells, so the blank name is the only thing
    // that differs from the write before.
    auto writeRoot = boost::make_shared<CGSvrPk_GridOp>(*writeOut);
    writeRoot->m_GrdName = "   ";  // the root folder itself once stripped
    EXPECT_EQ(Send(port, writeRoot)->GetErrorCode(), ErrGridCannotFind);
    // The two places where a write to the root folder itself would show: a raster file inside the
    // folder, and a companion file beside it, named after the folder.
    EXPECT_FALSE(fs::exists(root / "grid.tif"));
    EXPECT_FALSE(fs::exists(tmp.path() / "root.aux.xml"));

    auto load = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridLoad);
    load->m_GrdName = "link";
    auto loaded = Send(port, load);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->GetErrorCode(), ErrGridCannotFind);
    // The error code is not enough here: the refused answer must also come back without a single
    // cell of the grid behind the link.
    EXPECT_TRUE(dynamic_cast<CGSvrPk_GridOp&>(*loaded).m_GrdDataFLT.empty());

    auto listOut = boost::make_shared<CGSvrPk_GridList>(atRequest, GridList);
    listOut->m_GrdRoot = outside.string();
    auto listed = Send(port, listOut);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->GetErrorCode(), ErrGridCannotFind);
    EXPECT_TRUE(dynamic_cast<CGSvrPk_GridList&>(*listed).m_GrdList.empty());
    // Listing the root by its absolute path is allowed, so an absolute path as such is no ground
    // for refusal. What counts is where it leads.
    auto listRoot = boost::make_shared<CGSvrPk_GridList>(atRequest, GridList);
    listRoot->m_GrdRoot = root.string();
    auto rootListed = Send(port, listRoot);
    ASSERT_TRUE(rootListed);
    EXPECT_EQ(rootListed->GetErrorCode(), ErrNone);
    // The link to the grid outside is not offered; the grids inside are.
    auto names = dynamic_cast<CGSvrPk_GridList&>(*rootListed).m_GrdList;
    // Sorted first because the order in which the server lists the grids is no part of what is
    // tested.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ndvi", "wind"}));

    EXPECT_EQ(Snapshot(outside), before);  // nothing outside read into, created or deleted
    // The server is retired and its exit awaited before the log is read, so the log is no longer
    // being written when it is searched.
    EXPECT_EQ(Send(port, boost::make_shared<CGSvrPk_GridServerRetire>(atRequest))->GetErrorCode(), ErrNone);
    EXPECT_EQ(server.Wait(10000), 0);
    std::string text = ReadFile(log);
    EXPECT_NE(text.find("Refused a name outside the root: ../outside/stolen"), std::string::npos);
    EXPECT_NE(text.find("GridDescribe"), std::string::npos);  // the service logged its requests too
}

// A refused request writes one log line whatever its names hold: a line feed in the
// grid name cannot start a forged line, and a huge host name is cut short.
TEST(GridServerProgram, RefusedNamesCannotForgeOrFloodTheServerLog) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    fs::path root = tmp.path() / "root";
    lorv_test::FillRoot(root);
    fs::path log = tmp.path() / "server_log.txt";
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--root", root.string(), "--port", "0", "--log", log.string()}));

    // Shaped like the start of a log entry, with time, action, direction and host, so that it
    // would pass for a real one if it ever began a line.
    const std::string forged = "2001-Jan-01 00:00:00 | GridKill | atRequest | admin";
    auto p = boost::make_shared<CGSvrPk_GridDescribe>(atRequest, GridDescribe);
    p->m_GrdName = "../x\n" + forged;
    // The line feed and the forged entry sit near the front, ahead of the four million characters.
    // Cutting the name at a few hundred characters could still leave them in, so shortening alone
    // is not enough to pass.
    p->SetHostName(std::string(200, 'h') + "\n" + forged + std::string(4'000'000, 'h'));
    auto r = Send(server.port(), p);
    ASSERT_TRUE(r);
    // Either refusal will do: the outside name may be reported, or the packet as a whole. The log
    // is what this test is about.
    EXPECT_TRUE(r->GetErrorCode() == ErrGridCannotFind || r->GetErrorCode() == ErrPackMalformed) << r->GetErrorCode();
    EXPECT_EQ(Send(server.port(), boost::make_shared<CGSvrPk_GridServerRetire>(atRequest))->GetErrorCode(), ErrNone);
    EXPECT_EQ(server.Wait(10000), 0);

    const std::string text = ReadFile(log);
    EXPECT_LT(text.size(), 64u * 1024u);  // the 4 MB host name is not copied into the log
    std::istringstream lines(text);
    // Only the start of each line matters, since the forged text may well appear further along
    // inside a genuine entry. rfind with position 0 can match nowhere but at the start, so a
    // result of 0 means the line begins with it.
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.rfind("2001-Jan-01", 0), 0u) << "a forged line: " << line;
    // The log must hold a backslash followed by the letter n where the name held a line feed,
    // which keeps the whole name on one line and still readable.
    EXPECT_NE(text.find("Refused a name outside the root: ../x\\n2001-Jan-01"), std::string::npos) << text.substr(0, 2000);
}

// A grid folder inside the root whose files are links to a grid outside: neither
// described, read nor written, whether the grid library opens an ESRI grid's files
// or its own raster file.
TEST(GridServerProgram, LinksInsideAGridFolderAreRefused) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    fs::path root = tmp.path() / "root", outside = tmp.path() / "outside";
    lorv_test::FillRoot(root);
    lorv_test::CopyTree(fs::path(lorv_test::SourceDir()) / "tests/data/ndvi", outside / "ndvi");
    // The folder itself is real and lies inside the root; only its entries are links. A check that
    // resolved just the folder's path would find it inside, so the entries have to be looked at
    // too.
    fs::create_directories(root / "trap");
    for (const auto& e : fs::directory_iterator(outside / "ndvi"))
        fs::create_symlink(e.path(), root / "trap" / e.path().filename());

    ServerProcess server;
    ASSERT_TRUE(server.Start({"--root", root.string(), "--port", "0"}));
    const int port = server.port();
    auto window = boost::make_shared<CGSvrPk_AccWndSet>(atRequest, AccWndSet);
    window->m_GrdName = "ndvi";
    auto w = Send(port, window);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->GetErrorCode(), ErrNone);
    // The answer to the window request carries the window's rows and columns. The grid written
    // below takes its size from them, so it fits the window the server works with.
    const int rows = dynamic_cast<CGSvrPk_AccWndSet&>(*w).m_GrdCountY;
    const int cols = dynamic_cast<CGSvrPk_AccWndSet&>(*w).m_GrdCountX;

    // The server's own raster format: a grid made inside, moved outside, linked back.
    auto write = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridWrite);
    write->m_GrdName = "made";
    write->m_GrdCellType = 2;
    write->m_GrdCountY = rows;
    write->m_GrdCountX = cols;
    write->m_GrdDataFLT.assign(std::size_t(rows) * cols, 7.0f);
    ASSERT_EQ(Send(port, write)->GetErrorCode(), ErrNone);
    // Done before the folder is moved away beneath the running server, so that later answers
    // cannot come from a copy of the grid still held in its cache.
    ASSERT_EQ(Send(port, boost::make_shared<CGSvrPk_ClearGridCache>(atRequest))->GetErrorCode(), ErrNone);
    fs::rename(root / "made", outside / "made");
    fs::create_directories(root / "trap2");
    for (const auto& e : fs::directory_iterator(outside / "made"))
        fs::create_symlink(e.path(), root / "trap2" / e.path().filename());
    // This has to come after the move, which itself changes the outside folder. From here on
    // nothing in it may change.
    auto before = Snapshot(outside);

    for (const std::string name : {"trap", "trap2"}) {
        SCOPED_TRACE(name);
        auto d = boost::make_shared<CGSvrPk_GridDescribe>(atRequest, GridDescribe);
        d->m_GrdName = name;
        auto described = Send(port, d);
        ASSERT_TRUE(described);
        EXPECT_EQ(described->GetErrorCode(), ErrGridCannotFind);
        EXPECT_LE(dynamic_cast<CGSvrPk_GridDescribe&>(*described).m_GrdCountY, 0);  // nothing of the outside grid

        auto load = boost::make_shared<CGSvrPk_BlockOp>(atRequest, BlockLoad);
        load->m_GrdName = name;
        load->m_GrdCellType = 2;
        // Only 4 x 4 cells, 64 bytes, so the size of the answer cannot be the reason for a
        // refusal.
        load->m_GrdCountY = load->m_GrdCountX = 4;
        auto loaded = Send(port, load);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->GetErrorCode(), ErrGridCannotFind);
        EXPECT_TRUE(dynamic_cast<CGSvrPk_BlockOp&>(*loaded).m_BlkDataFLT.empty());

        auto store = boost::make_shared<CGSvrPk_BlockOp>(atRequest, BlockWrite);
        store->m_GrdName = name;
        store->m_GrdCellType = 2;
        store->m_GrdCountY = store->m_GrdCountX = 4;
        // 16 values for the 4 x 4 block. Had they been stored through a link, the file outside
        // would have been touched, which the snapshot comparison after the loop is there to
        // notice.
        store->m_BlkDataFLT.assign(16, -5.0f);
        auto stored = Send(port, store);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->GetErrorCode(), ErrGridCannotFind);
    }
    // The plain grids beside them are served as before.
    auto d = boost::make_shared<CGSvrPk_GridDescribe>(atRequest, GridDescribe);
    d->m_GrdName = "wind";
    EXPECT_EQ(Send(port, d)->GetErrorCode(), ErrNone);
    EXPECT_EQ(Snapshot(outside), before);
    EXPECT_EQ(Send(port, boost::make_shared<CGSvrPk_GridServerRetire>(atRequest))->GetErrorCode(), ErrNone);
    EXPECT_EQ(server.Wait(10000), 0);
}

// A block or grid whose answer a message cannot carry is refused with
// ErrGridTooBig before the server allocates for it: the server's memory stays
// where it was and it goes on serving.
TEST(GridServerProgram, AnswersTooLargeForAMessageAreRefusedUnbuilt) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    lorv_test::FillRoot(tmp.path());
    ServerProcess::Limits limits;
    limits.address_space = rlim_t(3) << 30;  // an answer of more than 1 GiB cannot even be tried
    ServerProcess server(limits);
    ASSERT_TRUE(server.Start({"--root", tmp.path().string(), "--port", "0"}));
    const int port = server.port();
    // A window too large for a whole-grid load to travel in one message (the
    // server keeps the first window it is given).
    auto make = boost::make_shared<CGSvrPk_AccWndMake>(atRequest, AccWndMake);
    // 20000 x 20000 cells of 4 bytes are 1,600,000,000 bytes, well above the 1,073,741,824 bytes
    // of 1 GiB.
    make->m_GrdCountY = make->m_GrdCountX = 20000;
    make->m_CellSize = 1.0;
    make->m_CoordXLL = make->m_CoordYLL = 0.0;
    ASSERT_EQ(Send(port, make)->GetErrorCode(), ErrNone);
    // Measured after the window is made and before the first oversized load, so that later growth
    // can be put down to the loads. A reading of zero or less would make the comparisons
    // worthless, hence the assertion.
    const long rssBefore = server.RssKb();
    ASSERT_GT(rssBefore, 0);
    // This request states no rows or columns. Its answer would be as large as the window made
    // above, so the refusal has to be worked out from the window and not from the packet.
    auto whole = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridLoad);
    whole->m_GrdName = "wind";
    auto r = Send(port, whole);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetErrorCode(), ErrGridTooBig);

    struct Case {
        int type, rows, cols;
    } cases[] = {
        {2, 65536, 65536},       // 16 GiB
        {1, 2147483647, 1},      // 8 GiB in one row of counts
        {2, 20000, 20000},       // 1.6 GB: more than the 1 GiB a client reads
        {1, 16385, 16384},       // just past the limit
    };
    // The last case is one row too many: 16385 x 16384 x 4 = 1,073,807,360 bytes, 65,536 more than
    // 1 GiB. The others range up to 16 GiB, beyond the address space the server is given.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
        auto load = boost::make_shared<CGSvrPk_BlockOp>(atRequest, BlockLoad);
        load->m_GrdName = "wind";
        load->m_GrdCellType = c.type;
        load->m_GrdCountY = c.rows;
        load->m_GrdCountX = c.cols;
        auto r = Send(port, load);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->GetErrorCode(), ErrGridTooBig);
        auto& b = dynamic_cast<CGSvrPk_BlockOp&>(*r);
        EXPECT_TRUE(b.m_BlkDataINT.empty() && b.m_BlkDataFLT.empty());
        ASSERT_TRUE(server.Running());
        // The allowance is 64 MiB for ordinary growth, while the cells of even the smallest case
        // would take more than 1 GiB.
        EXPECT_LT(server.RssKb() - rssBefore, 64 * 1024);  // kB: nothing of the block's size was taken
    }
    // An ordinary block is still served.
    auto small = boost::make_shared<CGSvrPk_BlockOp>(atRequest, BlockLoad);
    small->m_GrdName = "wind";
    small->m_GrdCellType = 1;
    // Type 1 comes back in the integer cells: 8 x 8 = 64 of them.
    small->m_GrdCountY = small->m_GrdCountX = 8;
    auto s = Send(port, small);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetErrorCode(), ErrNone);
    EXPECT_EQ(dynamic_cast<CGSvrPk_BlockOp&>(*s).m_BlkDataINT.size(), 64u);
    EXPECT_EQ(Send(port, boost::make_shared<CGSvrPk_GridServerRetire>(atRequest))->GetErrorCode(), ErrNone);
    EXPECT_EQ(server.Wait(10000), 0);
}

// 300 silent connections, past the limit of 256: other clients are still answered
// at once, and silence is cut short by the header limit.
TEST(GridServerProgram, SilentConnectionsDoNotStarveOthers) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--root", tmp.path().string(), "--port", "0"}));
    namespace asio = boost::asio;
    asio::io_context io;
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port()));
    // The sockets stay open for as long as this vector holds them. They connect and send nothing,
    // so from the server's side each is a client whose header never arrives.
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> silent;
    for (int i = 0; i < 300; ++i) {
        silent.emplace_back(new asio::ip::tcp::socket(io));
        silent.back()->connect(at);
    }
    GSvrClientTiming t = OneAttempt();
    t.attempt_limit_ms = 3000;  // well inside the default header limit: only making room answers in time
    // Five clients one after another, each with a connection of its own, so that being let in once
    // by luck is not enough.
    for (int i = 0; i < 5; ++i) {
        CGSvrClient client("127.0.0.1", std::to_string(server.port()), nullptr, t);
        auto r = client.Exchange(boost::make_shared<CGSvrPk_PingServer>(atRequest));
        ASSERT_TRUE(r) << client.PendingCommErrors();
        EXPECT_EQ(r->GetErrorCode(), ErrNone);
    }
    silent.clear();

    // A silent connection is closed once the header limit has passed.
    ServerProcess quick;
    ASSERT_TRUE(quick.Start({"--root", tmp.path().string(), "--port", "0", "--header-timeout", "200"}));
    asio::ip::tcp::socket s(io);
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(quick.port())));
    const auto t0 = std::chrono::steady_clock::now();
    char c;
    boost::system::error_code ec;
    // A blocking read would wait for as long as the server kept the connection open, and the
    // three-second bound of the loop would never be looked at.
    s.non_blocking(true);
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) {
        s.read_some(asio::buffer(&c, 1), ec);
        // would_block means the connection is still open with nothing to read. Anything else,
        // whether a close, an error or a byte received, ends the wait and is judged below.
        if (ec != asio::error::would_block) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // End of file is an orderly close by the server. A loop that ran out of time would leave
    // would_block here instead. Two seconds leave ample room over the 200 ms header limit.
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// While one client rewrites a grid (written aside, then swapped in under its
// name), describes of it from another are never refused as names outside the root.
TEST(GridServerProgram, NamesInsideAreNotRefusedDuringARewrite) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    fs::path root = tmp.path() / "root", log = tmp.path() / "server_log.txt";
    lorv_test::FillRoot(root);
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--root", root.string(), "--port", "0", "--log", log.string()}));
    const int port = server.port();
    auto window = boost::make_shared<CGSvrPk_AccWndSet>(atRequest, AccWndSet);
    window->m_GrdName = "wind";
    auto w = Send(port, window);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->GetErrorCode(), ErrNone);
    const int rows = dynamic_cast<CGSvrPk_AccWndSet&>(*w).m_GrdCountY;
    const int cols = dynamic_cast<CGSvrPk_AccWndSet&>(*w).m_GrdCountX;
    // Each call replaces the whole grid under the same name, in the size of the window set above,
    // with every cell holding v.
    auto write = [&](float v) {
        auto p = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridWrite);
        p->m_GrdName = "shared";
        p->m_GrdCellType = 2;
        p->m_GrdCountY = rows;
        p->m_GrdCountX = cols;
        p->m_GrdDataFLT.assign(std::size_t(rows) * cols, v);
        return Send(port, p);
    };
    // The first write creates the grid before a reader starts, so every describe asks for a name
    // that already exists apart from the moments of a swap.
    ASSERT_EQ(write(0.0f)->GetErrorCode(), ErrNone);

    std::atomic<bool> stop{false};
    std::atomic<int> describes{0}, refused{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            // Each reader keeps one client for all its describes, made inside its own thread, so
            // the clients are not shared between threads.
            CGSvrClient client("127.0.0.1", std::to_string(port), nullptr, OneAttempt());
            while (!stop) {
                auto d = boost::make_shared<CGSvrPk_GridDescribe>(atRequest, GridDescribe);
                d->m_GrdName = "shared";
                auto r = client.Exchange(d);
                ++describes;
                // Counted but not asserted on: a describe that meets the gap in a swap can get the
                // same code as a refused name. The two are told apart by the log, which is
                // searched once the server has ended.
                if (r && r->GetErrorCode() == ErrGridCannotFind) ++refused;
            }
        });
    // The swap's window is short: on a guard that judges a missing name as outside,
    // a run this long shows the refusal about every other time (the guard's own
    // test shows it every time).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    int rewrites = 0;
    // Ends after four seconds or 400 rewrites, whichever comes first, so that a fast machine does
    // not write on needlessly.
    while (std::chrono::steady_clock::now() < end && rewrites < 400) {
        auto r = write(float(++rewrites));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->GetErrorCode(), ErrNone);
    }
    stop = true;
    for (auto& t : readers) t.join();
    // These lower bounds make sure that describes and rewrites really ran in numbers. Without them
    // the test could pass with nothing having overlapped.
    EXPECT_GT(describes.load(), 100);
    EXPECT_GT(rewrites, 10);
    EXPECT_EQ(Send(port, boost::make_shared<CGSvrPk_GridServerRetire>(atRequest))->GetErrorCode(), ErrNone);
    EXPECT_EQ(server.Wait(10000), 0);
    // The real verdict: the guard's refusal message must not appear for this name, however many
    // describes found no grid.
    EXPECT_EQ(ReadFile(log).find("Refused a name outside the root: shared"), std::string::npos);
    RecordProperty("describes", describes.load());
    RecordProperty("not found during a swap", refused.load());
}

// Answers left unread hold the server's memory only up to its message memory:
// past it a load is refused with ErrGridMemAlloc at once, and the memory comes
// back when the answers are gone.
TEST(GridServerProgram, UnreadAnswersHoldNoMoreThanTheMessageMemory) {
    if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
    TempDir tmp;
    lorv_test::FillRoot(tmp.path());
    ServerProcess::Limits limits;
    limits.address_space = rlim_t(4) << 30;
    ServerProcess server(limits);
    // Each answer holds 8000 x 8000 x 4 = 256,000,000 bytes. Two make 512 MB and fit in 700, while
    // a third would make 768 and go past it.
    ASSERT_TRUE(server.Start({"--root", tmp.path().string(), "--port", "0", "--message-memory", "700"}));
    const int port = server.port();
    auto window = boost::make_shared<CGSvrPk_AccWndSet>(atRequest, AccWndSet);
    window->m_GrdName = "wind";
    ASSERT_EQ(Send(port, window)->GetErrorCode(), ErrNone);
    auto big = [] {
        auto p = boost::make_shared<CGSvrPk_BlockOp>(atRequest, BlockLoad);
        p->m_GrdName = "wind";
        p->m_GrdCellType = 2;
        p->m_GrdCountY = p->m_GrdCountX = 8000;  // 256 MB of cells
        return p;
    };
    const long rss0 = server.RssKb();
    namespace asio = boost::asio;
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> unread;
    for (int i = 0; i < 2; ++i) {
        // The request is encoded and sent by hand over a bare socket because Exchange would read
        // the answer. Here nobody reads it, so the server is left holding it.
        std::string body = EncodePacketBody(big()), head;
        ASSERT_TRUE(FormatLengthHeader(body.size(), head));
        unread.emplace_back(new asio::ip::tcp::socket(io));
        unread.back()->connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        asio::write(*unread.back(), asio::buffer(head + body));
    }
    // Both answers built and stuck in sending.
    for (int i = 0; i < 500 && server.RssKb() - rss0 < 2 * 240 * 1024; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(server.RssKb() - rss0, 2 * 240 * 1024);  // kB

    auto refused = Send(port, big());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->GetErrorCode(), ErrGridMemAlloc);
    EXPECT_TRUE(dynamic_cast<CGSvrPk_BlockOp&>(*refused).m_BlkDataFLT.empty());
    // The bound is 573,440 kB, whereas a third answer in memory would bring the growth to about
    // 750,000 kB.
    EXPECT_LT(server.RssKb() - rss0, 2 * 280 * 1024);  // the third answer was never built
    // An answer of 256 bytes still fits into what is left, so a nearly full budget turns away
    // large answers without stopping the service.
    auto small = big();
    small->m_GrdCountY = small->m_GrdCountX = 8;
    EXPECT_EQ(Send(port, small)->GetErrorCode(), ErrNone);

    unread.clear();  // their answers go, and the memory with them
    boost::shared_ptr<CGSvrPacket> again;
    // The server needs a moment to notice the closed connections, so only ErrGridMemAlloc is worth
    // another try, up to 100 times with 20 ms between. Any other result, a missing answer
    // included, ends the loop and is judged below.
    for (int i = 0; i < 100; ++i) {
        again = Send(port, big());
        if (!again || again->GetErrorCode() != ErrGridMemAlloc) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetErrorCode(), ErrNone);
    EXPECT_EQ(dynamic_cast<CGSvrPk_BlockOp&>(*again).m_BlkDataFLT.size(), 64000000u);
    // Lets go of the 256 MB of cells held by the test itself before the server is retired.
    again.reset();
    EXPECT_EQ(Send(port, boost::make_shared<CGSvrPk_GridServerRetire>(atRequest))->GetErrorCode(), ErrNone);
    EXPECT_EQ(server.Wait(10000), 0);
}
