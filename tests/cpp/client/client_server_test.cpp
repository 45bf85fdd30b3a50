// The client against our grid_server on 127.0.0.1, action by action, checked
// against the in-process service working on its own copy of the same grids.
#include "grd_svr/client/GSvrClientImpl.h"
#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/service/GSvrIO.h"
#include "tests/cpp/client/LocalService.h"
#include "tests/cpp/server/ServerProcess.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>

using namespace grd_svr;
namespace fs = boost::filesystem;
using lorv_test::ServerProcess;
using lorv_test::TempDir;

namespace {

// The response as its class; shares ownership of the packet.
template <class T>
boost::shared_ptr<T> As(const boost::shared_ptr<CGSvrPacket>& p) {
    // GSvrPacketCast checks both class and response type; what it puts in text goes into the
    // exception, so a test fails with the reason.
    std::string text;
    T* t = GSvrPacketCast<T>(p, atResponse, text);
    if (!t) throw std::runtime_error("not a response of the expected class: " + text);
    // The pointer shares the count of p, so As(Remote(...)) stays valid after the temporary packet
    // pointer is gone.
    return boost::shared_ptr<T>(p, t);
}

// Each test gets its own directory, server process and client, so a test may create grids or end
// the server without disturbing the next one.
class ClientServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns from SetUp with m_Client and m_Local still null; the test body is then
        // not run.
        if (!lorv_test::ServerAvailable()) GTEST_SKIP() << "grid_server or gridio_gdal.so not built";
        lorv_test::FillRoot(m_Tmp.path() / "remote");
        lorv_test::FillRoot(m_Tmp.path() / "local");
        // Port 0 lets the system pick a free port, so m_Server.port() can be read only after Start
        // has succeeded.
        ASSERT_TRUE(m_Server.Start({"--root", (m_Tmp.path() / "remote").string(), "--port", "0"}));
        GSvrClientTiming t;
        // One attempt only: a repeat would hide a failed exchange, and would change the result of
        // requests such as GridCopy, which is refused once its target exists.
        t.attempts = 1;
        t.nap_ms = 0;
        t.retry_pause_ms = 0;
        t.attempt_limit_ms = 30000;
        m_Client.reset(new CGSvrClient("127.0.0.1", std::to_string(m_Server.port()), nullptr, t));
        m_Local = lorv_test::MakeLocalService((m_Tmp.path() / "local").string());
        ASSERT_TRUE(m_Local);
    }

    // Throws instead of returning null, so that tests can dereference the result at once; the
    // exception carries the client's connection messages into the test report.
    boost::shared_ptr<CGSvrPacket> Remote(boost::shared_ptr<CGSvrPacket> p) {
        auto r = m_Client->Exchange(p);
        if (!r) throw std::runtime_error("no answer: " + m_Client->PendingCommErrors());
        return r;
    }
    // Hands the packet straight to the service, with no encoding or socket between; the message
    // text is dropped because the tests compare packets only.
    boost::shared_ptr<CGSvrPacket> Local(boost::shared_ptr<CGSvrPacket> p) {
        std::string message;
        return m_Local->ProcessPacket(p, message);
    }

    // Members are destroyed in reverse order, so the directory goes last, after the server and the
    // service that work in it.
    TempDir m_Tmp;
    ServerProcess m_Server;
    std::unique_ptr<CGSvrClient> m_Client;
    std::unique_ptr<IGSvrIO> m_Local;
};

// A load request sets the missing value for both cell types because it does not say which the grid
// holds: "wind" comes back as ints, "ndvi" as floats.
boost::shared_ptr<CGSvrPk_GridOp> Load(const std::string& name) {
    auto p = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridLoad);
    p->m_GrdName = name;
    p->m_MissingINT = -9999;
    p->m_MissingFLT = -9999.0f;
    return p;
}

// Describes a block by its first row and column, counted from zero, and its size. The type is 1
// for int cells and 2 for float cells, which decides whether the INT or the FLT vector is used.
boost::shared_ptr<CGSvrPk_BlockOp> Block(int id, const std::string& name, int type, int row, int col, int rows,
                                         int cols) {
    auto p = boost::make_shared<CGSvrPk_BlockOp>(atRequest, id);
    p->m_GrdName = name;
    p->m_GrdCellType = type;
    p->m_BlkMinY = row;
    // m_BlkMaxX carries the first column here: with row 10 and col 20 the first cell of the answer
    // is column 20 of row 10.
    p->m_BlkMaxX = col;
    p->m_GrdCountY = rows;
    p->m_GrdCountX = cols;
    p->m_MissingINT = -9999;
    p->m_MissingFLT = -9999.0f;
    return p;
}

}  // namespace

// The steps build on one another and must keep their order: the window set from "wind" is what
// AccWndGet and AccWndMake find later, "written" is the source of the copy, and the retire request
// comes last because it ends the server.
TEST_F(ClientServer, EveryActionEndToEnd) {
    // PingServer
    EXPECT_EQ(Remote(boost::make_shared<CGSvrPk_PingServer>(atRequest))->GetErrorCode(), ErrNone);

    // GridList of the root
    auto list = As<CGSvrPk_GridList>(Remote(boost::make_shared<CGSvrPk_GridList>(atRequest, GridList)));
    // The order of the names in the answer is not part of what is tested.
    std::sort(list->m_GrdList.begin(), list->m_GrdList.end());
    EXPECT_EQ(list->m_GrdList, (std::vector<std::string>{"ndvi", "wind"}));

    // GridDescribe: the same description as in-process
    auto desc = boost::make_shared<CGSvrPk_GridDescribe>(atRequest, GridDescribe);
    desc->m_GrdName = "wind";
    // The in-process service gets its own copy, made before the exchange, so neither side can see
    // what the other does to the packet.
    auto ldesc = boost::make_shared<CGSvrPk_GridDescribe>(*desc);
    auto rd = As<CGSvrPk_GridDescribe>(Remote(desc));
    auto ld = As<CGSvrPk_GridDescribe>(Local(ldesc));
    EXPECT_EQ(rd->GetErrorCode(), ErrNone);
    EXPECT_EQ(rd->m_GrdCountY, 366);
    EXPECT_EQ(rd->m_GrdCountX, 556);
    EXPECT_EQ(rd->m_GrdCellType, ld->m_GrdCellType);
    // Floating-point fields are compared exactly: both sides read identical grids, and the trip
    // over the wire must not change a bit.
    EXPECT_EQ(rd->m_CoordXLL, ld->m_CoordXLL);
    EXPECT_EQ(rd->m_CellSize, ld->m_CellSize);
    EXPECT_EQ(rd->m_StatMean, ld->m_StatMean);

    // AccWndSet, AccWndGet
    auto wnd = boost::make_shared<CGSvrPk_AccWndSet>(atRequest, AccWndSet);
    wnd->m_GrdName = "wind";
    // The server is another process with its own window, so the window has to be set on both sides
    // before their loads can be compared.
    auto lwnd = boost::make_shared<CGSvrPk_AccWndSet>(*wnd);
    auto rw = As<CGSvrPk_AccWndSet>(Remote(wnd));
    EXPECT_EQ(rw->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_AccWndSet>(Local(lwnd))->GetErrorCode(), ErrNone);
    // This request carries no extent, so the values can only come from the window the server kept
    // from the previous request.
    auto rg = As<CGSvrPk_AccWndGet>(Remote(boost::make_shared<CGSvrPk_AccWndGet>(atRequest, AccWndGet)));
    EXPECT_EQ(rg->GetErrorCode(), ErrNone);
    EXPECT_EQ(rg->m_GrdCountY, 366);
    EXPECT_EQ(rg->m_GrdCountX, 556);
    EXPECT_EQ(rg->m_CellSize, rw->m_CellSize);

    // GridLoad: cell for cell what the in-process service reads
    auto rl = As<CGSvrPk_GridOp>(Remote(Load("wind")));
    auto ll = As<CGSvrPk_GridOp>(Local(Load("wind")));
    ASSERT_EQ(rl->GetErrorCode(), ErrNone);
    // The size is asserted first, 203496 cells, because single cells are indexed further down.
    ASSERT_EQ(rl->m_GrdDataINT.size(), 366u * 556u);
    EXPECT_EQ(rl->m_GrdDataINT, ll->m_GrdDataINT);

    // BlockLoad
    auto rb = As<CGSvrPk_BlockOp>(Remote(Block(BlockLoad, "wind", 1, 10, 20, 10, 30)));
    auto lb = As<CGSvrPk_BlockOp>(Local(Block(BlockLoad, "wind", 1, 10, 20, 10, 30)));
    ASSERT_EQ(rb->GetErrorCode(), ErrNone);
    ASSERT_EQ(rb->m_BlkDataINT.size(), 300u);
    EXPECT_EQ(rb->m_BlkDataINT, lb->m_BlkDataINT);
    // Cells are stored row by row, so row 10, column 20 is index 10 * 556 + 20 = 5580. This ties
    // the block's origin to the whole grid, which comparing two block reads alone would not.
    EXPECT_EQ(rb->m_BlkDataINT[0], rl->m_GrdDataINT[10 * 556 + 20]);

    // GridCreate, BlockWrite, BlockLoad back
    auto create = boost::make_shared<CGSvrPk_GridCreate>(atRequest, GridCreate);
    create->m_GrdName = "made";
    create->m_GrdCellType = 2;
    EXPECT_EQ(Remote(create)->GetErrorCode(), ErrNone);
    auto bw = Block(BlockWrite, "made", 2, 5, 7, 3, 4);
    // Multiples of 0.5 from 0 to 5.5 are exact in a float, so the cells read back can be compared
    // with ==.
    for (int i = 0; i < 12; ++i) bw->m_BlkDataFLT.push_back(0.5f * i);
    auto bwr = As<CGSvrPk_BlockOp>(Remote(bw));
    EXPECT_EQ(bwr->GetErrorCode(), ErrNone);
    // The answer to a write comes back without the cells.
    EXPECT_TRUE(bwr->m_BlkDataFLT.empty());
    auto back = As<CGSvrPk_BlockOp>(Remote(Block(BlockLoad, "made", 2, 5, 7, 3, 4)));
    ASSERT_EQ(back->GetErrorCode(), ErrNone);
    ASSERT_EQ(back->m_BlkDataFLT.size(), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(back->m_BlkDataFLT[i], 0.5f * i);

    // GridWrite, GridLoad back
    auto write = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridWrite);
    write->m_GrdName = "written";
    write->m_GrdCellType = 1;
    write->m_GrdCountY = 366;
    write->m_GrdCountX = 556;
    write->m_MissingINT = -9999;
    // Every seventh cell is missing, the others hold i % 1000: cell 7 is -9999, cell 8 is 8, cell
    // 1002 is 2. Load asks for the same missing value, so the grid must come back unchanged.
    for (int i = 0; i < 366 * 556; ++i) write->m_GrdDataINT.push_back(i % 7 == 0 ? -9999 : i % 1000);
    // Kept aside before sending, so the comparison does not depend on what the exchange leaves in
    // the packet.
    auto expected = write->m_GrdDataINT;
    EXPECT_EQ(Remote(write)->GetErrorCode(), ErrNone);
    auto wl = As<CGSvrPk_GridOp>(Remote(Load("written")));
    ASSERT_EQ(wl->GetErrorCode(), ErrNone);
    EXPECT_EQ(wl->m_GrdDataINT, expected);

    // GridCopy, onto an existing target, GridKill
    auto copy = boost::make_shared<CGSvrPk_GridCopy>(atRequest, GridCopy);
    copy->m_SrcGrdName = "written";
    copy->m_DstGrdName = "copied";
    auto copyAgain = boost::make_shared<CGSvrPk_GridCopy>(*copy);
    EXPECT_EQ(Remote(copy)->GetErrorCode(), ErrNone);
    // An existing target is refused, not overwritten.
    EXPECT_EQ(Remote(copyAgain)->GetErrorCode(), ErrGridAlreadyExists);
    // Looks at the server's root on disk, so the copy is proved to exist and not merely reported.
    EXPECT_TRUE(fs::exists(m_Tmp.path() / "remote" / "copied"));
    auto kill = boost::make_shared<CGSvrPk_GridKill>(atRequest);
    kill->m_GrdName = "copied";
    EXPECT_EQ(Remote(kill)->GetErrorCode(), ErrNone);
    auto gone = boost::make_shared<CGSvrPk_GridDescribe>(atRequest, GridDescribe);
    gone->m_GrdName = "copied";
    EXPECT_EQ(Remote(gone)->GetErrorCode(), ErrGridCannotFind);

    // AccWndMake: inside a grid server an existing window stays in place
    auto make = boost::make_shared<CGSvrPk_AccWndMake>(atRequest, AccWndMake);
    make->m_GrdCountY = 10;
    make->m_GrdCountX = 10;
    make->m_CellSize = 1.0;
    make->m_CoordXLL = 0;
    make->m_CoordYLL = 0;
    auto made = As<CGSvrPk_AccWndMake>(Remote(make));
    EXPECT_EQ(made->GetErrorCode(), ErrNone);
    // The request asked for 10 rows; 366 is the height of the window set from "wind".
    EXPECT_EQ(made->m_GrdCountY, 366);

    // ClearGridCache, an action without a handler, a malformed request
    EXPECT_EQ(Remote(boost::make_shared<CGSvrPk_ClearGridCache>(atRequest))->GetErrorCode(), ErrNone);
    // A bare packet has no operation behind it, yet it still gets a proper response, and the
    // exchanges after it show that the server goes on serving.
    auto report = Remote(boost::make_shared<CGSvrPacket>(atRequest, ErrorReport));
    EXPECT_EQ(report->GetErrorCode(), ErrPackFunction);
    EXPECT_EQ(report->GetActionType(), atResponse);
    // Only the packet type is wrong here: a response where a request is due, with a valid grid
    // name.
    auto wrongType = boost::make_shared<CGSvrPk_GridDescribe>(atResponse, GridDescribe);
    wrongType->m_GrdName = "wind";
    EXPECT_EQ(Remote(wrongType)->GetErrorCode(), ErrPackMalformed);

    // GridServerRetire ends the server
    EXPECT_EQ(Remote(boost::make_shared<CGSvrPk_GridServerRetire>(atRequest))->GetErrorCode(), ErrNone);
    // The retire request is answered before the process ends, and the exit status must be 0.
    EXPECT_EQ(m_Server.Wait(10000), 0);
}

TEST_F(ClientServer, FloatGridWithMissingCellsKeepsTheCallersMissingValue) {
    auto wnd = boost::make_shared<CGSvrPk_AccWndSet>(atRequest, AccWndSet);
    wnd->m_GrdName = "ndvi";
    auto lwnd = boost::make_shared<CGSvrPk_AccWndSet>(*wnd);
    ASSERT_EQ(Remote(wnd)->GetErrorCode(), ErrNone);
    ASSERT_EQ(Local(lwnd)->GetErrorCode(), ErrNone);
    auto r = As<CGSvrPk_GridOp>(Remote(Load("ndvi")));
    auto l = As<CGSvrPk_GridOp>(Local(Load("ndvi")));
    ASSERT_EQ(r->GetErrorCode(), ErrNone);
    // 37 by 38 makes 1406 cells.
    ASSERT_EQ(r->m_GrdDataFLT.size(), 37u * 38u);
    EXPECT_EQ(r->m_GrdDataFLT, l->m_GrdDataFLT);
    // More than 703 of the cells must be missing; otherwise the two vectors could agree without
    // the missing value having been tested at all.
    EXPECT_GT(std::count(r->m_GrdDataFLT.begin(), r->m_GrdDataFLT.end(), -9999.0f), 37 * 38 / 2);
}
