// The dispatcher, housekeeping actions and access-window actions, through ProcessPacket.
#include <mutex>
#include <regex>
#include <vector>

#include <boost/make_shared.hpp>

#include "grd_svr/service/AccessWindow.h"
#include "grd_svr/service/GSvrGridCache.h"
#include "platform/platform.h"
#include "service_fixture.h"

using namespace grd_svr;
using svc_test::PacketPtr;

namespace {

class DispatcherTest : public svc_test::ServiceTest {};

// Collects the developer trace while alive.
class TraceCapture {
public:
    TraceCapture() {
        m_Old = platform::set_trace_sink([this](const std::string& s) {
            std::lock_guard<std::mutex> g(m_Mutex);
            m_Lines.push_back(s);
        });
    }
    ~TraceCapture() { platform::set_trace_sink(m_Old); }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(m_Mutex);
        return m_Lines;
    }

private:
    platform::TraceSink m_Old;
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
};

}  // namespace

TEST_F(DispatcherTest, NullRequestGetsErrorReportWithoutLogOrLock) {
    TraceCapture trace;
    PacketPtr r = Send(PacketPtr());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetActionID(), ErrorReport);
    EXPECT_EQ(r->GetActionType(), atResponse);
    EXPECT_EQ(r->GetErrorCode(), ErrPackNull);
    EXPECT_EQ(r->GetSignature(), "grd_svr_v1.4");
    EXPECT_EQ(LogText(), "");
    for (const std::string& l : trace.Lines()) EXPECT_EQ(l.find("critical"), std::string::npos) << l;
}

TEST_F(DispatcherTest, ActionWithoutHandlerIsAnsweredInPlace) {
    for (int id : {int(ErrorReport), 0, 1, 18, 99}) {
        auto req = boost::make_shared<CGSvrPacket>(atRequest, id);
        PacketPtr r = Send(req);
        EXPECT_EQ(r, req);
        EXPECT_EQ(r->GetErrorCode(), ErrPackFunction) << id;
        EXPECT_EQ(r->GetActionType(), atResponse);
    }
}

TEST_F(DispatcherTest, RequestAndResponseLinesWithLockAroundHandler) {
    TraceCapture trace;
    auto ping = boost::make_shared<CGSvrPk_PingServer>(atRequest);
    ping->SetHostName("rhost");
    Send(ping);
    const std::string stamp = R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2} \| )";
    const std::string expected = stamp + "PingServer        \\| atRequest  \\| rhost\n" + stamp +
                                 "PingServer        \\| atResponse \\| rhost \\| " + ErrorCodeText(ErrNone) + "\n\n";
    ASSERT_EQ(ErrorCodeText(ErrNone).size(), 28u);
    EXPECT_TRUE(std::regex_match(LogText(), std::regex(expected))) << LogText();
    std::vector<std::string> lock_lines;
    for (const std::string& l : trace.Lines())
        if (l.find("critical") != std::string::npos) lock_lines.push_back(l);
    EXPECT_EQ(lock_lines, (std::vector<std::string>{"Entering critical: A", "Leaving critical: A"}));
}

TEST_F(DispatcherTest, WrongActionTypeOrClassIsMalformed) {
    auto describe = boost::make_shared<CGSvrPk_GridDescribe>(atResponse, GridDescribe);
    describe->m_GrdName = "wind";
    m_Message = "previous";
    EXPECT_EQ(Send(describe)->GetErrorCode(), ErrPackMalformed);
    EXPECT_EQ(m_Message, "Malformed packet, expecting ActionType = atResponse [1] got [2]\n");
    EXPECT_EQ(describe->m_GrdCountY, -1);  // untouched

    // Right type, wrong class: a bare packet carrying a grid action id.
    for (int id : {int(grd_svr::GridLoad), int(grd_svr::GridWrite), int(grd_svr::BlockLoad), int(grd_svr::AccWndSet),
                   int(grd_svr::GridList), int(grd_svr::PingServer)}) {
        auto bare = boost::make_shared<CGSvrPacket>(atRequest, id);
        EXPECT_EQ(Send(bare)->GetErrorCode(), ErrPackMalformed) << id;
    }
}

TEST_F(DispatcherTest, VersionChecks) {
    auto ping = boost::make_shared<CGSvrPk_PingServer>(atRequest);
    EXPECT_EQ(Send(ping)->GetErrorCode(), ErrNone);
    auto old_ping = boost::make_shared<CGSvrPk_PingServer>(atRequest);
    old_ping->m_Signature = "grd_svr_v1.3";
    EXPECT_EQ(Send(old_ping)->GetErrorCode(), ErrPackVersion);

    auto retire = boost::make_shared<CGSvrPk_GridServerRetire>(atRequest);
    EXPECT_EQ(Send(retire)->GetErrorCode(), ErrGridServerRetireBadIOMode);
    auto old_retire = boost::make_shared<CGSvrPk_GridServerRetire>(atRequest);
    old_retire->m_Signature = "x";
    EXPECT_EQ(Send(old_retire)->GetErrorCode(), ErrPackVersion);
    RestartService(1);  // a service inside a remote grid server may retire
    EXPECT_EQ(Send(boost::make_shared<CGSvrPk_GridServerRetire>(atRequest))->GetErrorCode(), ErrNone);
}

TEST_F(DispatcherTest, ClearGridCacheEmptiesEvenWithWrongVersion) {
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    ASSERT_EQ(Send(GridLoad("wind"))->GetErrorCode(), ErrNone);
    ASSERT_GT(CGSvrGridCache().Size(), 0u);
    auto clear = boost::make_shared<CGSvrPk_ClearGridCache>(atRequest);
    clear->m_Signature = "grd_svr_v0";
    EXPECT_EQ(Send(clear)->GetErrorCode(), ErrPackVersion);
    EXPECT_EQ(CGSvrGridCache().Size(), 0u);
    EXPECT_EQ(Send(boost::make_shared<CGSvrPk_ClearGridCache>(atRequest))->GetErrorCode(), ErrNone);
}

TEST_F(DispatcherTest, RetireInProcessChangesNothing) {
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    const std::size_t size = CGSvrGridCache().Size();
    EXPECT_EQ(Send(boost::make_shared<CGSvrPk_GridServerRetire>(atRequest))->GetErrorCode(),
              ErrGridServerRetireBadIOMode);
    EXPECT_EQ(CGSvrGridCache().Size(), size);
    EXPECT_TRUE(HasValidAccessWindow());
}

// ---- access window ---------------------------------------------------------------

TEST_F(DispatcherTest, AccWndGetBeforeAndAfterSet) {
    PacketPtr before = Send(AccWndGet());
    EXPECT_EQ(before->GetErrorCode(), ErrGridNoAccessWindow);
    EXPECT_EQ(As<CGSvrPk_AccWndGet>(before).m_GrdCountY, -1);

    PacketPtr set = Send(AccWndSet("wind"));
    ASSERT_EQ(set->GetErrorCode(), ErrNone);
    auto& s = As<CGSvrPk_AccWndSet>(set);
    EXPECT_EQ(s.m_GrdName, Path("wind"));
    EXPECT_EQ(s.m_GrdCountY, 366);
    EXPECT_EQ(s.m_GrdCountX, 556);
    EXPECT_FALSE(s.m_BlockOnly);
    EXPECT_GT(s.m_CellSize, 0);

    PacketPtr got = Send(AccWndGet());
    ASSERT_EQ(got->GetErrorCode(), ErrNone);
    auto& g = As<CGSvrPk_AccWndGet>(got);
    EXPECT_EQ(g.m_GrdName, "");
    EXPECT_EQ(g.m_GrdCountY, s.m_GrdCountY);
    EXPECT_EQ(g.m_GrdCountX, s.m_GrdCountX);
    EXPECT_EQ(g.m_CoordXLL, s.m_CoordXLL);
    EXPECT_EQ(g.m_CoordYLL, s.m_CoordYLL);
    EXPECT_EQ(g.m_CellSize, s.m_CellSize);
    EXPECT_EQ(g.m_BlockOnly, s.m_BlockOnly);
}

TEST_F(DispatcherTest, AccWndSetOnMissingGridKeepsEarlierWindowButEmptiesCache) {
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    ASSERT_EQ(Send(GridLoad("wind"))->GetErrorCode(), ErrNone);
    const std::uint32_t capacity = CGSvrGridCache().Capacity();

    PacketPtr r = Send(AccWndSet("nothing_here"));
    EXPECT_EQ(r->GetErrorCode(), ErrGridNoAccessWindow);
    EXPECT_EQ(CGSvrGridCache().Size(), 0u);
    EXPECT_NE(LogText().find(" | Access window setup error: cannot find grid " + Path("nothing_here") + "\n"),
              std::string::npos);
    PacketPtr got = Send(AccWndGet());
    ASSERT_EQ(got->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_AccWndGet>(got).m_GrdCountY, 366);
    EXPECT_EQ(CGSvrGridCache().Capacity(), capacity);
    // Requests go on against the earlier window with the emptied cache.
    PacketPtr load = Send(GridLoad("wind"));
    EXPECT_EQ(load->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_GridOp>(load).m_GrdDataINT.size(), 366u * 556u);
}

TEST_F(DispatcherTest, EverySetReplacesTheWindowInProcess) {
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    ASSERT_EQ(Send(GridLoad("wind"))->GetErrorCode(), ErrNone);
    PacketPtr again = Send(AccWndSet("ndvi"));
    EXPECT_EQ(again->GetErrorCode(), ErrNone);  // never ErrGridAccessWindowExists
    EXPECT_EQ(As<CGSvrPk_AccWndSet>(again).m_GrdCountY, 37);
    EXPECT_EQ(As<CGSvrPk_AccWndSet>(again).m_GrdCountX, 38);
    EXPECT_EQ(CGSvrGridCache().Peek("wind"), nullptr);
}

TEST_F(DispatcherTest, AccWndSetWithRemoteModeKeepsWindowAndFields) {
    RestartService(1);
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    PacketPtr second = Send(AccWndSet("ndvi"));
    EXPECT_EQ(second->GetErrorCode(), ErrGridAccessWindowExists);
    // The response keeps its fields, which describe the window in place.
    EXPECT_EQ(As<CGSvrPk_AccWndSet>(second).m_GrdCountY, 366);
    PacketPtr make = Send(AccWndMake(1.0, 0, 0, 5, 5));
    EXPECT_EQ(make->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_AccWndMake>(make).m_GrdCountY, 366);
}

TEST_F(DispatcherTest, AccWndMakeAndFailedMakeLeavesNoWindow) {
    PacketPtr made = Send(AccWndMake(10.0, 100.0, 200.0, 5, 8));
    ASSERT_EQ(made->GetErrorCode(), ErrNone);
    auto& m = As<CGSvrPk_AccWndMake>(made);
    EXPECT_EQ(m.m_GrdCountY, 5);
    EXPECT_EQ(m.m_GrdCountX, 8);
    EXPECT_EQ(m.m_CoordXLL, 200.0);
    EXPECT_EQ(m.m_CoordYLL, 100.0);
    EXPECT_EQ(m.m_CellSize, 10.0);
    EXPECT_EQ(CurrentAccessWindow().m_Box[2], 280.0);
    EXPECT_EQ(CurrentAccessWindow().m_Box[3], 150.0);

    PacketPtr empty = Send(AccWndMake(10.0, 100.0, 200.0, 0, 8));
    EXPECT_EQ(empty->GetErrorCode(), ErrGridNoAccessWindow);
    EXPECT_FALSE(HasValidAccessWindow());
    EXPECT_EQ(Send(AccWndGet())->GetErrorCode(), ErrGridNoAccessWindow);
    EXPECT_EQ(Send(BlockLoad("wind", 1, 0, 0, 2, 2))->GetErrorCode(), ErrGridNoAccessWindow);
    EXPECT_EQ(Send(GridLoad("wind"))->GetErrorCode(), ErrGridNoAccessWindow);
}

TEST_F(DispatcherTest, BlockOnlyWhenSevenGridsDoNotFit) {
    // wind needs 1 MB per grid: 6 MB free holds 6 grids, below the 7 required.
    svc_test::SetFreeMemoryMB(6);
    PacketPtr set = Send(AccWndSet("wind"));
    ASSERT_EQ(set->GetErrorCode(), ErrNone);
    EXPECT_TRUE(As<CGSvrPk_AccWndSet>(set).m_BlockOnly);
    EXPECT_TRUE(As<CGSvrPk_AccWndGet>(Send(AccWndGet())).m_BlockOnly);
    EXPECT_NE(LogText().find("Strategy [available_ram: 6, grid_size: 1, usable_ram: 6, available_cap: 6, "
                             "required_cap: 7]\n"),
              std::string::npos);

    svc_test::SetFreeMemoryMB(7);
    set = Send(AccWndSet("wind"));
    EXPECT_FALSE(As<CGSvrPk_AccWndSet>(set).m_BlockOnly);
    EXPECT_EQ(CGSvrGridCache().Capacity(), 3u);
}
