// The dispatcher, housekeeping actions and access-window actions, through ProcessPacket.
#include <mutex>
#include <stdexcept>
#include <sstream>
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

// Sends packets through the service and checks three things: the answer, the shared state behind
// it and the text that was logged. Cache and window are process-wide, so a test reads them through
// a fresh CGSvrGridCache or the free window functions after each Send. Most tests set a window
// first, because grid and block loads are refused without one. Lock behaviour is seen only through
// trace lines containing "critical", gathered by TraceCapture, while ThrowingPing makes the
// writing of a response fail on demand.
class DispatcherTest : public svc_test::ServiceTest {};

// Collects the developer trace while alive.
class TraceCapture {
public:
    // The sink holds this object's address, so the object must live as long as the sink is
    // installed. set_trace_sink hands back the sink it replaces, which the destructor needs.
    TraceCapture() {
        m_Old = platform::set_trace_sink([this](const std::string& s) {
            std::lock_guard<std::mutex> g(m_Mutex);
            m_Lines.push_back(s);
        });
    }
    // Puts the earlier sink back before the members go. Captures that overlap must therefore end
    // in the reverse order of their creation, or a dead object's sink would be installed again.
    ~TraceCapture() { platform::set_trace_sink(m_Old); }
    // Returns a copy taken under the mutex, so callers can loop over it without holding the lock
    // while more lines arrive.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(m_Mutex);
        return m_Lines;
    }

private:
    platform::TraceSink m_Old;
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
};

// A ping whose summary fails the first `throws` times it is written.
class ThrowingPing : public CGSvrPk_PingServer {
public:
    explicit ThrowingPing(int throws) : CGSvrPk_PingServer(atRequest), m_Throws(throws) {}
    // The count drops before the throw, so each failure uses up one call: with 1 the second call
    // succeeds, with 2 the third does.
    void BriefLog(const std::string& prefix, std::ostream* out) const override {
        if (m_Throws > 0) {
            --m_Throws;
            throw std::runtime_error("summary failed");
        }
        CGSvrPk_PingServer::BriefLog(prefix, out);
    }

private:
    // Mutable because BriefLog is const in the base class and still has to count down.
    mutable int m_Throws;
};

}  // namespace

TEST_F(DispatcherTest, NullRequestGetsErrorReportWithoutLogOrLock) {
    TraceCapture trace;
    PacketPtr r = Send(PacketPtr());
    ASSERT_TRUE(r);
    // There is no request object to turn into the answer here, so the service has to supply a
    // packet of its own.
    EXPECT_EQ(r->GetActionID(), ErrorReport);
    EXPECT_EQ(r->GetActionType(), atResponse);
    EXPECT_EQ(r->GetErrorCode(), ErrPackNull);
    EXPECT_EQ(r->GetSignature(), "grd_svr_v1.4");
    EXPECT_EQ(LogText(), "");
    // The lock traces both entering and leaving with the word "critical", so its absence shows
    // that the lock was not taken.
    for (const std::string& l : trace.Lines()) EXPECT_EQ(l.find("critical"), std::string::npos) << l;
}

TEST_F(DispatcherTest, ActionWithoutHandlerIsAnsweredInPlace) {
    // 0, 1, 18 and 99 lie outside the range 2 to 17 from which the handler test further down takes
    // its ids.
    for (int id : {int(ErrorReport), 0, 1, 18, 99}) {
        auto req = boost::make_shared<CGSvrPacket>(atRequest, id);
        PacketPtr r = Send(req);
        // The same object comes back: the request is turned into the response, so a caller's own
        // pointer sees the new type and error code.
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
    // regex_match must cover the whole log, so one extra or missing line fails the test. The
    // response line ends in two newlines because a blank line closes each exchange.
    const std::string expected = stamp + "PingServer        \\| atRequest  \\| rhost\n" + stamp +
                                 "PingServer        \\| atResponse \\| rhost \\| " + ErrorCodeText(ErrNone) + "\n\n";
    // The expected text is built with ErrorCodeText itself and would follow any change in it, so
    // its width is pinned separately.
    ASSERT_EQ(ErrorCodeText(ErrNone).size(), 28u);
    EXPECT_TRUE(std::regex_match(LogText(), std::regex(expected))) << LogText();
    std::vector<std::string> lock_lines;
    for (const std::string& l : trace.Lines())
        if (l.find("critical") != std::string::npos) lock_lines.push_back(l);
    // Comparing the whole list also proves that the lock is taken exactly once for one packet.
    EXPECT_EQ(lock_lines, (std::vector<std::string>{"Entering critical: A", "Leaving critical: A"}));
}

TEST_F(DispatcherTest, WrongActionTypeOrClassIsMalformed) {
    auto describe = boost::make_shared<CGSvrPk_GridDescribe>(atResponse, GridDescribe);
    describe->m_GrdName = "wind";
    // An old value in the message shows that the refusal replaces the text instead of adding to
    // it.
    m_Message = "previous";
    EXPECT_EQ(Send(describe)->GetErrorCode(), ErrPackMalformed);
    EXPECT_EQ(m_Message, "Malformed packet, expecting ActionType = atResponse [1] got [2]\n");
    // A describe that ran would have filled in the row count of wind; -1 shows that the refusal
    // came before any work.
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
    // The constructor sets a signature that passes, as the first ping shows, so an outdated client
    // has to be imitated by overwriting the field.
    old_ping->m_Signature = "grd_svr_v1.3";
    EXPECT_EQ(Send(old_ping)->GetErrorCode(), ErrPackVersion);

    auto retire = boost::make_shared<CGSvrPk_GridServerRetire>(atRequest);
    EXPECT_EQ(Send(retire)->GetErrorCode(), ErrGridServerRetireBadIOMode);
    auto old_retire = boost::make_shared<CGSvrPk_GridServerRetire>(atRequest);
    old_retire->m_Signature = "x";
    // This packet has two faults, a bad signature and a service that may not retire. The version
    // error wins, so the version is checked before the mode.
    EXPECT_EQ(Send(old_retire)->GetErrorCode(), ErrPackVersion);
    RestartService(1);  // a service inside a remote grid server may retire
    EXPECT_EQ(Send(boost::make_shared<CGSvrPk_GridServerRetire>(atRequest))->GetErrorCode(), ErrNone);
}

TEST_F(DispatcherTest, ClearGridCacheEmptiesEvenWithWrongVersion) {
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    ASSERT_EQ(Send(GridLoad("wind"))->GetErrorCode(), ErrNone);
    // Guards the test itself: with an empty cache the check after the clear would prove nothing.
    ASSERT_GT(CGSvrGridCache().Size(), 0u);
    auto clear = boost::make_shared<CGSvrPk_ClearGridCache>(atRequest);
    clear->m_Signature = "grd_svr_v0";
    // The error code and the effect are independent here: a caller must not read ErrPackVersion as
    // a sign that the cache was left alone.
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
    // -1 is the value of a count that nobody has filled in, so a refused get cannot be mistaken
    // for a window.
    EXPECT_EQ(As<CGSvrPk_AccWndGet>(before).m_GrdCountY, -1);

    PacketPtr set = Send(AccWndSet("wind"));
    ASSERT_EQ(set->GetErrorCode(), ErrNone);
    auto& s = As<CGSvrPk_AccWndSet>(set);
    // The request named the grid without its root; the response carries the full path.
    EXPECT_EQ(s.m_GrdName, Path("wind"));
    EXPECT_EQ(s.m_GrdCountY, 366);
    EXPECT_EQ(s.m_GrdCountX, 556);
    EXPECT_FALSE(s.m_BlockOnly);
    EXPECT_GT(s.m_CellSize, 0);

    PacketPtr got = Send(AccWndGet());
    ASSERT_EQ(got->GetErrorCode(), ErrNone);
    auto& g = As<CGSvrPk_AccWndGet>(got);
    // A get reports geometry and mode but leaves the name empty, so it cannot tell which grid the
    // window came from.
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
    // Kept for the comparison below: a failed set drops the entries but leaves the capacity as it
    // was.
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
    // Cached cells are cut to the window. Those of wind, 366 by 556, would not fit the new 37 by
    // 38, so a new window has to drop them.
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
    // Unlike the set above, a make against an existing window reports no error. The only sign that
    // its 5 by 5 request was not taken is the geometry in the response, still 366 rows.
    EXPECT_EQ(make->GetErrorCode(), ErrNone);
    EXPECT_EQ(As<CGSvrPk_AccWndMake>(make).m_GrdCountY, 366);
}

TEST_F(DispatcherTest, AccWndMakeAndFailedMakeLeavesNoWindow) {
    // The arguments run cell size, lower-left Y, lower-left X, rows, columns. Y comes before X, as
    // the checks on m_CoordXLL and m_CoordYLL confirm.
    PacketPtr made = Send(AccWndMake(10.0, 100.0, 200.0, 5, 8));
    ASSERT_EQ(made->GetErrorCode(), ErrNone);
    auto& m = As<CGSvrPk_AccWndMake>(made);
    EXPECT_EQ(m.m_GrdCountY, 5);
    EXPECT_EQ(m.m_GrdCountX, 8);
    EXPECT_EQ(m.m_CoordXLL, 200.0);
    EXPECT_EQ(m.m_CoordYLL, 100.0);
    EXPECT_EQ(m.m_CellSize, 10.0);
    // Right edge: 200 + 8 columns * 10 = 280. The top edge on the next line is 100 + 5 rows * 10 =
    // 150.
    EXPECT_EQ(CurrentAccessWindow().m_Box[2], 280.0);
    EXPECT_EQ(CurrentAccessWindow().m_Box[3], 150.0);

    PacketPtr empty = Send(AccWndMake(10.0, 100.0, 200.0, 0, 8));
    EXPECT_EQ(empty->GetErrorCode(), ErrGridNoAccessWindow);
    // A failed make differs from a failed set: the earlier window is gone, and block and grid
    // loads are refused until a new one is made.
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
    // The mode is kept with the window, so a later get reports it as well.
    EXPECT_TRUE(As<CGSvrPk_AccWndGet>(Send(AccWndGet())).m_BlockOnly);
    EXPECT_NE(LogText().find("Strategy [available_ram: 6, grid_size: 1, usable_ram: 6, available_cap: 6, "
                             "required_cap: 7]\n"),
              std::string::npos);

    svc_test::SetFreeMemoryMB(7);
    set = Send(AccWndSet("wind"));
    EXPECT_FALSE(As<CGSvrPk_AccWndSet>(set).m_BlockOnly);
    // In the solid cases of these tests the capacity is four below the number of grids that fit: 7
    // - 4 = 3 here, 8 gives 4 and 15 gives 11.
    EXPECT_EQ(CGSvrGridCache().Capacity(), 3u);
}

TEST_F(DispatcherTest, EveryHandlerRefusesTheWrongClassAndDoesNothingElse) {
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    ASSERT_EQ(Send(GridLoad("wind"))->GetErrorCode(), ErrNone);
    // Taken after a real load, so an eviction, an insertion or a clear by one of the packets below
    // would change the list.
    const std::vector<std::string> keys = CGSvrGridCache().Keys();
    const std::string log_before = LogText();
    // A bare packet carries no fields of the handler's class: every handler must narrow
    // first, answer ErrPackMalformed, and touch neither the cache, the window nor the
    // disk. A class mismatch leaves no explanation: the typed check clears the text.
    for (int id : {2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17}) {
        auto bare = boost::make_shared<CGSvrPacket>(atRequest, id);
        m_Message = "stale";
        PacketPtr r = Send(bare);
        EXPECT_EQ(r, bare);
        EXPECT_EQ(r->GetErrorCode(), ErrPackMalformed) << ActionIDText(id);
        EXPECT_EQ(r->GetActionType(), atResponse);
        EXPECT_EQ(m_Message, "") << ActionIDText(id);
    }
    EXPECT_EQ(CGSvrGridCache().Keys(), keys);
    EXPECT_TRUE(HasValidAccessWindow());
    EXPECT_EQ(CurrentAccessWindow().m_Rows, 366);
    // One request and one response line (with an empty summary) per packet.
    const std::string added = LogText().substr(log_before.size());
    // Moving pos one past each match is what lets the search advance; without it the same response
    // would be found forever.
    std::size_t responses = 0, pos = 0;
    while ((pos = added.find(" | atResponse | ", pos)) != std::string::npos) ++responses, ++pos;
    // One for each of the fifteen ids in the loop; 8 is left out of that list.
    EXPECT_EQ(responses, 15u);
}

// The whole log of a window set and a first whole-grid load, line by line: stamped
// lines in their order, and the response summaries indented by 23 blanks and "<- ".
TEST_F(DispatcherTest, LogTranscriptOfWindowAndLoad) {
    svc_test::SetFreeMemoryMB(8);  // ndvi needs 1 MB a grid: capacity 4
    PacketPtr set = AccWndSet("ndvi");
    set->SetHostName("hostR");
    ASSERT_EQ(Send(set)->GetErrorCode(), ErrNone);
    PacketPtr load = GridLoad("ndvi");
    load->SetHostName("hostR");
    ASSERT_EQ(Send(load)->GetErrorCode(), ErrNone);

    const std::regex stamped(R"(^\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2} \| (.*)$)");
    const std::string indent = std::string(23, ' ') + "<- ";
    // texts and summaries grow together, so summaries[i] holds the indented lines that follow
    // texts[i].
    std::vector<std::string> texts;                 // stamped lines, stamp removed
    std::vector<std::vector<std::string>> summaries;  // continuation lines after each stamped line
    std::istringstream in(LogText());
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, stamped)) {
            // Group 1 is the month name; the text after the stamp is group 2.
            texts.push_back(m[2]);
            summaries.emplace_back();
        } else if (line.empty()) {
            // Blank lines are skipped, but one before the first stamped line would mean the log
            // starts wrongly.
            ASSERT_FALSE(summaries.empty());
        } else {
            ASSERT_EQ(line.compare(0, indent.size(), indent), 0) << "unexpected line: [" << line << "]";
            ASSERT_FALSE(summaries.empty());
            summaries.back().push_back(line.substr(indent.size()));
        }
    }
    const std::string ok = ErrorCodeText(ErrNone);
    auto head = [](int id, int type) { return ActionIDText(id) + " | " + ActionTypeText(type) + " | hostR"; };
    // Has to be an ASSERT: the checks below index up to texts[8] and summaries[8] and would run
    // past the end of a shorter log.
    ASSERT_EQ(texts.size(), 9u) << LogText();
    EXPECT_EQ(texts[0], head(grd_svr::AccWndSet, atRequest));
    EXPECT_EQ(texts[1], "Strategy [available_ram: 8, grid_size: 1, usable_ram: 8, available_cap: 8, required_cap: 7]");
    EXPECT_EQ(texts[2], head(grd_svr::AccWndSet, atResponse) + " | " + ok);
    EXPECT_EQ(texts[3], head(grd_svr::GridLoad, atRequest));
    // The window set filled all four slots with fillers, so the first real load must evict one,
    // and does so before the layer is opened.
    EXPECT_EQ(texts[4], "Cache [size: 4, max: 4, RAM: 8MB] pre-dumping layer: f_i_l_l_e_r__g_r_i_d_0 [hits: 0]");
    EXPECT_EQ(texts[5], "Cache [size: 3, max: 4, RAM: 8MB] post-dumping layer: f_i_l_l_e_r__g_r_i_d_0 [hits: 0]");
    EXPECT_TRUE(std::regex_match(texts[6], std::regex("Successfully opened layer: " + Path("ndvi") + " with handle \\d+")))
        << texts[6];
    // The size is still 3 because the line is written before the grid enters the cache.
    EXPECT_EQ(texts[7], "Cache [size: 3, max: 4, RAM: 8MB] adding layer: ndvi [hollow: false]");
    EXPECT_EQ(texts[8], head(grd_svr::GridLoad, atResponse) + " | " + ok);
    // The summaries describe the response as it leaves: rooted name and, for the
    // load, the cells it carries.
    ASSERT_FALSE(summaries[2].empty());
    EXPECT_EQ(summaries[2][0], "GRD[" + Path("ndvi") + "]");
    ASSERT_EQ(summaries[8].size(), 4u);
    EXPECT_EQ(summaries[8][0], "GRD[" + Path("ndvi") + "]");
    EXPECT_EQ(summaries[8][1], "GRD_DIMS[ R37 x C38 ]");
    // ndvi holds float cells: 37 * 38 = 1406 values, and the integer array stays empty.
    EXPECT_EQ(summaries[8][3], "GRD_DATA[ INT: 0 , FLT: 1406 ]");
    // The two responses, 2 and 8, are the only entries that may carry a summary; request, strategy
    // and cache lines stand alone.
    for (std::size_t i : {0u, 1u, 3u, 4u, 5u, 6u, 7u}) EXPECT_TRUE(summaries[i].empty()) << texts[i];
}

TEST_F(DispatcherTest, AThrowingHandlerIsAnsweredErrUnknownAndReleasesTheLock) {
    // With 1, the handler's own completion fails and the one after it succeeds. With 2, both fail,
    // and the caller must still get an answer.
    for (int throws : {1, 2}) {
        TraceCapture trace;
        // The log keeps growing across both rounds, so each round looks only at the text after
        // this mark.
        const std::size_t before = LogText().size();
        auto ping = boost::make_shared<ThrowingPing>(throws);
        PacketPtr r;
        ASSERT_NO_THROW(r = Send(ping));
        ASSERT_EQ(r, ping);
        EXPECT_EQ(r->GetErrorCode(), ErrUnknown) << throws;
        EXPECT_EQ(r->GetActionType(), atResponse);
        // Completed once more, outside the lock: its response line is written even when
        // that completion's summary fails as well.
        const std::string added = LogText().substr(before);
        EXPECT_NE(added.find(" | atResponse | "), std::string::npos) << added;
        EXPECT_NE(added.find(" | " + ErrorCodeText(ErrUnknown) + "\n"), std::string::npos) << added;
        std::vector<std::string> lock_lines;
        for (const std::string& l : trace.Lines())
            if (l.find("critical") != std::string::npos) lock_lines.push_back(l);
        // The leaving line must appear even though an exception passed through the locked section.
        EXPECT_EQ(lock_lines, (std::vector<std::string>{"Entering critical: A", "Leaving critical: A"}));
    }
    EXPECT_EQ(Send(boost::make_shared<CGSvrPk_PingServer>(atRequest))->GetErrorCode(), ErrNone);
}

// The order of log writes and lock trace lines: entry line before the lock, the
// handler's completion inside it, the ErrUnknown completion after it.
TEST_F(DispatcherTest, LockSpansTheHandlerAndItsResponseLines) {
    // Log writes and lock traces go into one list, since two separate lists would lose their order
    // relative to each other.
    struct Events {
        std::mutex mutex;
        std::vector<std::string> lines;
        void Add(const std::string& s) {
            std::lock_guard<std::mutex> g(mutex);
            lines.push_back(s);
        }
    } events;
    class RecordingLog : public IGSvrLog {
    public:
        explicit RecordingLog(Events& e) : m_Events(e) {}
        // Only Write records anything. The blank line after a response arrives as a write of empty
        // text and shows up as "log: ".
        void Write(std::string text, bool, bool) override { m_Events.Add("log: " + text); }
        void WriteToConsole(std::string, bool, bool) override {}
        void WriteToFile(std::string, bool, bool) override {}
        void Flush() override {}

    private:
        Events& m_Events;
    } log(events);
    // Declared after events and log, so it is destroyed before the log it points to.
    CGSvrIO service(m_Root, 2, &log);
    platform::TraceSink old = platform::set_trace_sink([&events](const std::string& s) {
        // Other trace lines are dropped, or they would land between the expected entries.
        if (s.find("critical") != std::string::npos) events.Add(s);
    });
    std::string message;
    auto ping = boost::make_shared<CGSvrPk_PingServer>(atRequest);
    ping->SetHostName("h");
    service.ProcessPacket(ping, message);
    auto throwing = boost::make_shared<ThrowingPing>(1);
    throwing->SetHostName("h");
    EXPECT_EQ(service.ProcessPacket(throwing, message)->GetErrorCode(), ErrUnknown);
    // Must happen before events goes out of scope, because the sink refers to it.
    platform::set_trace_sink(old);
    auto line = [](int type, const std::string& tail) {
        return "log: " + ActionIDText(grd_svr::PingServer) + " | " + ActionTypeText(type) + " | h" + tail;
    };
    const std::string ok = " | " + ErrorCodeText(ErrNone), unknown = " | " + ErrorCodeText(ErrUnknown);
    // The second ping logs two responses to one request. The first still says ErrNone, because its
    // line is written before the summary throws; that is also why no blank line follows it. The
    // ErrUnknown completion then comes after the lock has been released, this time with its blank
    // line.
    const std::vector<std::string> expected = {
        line(atRequest, ""), "Entering critical: A", line(atResponse, ok), "log: ", "Leaving critical: A",
        line(atRequest, ""), "Entering critical: A", line(atResponse, ok), "Leaving critical: A",
        line(atResponse, unknown), "log: ",
    };
    EXPECT_EQ(events.lines, expected);
}

TEST_F(DispatcherTest, ServiceObjectsTraceTheirLifetimes) {
    auto traced = [](const std::vector<std::string>& lines, const std::string& what) {
        std::vector<std::string> out;
        // Leaving off the first letter matches the words in either case.
        for (const std::string& l : lines)
            if (l.find("onstructing") != std::string::npos || l.find("estructing") != std::string::npos)
                if (l.find(what) != std::string::npos) out.push_back(l);
        return out;
    };
    {
        // The service lives in its own inner block, so its destructor has already been traced when
        // the lines are read.
        TraceCapture trace;
        { CGSvrIO service(m_Root, 2, nullptr); }
        EXPECT_EQ(traced(trace.Lines(), "CGSvrIO"),
                  (std::vector<std::string>{"Constructing CGSvrIO", "Destructing CGSvrIO"}));
    }
    RestartService();
    svc_test::SetFreeMemoryMB(6);  // hollow: no fillers, one hollow grid per name
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    // Starts after the window is set, so only the grid made by the block load is seen.
    TraceCapture trace;
    ASSERT_EQ(Send(BlockLoad("wind", 1, 0, 0, 1, 1))->GetErrorCode(), ErrNone);
    // Clearing the cache destroys the hollow grid while the capture is alive. The base is built
    // first and destroyed last, which gives the nested order below.
    Send(boost::make_shared<CGSvrPk_ClearGridCache>(atRequest));
    EXPECT_EQ(traced(trace.Lines(), "CGSvrMemGrid"),
              (std::vector<std::string>{"Constructing CGSvrMemGrid", "Constructing CGSvrMemGrid_Hollow",
                                        "Destructing CGSvrMemGrid_Hollow", "Destructing CGSvrMemGrid"}));
}
