// The grid operations against a scripted service: the requests they build, how
// they treat odd answers, their argument codes, and the router's codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/service/GSvrIO.h"
#include "host/call_log.h"
#include "host/grid_common.h"
#include "host/grid_ops.h"
#include "host/session.h"

using namespace grd_svr;
using Packet = boost::shared_ptr<CGSvrPacket>;

namespace {

// Answers in place like the in-process service, after `edit` has changed the
// packet; or hands back `replacement` instead.
class ScriptedService : public IGSvrIO {
public:
    // The request is kept in last and the same object is edited and returned, so a test that looks
    // at last afterwards sees the request with the edits applied. A replacement takes precedence:
    // the request then stays unedited and is not marked as a response.
    Packet ProcessPacket(Packet request, std::string&) override {
        ++calls;
        last = request;
        if (replacement) return replacement;
        request->SetActionType(atResponse);
        if (edit) edit(*request);
        return request;
    }
    // Counts the requests that got as far as the service; tests use it to show that a bad argument
    // was refused earlier.
    int calls = 0;
    Packet last;
    Packet replacement;
    std::function<void(CGSvrPacket&)> edit;
};

// Stands in for the remote side in io mode 1. An empty answer plays a server that does not reply,
// and throws plays a connection that fails.
class ScriptedClient : public IGSvrClient {
public:
    Packet Exchange(Packet request) override {
        last = request;
        if (throws) throw std::runtime_error("no route");
        return answer;
    }
    Packet last;
    Packet answer;
    bool throws = false;
};

// Installs a fresh scripted service in the global session at io mode 2, so the grid operations run
// their real code up to the point where the request is handed over.
class HostOps : public ::testing::Test {
protected:
    void SetUp() override {
        service = boost::make_shared<ScriptedService>();
        lorv::Session& s = lorv::session();
        s.io_mode = 2;
        s.service = service;
    }
    // The session is global, so it is emptied after each test; otherwise the next test would start
    // with this script still in place.
    void TearDown() override { lorv::session_teardown(); }

    template <class P>
    P* last() {
        // Gives null when the last packet is of another class. The packet belongs to
        // service->last, so the pointer must not be used after the next operation replaces it.
        return dynamic_cast<P*>(service->last.get());
    }
    template <class P>
    void on(std::function<void(P&)> f) {
        // The cast to a reference throws std::bad_cast if the operation sent a packet of another
        // class than the test expects.
        service->edit = [f](CGSvrPacket& p) { f(dynamic_cast<P&>(p)); };
    }

    // Shared with the session, so a test can change the script between calls without installing
    // the service again.
    boost::shared_ptr<ScriptedService> service;
};

// The operations take a writable char pointer, which a const c_str() does not give. The pointer
// holds only as long as the string is not resized.
char* S(std::string& s) { return &s[0]; }

}  // namespace

TEST(HostConversions, TruncationTowardZeroAndOutOfRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The range test applies to the truncated value: 2147483647.9 becomes 2147483647 and fits,
    // while 2147483648.0 does not. NaN, the infinities and values out of range give the lowest
    // int, written as -2147483647 - 1 because 2147483648 is no int literal.
    const struct {
        double in;
        int out;
    } cases[] = {{2.9, 2},
                 {-2.9, -2},
                 {0.0, 0},
                 {2147483647.9, 2147483647},
                 {-2147483648.9, -2147483647 - 1},
                 {2147483648.0, -2147483647 - 1},
                 {-2147483649.0, -2147483647 - 1},
                 {1e300, -2147483647 - 1},
                 {nan, -2147483647 - 1},
                 {-std::numeric_limits<double>::infinity(), -2147483647 - 1}};
    for (const auto& c : cases) EXPECT_EQ(lorv::trunc_to_int(c.in), c.out) << c.in;
}

TEST(HostConversions, NearestFloat) {
    EXPECT_EQ(lorv::to_float(0.1), 0.1f);
    EXPECT_EQ(lorv::to_float(1.0 / 3.0), 1.0f / 3.0f);
    // Too large for a float: the result is infinity with the sign kept, not a clamp to FLT_MAX.
    EXPECT_EQ(lorv::to_float(1e300), std::numeric_limits<float>::infinity());
    EXPECT_EQ(lorv::to_float(-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(lorv::to_float(static_cast<double>(FLT_MAX)), FLT_MAX);
    // Slightly above FLT_MAX but still nearest to it. The excess is about 3.4e29, while rounding
    // up to infinity starts only about 1e31 above.
    EXPECT_EQ(lorv::to_float(static_cast<double>(FLT_MAX) * (1 + 1e-9)), FLT_MAX);
    EXPECT_TRUE(std::isnan(lorv::to_float(std::nan(""))));
}

TEST_F(HostOps, ReadgridBuildsItsRequestAndConvertsCells) {
    std::string name = "g1";
    // The answer holds floats whatever type the caller reads, so both readgrid functions have to
    // convert. The cells cover a fraction of each sign, a value no int can hold and a NaN.
    on<CGSvrPk_GridOp>([](CGSvrPk_GridOp& p) {
        p.m_GrdCellType = 2;
        p.m_GrdCountY = 2;
        p.m_GrdCountX = 3;
        p.m_GrdDataFLT = {2.9f, -2.9f, 3e9f, std::nanf(""), -7.0f, 0.5f};
    });
    std::vector<int> ints(6, 11);
    EXPECT_EQ(readgrid_int(S(name), -7, ints.data()), 1);
    // 3e9 and NaN both become the lowest int, not the caller's missing value -7; the cell that
    // really is -7 passes as an ordinary value.
    EXPECT_EQ(ints, (std::vector<int>{2, -2, -2147483647 - 1, -2147483647 - 1, -7, 0}));
    auto* req = last<CGSvrPk_GridOp>();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->GetActionID(), GridLoad);
    EXPECT_EQ(req->m_GrdName, "g1");
    EXPECT_EQ(req->m_MissingINT, -7);
    // One missing value travels in two forms, as an int and as a float, because the caller does
    // not know the grid's stored type when asking.
    EXPECT_EQ(req->m_MissingFLT, -7.0f);

    std::vector<double> dbl(6, 11);
    EXPECT_EQ(readgrid_dbl(S(name), -2.9e10, dbl.data()), 1);
    // -2.9e10 does not fit an int, so the integer form falls back to the lowest int while the
    // float form keeps the nearest float. The packet is fetched anew, since this call replaced the
    // one behind req.
    EXPECT_EQ(last<CGSvrPk_GridOp>()->m_MissingINT, -2147483647 - 1);
    EXPECT_EQ(last<CGSvrPk_GridOp>()->m_MissingFLT, -2.9e10f);
    // The float is widened as it stands, so the result is the double value of 2.9f, which differs
    // slightly from 2.9.
    EXPECT_EQ(dbl[0], static_cast<double>(2.9f));
    EXPECT_TRUE(std::isnan(dbl[3]));
    EXPECT_EQ(readgrid_dbl(S(name), -2.9, dbl.data()), 1);
    EXPECT_EQ(last<CGSvrPk_GridOp>()->m_MissingINT, -2);

    on<CGSvrPk_GridOp>([](CGSvrPk_GridOp& p) {
        p.m_GrdCellType = 1;
        p.m_GrdCountY = 1;
        p.m_GrdCountX = 2;
        p.m_GrdDataINT = {2147483647, -2147483647};
    });
    EXPECT_EQ(readgrid_dbl(S(name), std::nan(""), dbl.data()), 1);
    // A NaN missing value has no integer form and is sent as the lowest int.
    EXPECT_EQ(last<CGSvrPk_GridOp>()->m_MissingINT, -2147483647 - 1);
    EXPECT_EQ(dbl[0], 2147483647.0);
    EXPECT_EQ(dbl[1], -2147483647.0);
    EXPECT_EQ(dbl[2], static_cast<double>(3e9f));  // beyond the answer: untouched
}

TEST_F(HostOps, ReadgridRefusesShortOrOddAnswersWithoutTouchingTheBuffer) {
    std::string name = "g1";
    // Filled with a known value, so that any cell written by a refused call shows up in the
    // comparison with untouched.
    std::vector<int> buf(4, 42);
    const std::vector<int> untouched(4, 42);
    // The answer claims 2 x 2 cells but carries 3.
    on<CGSvrPk_GridOp>([](CGSvrPk_GridOp& p) {
        p.m_GrdCellType = 1;
        p.m_GrdCountY = 2;
        p.m_GrdCountX = 2;
        p.m_GrdDataINT = {1, 2, 3};
        p.m_GrdDataFLT = {1, 2, 3, 4};  // the other vector does not count
    });
    EXPECT_EQ(readgrid_int(S(name), 0, buf.data()), -660);
    EXPECT_EQ(buf, untouched);
    // The product of -1 and -1 is 1, which looks like a usable cell count, yet the answer carries
    // no cells.
    on<CGSvrPk_GridOp>([](CGSvrPk_GridOp& p) {
        p.m_GrdCellType = 2;
        p.m_GrdCountY = -1;
        p.m_GrdCountX = -1;
    });
    EXPECT_EQ(readgrid_int(S(name), 0, buf.data()), -660);
    // A service error passes through.
    on<CGSvrPk_GridOp>([](CGSvrPk_GridOp& p) { p.SetErrorCode(ErrGridCannotFind); });
    // The service's own code, -10007, reaches the caller instead of the operation's general -660.
    EXPECT_EQ(readgrid_int(S(name), 0, buf.data()), -10007);
    // An answer of another class, to another action or still marked as a
    // request answers no readgrid: -660, nothing copied.
    service->replacement = boost::make_shared<CGSvrPk_GridKill>(atResponse);
    EXPECT_EQ(readgrid_int(S(name), 0, buf.data()), -660);
    service->replacement = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridLoad);
    EXPECT_EQ(readgrid_int(S(name), 0, buf.data()), -660);
    // Right class, marked as a response and with a complete cell, but answering GridWrite: the
    // action alone has to make it unacceptable.
    auto other = boost::make_shared<CGSvrPk_GridOp>(atResponse, GridWrite);
    other->m_GrdCellType = 1;
    other->m_GrdCountY = 1;
    other->m_GrdCountX = 1;
    other->m_GrdDataINT = {5};
    service->replacement = other;
    EXPECT_EQ(readgrid_int(S(name), 0, buf.data()), -660);
    EXPECT_EQ(buf, untouched);
}

TEST_F(HostOps, WritegridSendsNearestFloatsAndReturnsTheRouterCode) {
    std::string name = "w";
    std::vector<double> cells = {0.1, 1.0 / 3.0, -2.5, 1e300, 5, 6};
    // The scripted error does not keep the test from looking at the request: the edit changes only
    // the error code, so the cells in last are those that were sent.
    on<CGSvrPk_GridOp>([](CGSvrPk_GridOp& p) { p.SetErrorCode(ErrGridBadDimensions); });
    EXPECT_EQ(writegrid_dbl(S(name), 2, 3, -9999.7, cells.data()), -10015);
    auto* req = last<CGSvrPk_GridOp>();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->GetActionID(), GridWrite);
    EXPECT_EQ(req->m_GrdCountY, 2);
    EXPECT_EQ(req->m_GrdCountX, 3);
    EXPECT_EQ(req->m_GrdCellType, 2);
    // The integer form of the missing value is truncated, -9999.7 to -9999, while the float form
    // is rounded to the nearest float.
    EXPECT_EQ(req->m_MissingINT, -9999);
    EXPECT_EQ(req->m_MissingFLT, -9999.7f);
    // Each double is sent as its nearest float, and 1e300, beyond the float range, goes out as
    // infinity.
    EXPECT_EQ(req->m_GrdDataFLT, (std::vector<float>{0.1f, 1.0f / 3.0f, -2.5f, HUGE_VALF, 5.0f, 6.0f}));
    EXPECT_TRUE(req->m_GrdDataINT.empty());

    std::vector<int> ints = {1, 2, 3, 4};
    // The earlier edit would give the last write of this test the code -10015, so it is removed
    // first.
    service->edit = nullptr;
    service->replacement = boost::make_shared<CGSvrPk_GridKill>(atResponse);  // answers no write
    EXPECT_EQ(writegrid_int(S(name), 2, 2, 0, ints.data()), -680);
    service->replacement.reset();
    EXPECT_EQ(writegrid_int(S(name), 2, 2, 0, ints.data()), 1);
}

// With the missing value NaN every NaN cell is missing: it travels as a
// stand-in missing value that no other cell holds (the lowest free float).
TEST_F(HostOps, NanMissingValueMarksEveryNanCellMissing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float lowest = -FLT_MAX;
    // The neighbour of the lowest float on the side of zero, and so the next candidate when the
    // lowest is already a cell value.
    const float next = std::nextafter(lowest, 0.0f);
    const struct {
        const char* what;
        std::vector<double> cells;
        float stand_in;
        std::vector<float> sent;
    } cases[] = {
        {"no cell holds the lowest float", {1, nan, -2.5, nan}, lowest, {1, lowest, -2.5f, lowest}},
        {"the lowest float is taken", {1, nan, lowest, 3}, next, {1, next, lowest, 3}},
        {"the two lowest are taken", {next, nan, lowest, -std::numeric_limits<double>::infinity()},
         std::nextafter(next, 0.0f), {next, std::nextafter(next, 0.0f), lowest, -HUGE_VALF}},
    };
    std::string name = "n";
    for (const auto& c : cases) {
        // The write functions take a pointer to writable cells, so each case works on a copy; that
        // copy also serves to check that the caller's NaN is still there.
        std::vector<double> cells = c.cells;
        EXPECT_EQ(writegrid_dbl(S(name), 2, 2, nan, cells.data()), 1) << c.what;
        auto* grid = last<CGSvrPk_GridOp>();
        ASSERT_NE(grid, nullptr);
        EXPECT_EQ(grid->m_MissingFLT, c.stand_in) << c.what;
        EXPECT_EQ(grid->m_GrdDataFLT, c.sent) << c.what;
        EXPECT_EQ(grid->m_MissingINT, -2147483647 - 1) << c.what;
        EXPECT_EQ(writeblock_dbl(S(name), 1, 1, 2, 2, nan, cells.data(), 1), 1) << c.what;
        auto* block = last<CGSvrPk_BlockOp>();
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->m_MissingFLT, c.stand_in) << c.what;
        EXPECT_EQ(block->m_BlkDataFLT, c.sent) << c.what;
        EXPECT_TRUE(std::isnan(cells[1])) << "the caller's buffer is left alone";
    }
    // Any other missing value leaves NaN cells as they are.
    std::vector<double> cells = {1, nan};
    EXPECT_EQ(writegrid_dbl(S(name), 1, 2, -9999, cells.data()), 1);
    // NaN is then an ordinary cell content: the marker stays -9999 and the NaN is sent as NaN.
    EXPECT_EQ(last<CGSvrPk_GridOp>()->m_MissingFLT, -9999.0f);
    EXPECT_TRUE(std::isnan(last<CGSvrPk_GridOp>()->m_GrdDataFLT[1]));
}

TEST_F(HostOps, GridlistTakesWhatFitsAndLogsEveryName) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/lorv_host_logXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string log = std::string(tmpl) + "/lorv_lib_log.txt";
    ASSERT_TRUE(lorv::call_log_open(log));

    std::string root = "";
    on<CGSvrPk_GridList>([](CGSvrPk_GridList& p) { p.m_GrdList = {"a", "bbbbbbbbbbbb", "cc"}; });
    // gridlist gets no size, only the pointer, so the blanks up to the terminator tell how much
    // room there is: ten characters here.
    std::string out(10, ' ');
    // Each name needs its length plus one blank. "a " takes 2 of the 10, the twelve-letter name
    // needs 13 and is skipped, and "cc " still fits. The code -824 reports that something was left
    // out.
    EXPECT_EQ(gridlist(S(root), S(out)), -824);
    EXPECT_STREQ(out.c_str(), "a cc ");
    EXPECT_EQ(std::string(out.c_str() + 6, 4), std::string(4, ' '));  // past the NUL: untouched

    on<CGSvrPk_GridList>([](CGSvrPk_GridList& p) { p.m_GrdList = {"abcd"}; });
    std::string five(5, ' ');
    // An exact fit counts as success: "abcd " uses all five characters, and the terminator goes
    // where the string already had one.
    EXPECT_EQ(gridlist(S(root), S(five)), 1);
    EXPECT_EQ(five, "abcd ");
    on<CGSvrPk_GridList>([](CGSvrPk_GridList& p) { p.m_GrdList = {"abcde"}; });
    // "abcde " needs six characters and there are five, so no name fits; the list is made empty
    // instead of holding part of a name.
    EXPECT_EQ(gridlist(S(root), S(five)), -824);
    EXPECT_STREQ(five.c_str(), "");
    lorv::call_log_close();

    std::ifstream in(log);
    std::vector<std::string> lines;
    // Lines that begin with the log's 23-character prefix, known by the bar at index 21, lose it.
    // Names continued on lines of their own have no prefix and are kept whole.
    for (std::string l; std::getline(in, l);) lines.push_back(l.size() >= 23 && l[21] == '|' ? l.substr(23) : l);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Entering gridlist");
    EXPECT_EQ(lines[1], "  gridlist return parameters");
    EXPECT_EQ(lines[2], "                           grid list: a");
    // The log lists the name that did not fit the caller's buffer too, so nothing is lost from the
    // record when the code is -824.
    EXPECT_EQ(lines[3], "bbbbbbbbbbbb");
    EXPECT_EQ(lines[4], "cc");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "gridlist returned with code: -824");
    std::remove(log.c_str());
}

TEST_F(HostOps, ReadblockAsksForTheBufferedRectangleAndCopiesOnlyThat) {
    std::string name = "b";
    // The edit overwrites the cell type in the very packet that last keeps, so the type asked for
    // has to be saved before that.
    int asked_type = 0;
    on<CGSvrPk_BlockOp>([&asked_type](CGSvrPk_BlockOp& p) {
        asked_type = p.m_GrdCellType;
        p.m_GrdCellType = 2;
        p.m_BlkDataFLT.assign(static_cast<std::size_t>(p.m_GrdCountY * p.m_GrdCountX) + 10, 2.7f);
        p.m_BlkDataFLT[1] = -2.7f;
    });
    // The rectangle has 5 * 6 = 30 cells; the extra one at index 30 shows whether the copy runs
    // past them.
    std::vector<int> buf(5 * 6 + 1, 99);
    EXPECT_EQ(readblock_int(S(name), 1, 3, 1, 2, 2, -5, buf.data()), 1);
    auto* req = last<CGSvrPk_BlockOp>();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->GetActionID(), BlockLoad);
    // Rows and columns count from 1 for the caller and from 0 in the packet. Row 1 with a border
    // of 2 starts at 1 - 1 - 2 = -2, and column 3 at 3 - 1 - 2 = 0, which travels in m_BlkMaxX.
    // The border may reach outside the grid.
    EXPECT_EQ(req->m_BlkMinY, -2);
    EXPECT_EQ(req->m_BlkMaxX, 0);
    // The border is added on both sides: 1 + 2 * 2 = 5 rows and 2 + 2 * 2 = 6 columns.
    EXPECT_EQ(req->m_GrdCountY, 5);
    EXPECT_EQ(req->m_GrdCountX, 6);
    EXPECT_EQ(asked_type, 1);
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(buf[1], -2);
    EXPECT_EQ(buf[29], 2);
    EXPECT_EQ(buf[30], 99);  // the answer held more cells than asked: not copied

    std::vector<double> dbl(4, 99);
    on<CGSvrPk_BlockOp>([](CGSvrPk_BlockOp& p) {
        p.m_GrdCellType = 1;
        p.m_BlkDataINT = {1, 2, 3};  // one short
    });
    // Three cells for a 2 by 2 block: the whole answer is refused with -700 and none of the cells
    // is copied.
    EXPECT_EQ(readblock_dbl(S(name), 4, 5, 2, 2, 0, 0.5, dbl.data()), -700);
    EXPECT_EQ(dbl, std::vector<double>(4, 99));
    EXPECT_EQ(last<CGSvrPk_BlockOp>()->m_BlkMinY, 3);
    EXPECT_EQ(last<CGSvrPk_BlockOp>()->m_BlkMaxX, 4);
    on<CGSvrPk_BlockOp>([](CGSvrPk_BlockOp& p) {
        p.m_GrdCellType = 1;
        p.m_BlkDataINT = {1, -2147483647, 3, 4};
    });
    EXPECT_EQ(readblock_dbl(S(name), 4, 5, 2, 2, 0, 0.5, dbl.data()), 1);
    EXPECT_EQ(dbl, (std::vector<double>{1, -2147483647, 3, 4}));
    // A block the packet cannot describe is not asked for.
    EXPECT_EQ(readblock_dbl(S(name), 1, 1, 2000000000, 1, 2000000000, 0, dbl.data()), -700);
}

TEST_F(HostOps, WriteblockSendsItsBlockAndReturnsTheRouterCode) {
    std::string name = "b";
    std::vector<double> blk = {0.1, 2.5, -1, 4};
    // The answer comes back with other cells in it, to show that a write does not copy them into
    // the caller's block.
    on<CGSvrPk_BlockOp>([](CGSvrPk_BlockOp& p) { p.m_BlkDataFLT = {9, 9, 9, 9}; });
    EXPECT_EQ(writeblock_dbl(S(name), 3, 4, 2, 2, -1.5, blk.data(), 2), 1);
    auto* req = last<CGSvrPk_BlockOp>();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->GetActionID(), BlockWrite);
    EXPECT_EQ(req->m_BlkMinY, 2);
    EXPECT_EQ(req->m_BlkMaxX, 3);
    EXPECT_EQ(req->m_Transparency, 2);
    // -1.5 is truncated toward zero for the integer form, giving -1 and not -2.
    EXPECT_EQ(req->m_MissingINT, -1);
    EXPECT_EQ(req->m_MissingFLT, -1.5f);
    EXPECT_EQ(blk[0], 0.1);  // the caller's block is left alone
    service->replacement.reset();
    service->edit = [](CGSvrPacket& p) { p.SetErrorCode(ErrGridCannotFind); };
    std::vector<int> ib = {1, 2};
    EXPECT_EQ(writeblock_int(S(name), 1, 1, 1, 2, 0, ib.data(), 0), -10007);
    EXPECT_EQ(last<CGSvrPk_BlockOp>()->m_BlkDataINT, ib);
    // The count is taken before two calls with transparency 3 and -1. Both must be refused with
    // -727 before a request is sent, so it may not change.
    const int calls = service->calls;
    EXPECT_EQ(writeblock_int(S(name), 1, 1, 1, 2, 0, ib.data(), 3), -727);
    EXPECT_EQ(writeblock_int(S(name), 1, 1, 1, 2, 0, ib.data(), -1), -727);
    EXPECT_EQ(service->calls, calls);
}

TEST_F(HostOps, WindowAnswers) {
    // The block_only flag starts at 7 so that both a value passed on by mistake and a missing
    // update would be seen.
    int y = 5, x = 6, bo = 7;
    double yll = 1, xll = 2, cs = 3;
    // makewindow sends its inputs, ignores the incoming block_only, takes an
    // answer of -10014 with its fields.
    on<CGSvrPk_AccWndMake>([](CGSvrPk_AccWndMake& p) {
        EXPECT_EQ(p.m_GrdCountY, 5);
        EXPECT_EQ(p.m_GrdCountX, 6);
        EXPECT_EQ(p.m_CoordYLL, 1);
        EXPECT_EQ(p.m_CoordXLL, 2);
        EXPECT_EQ(p.m_CellSize, 3);
        EXPECT_FALSE(p.m_BlockOnly);
        p.m_GrdCountY = 50;
        p.m_BlockOnly = true;
        p.SetErrorCode(ErrGridAccessWindowExists);
    });
    EXPECT_EQ(makewindow(&y, &x, &yll, &xll, &cs, &bo), -10014);
    // Code -10014 comes with the fields of the window that exists, so makewindow copies them out
    // although the code is no success.
    EXPECT_EQ(y, 50);
    EXPECT_EQ(bo, 1);

    std::string name = "wind";
    on<CGSvrPk_AccWndSet>([](CGSvrPk_AccWndSet& p) {
        EXPECT_EQ(p.m_GrdName, "wind");
        // The name alone describes the window to set; the caller's y, which is 50 by now, is not
        // sent, and the packet goes out with -1.
        EXPECT_EQ(p.m_GrdCountY, -1);
        p.m_GrdCountY = 9;
        p.m_GrdCountX = 8;
        p.m_CoordYLL = 7.5;
        p.m_CoordXLL = 6.5;
        p.m_CellSize = 5.5;
        p.m_BlockOnly = false;
    });
    EXPECT_EQ(setwindow(S(name), &y, &x, &yll, &xll, &cs, &bo), 1);
    // The outputs are gathered in one vector of doubles, so a single comparison shows a swap
    // between any two of them.
    EXPECT_EQ(std::vector<double>({double(y), double(x), yll, xll, cs, double(bo)}),
              std::vector<double>({9, 8, 7.5, 6.5, 5.5, 0}));
    on<CGSvrPk_AccWndSet>([](CGSvrPk_AccWndSet& p) {
        p.m_GrdCountY = 1;
        p.SetErrorCode(ErrGridNoAccessWindow);
    });
    EXPECT_EQ(setwindow(S(name), &y, &x, &yll, &xll, &cs, &bo), -10013);
    // The failed answer carried 1, but y keeps the 9 from the call before.
    EXPECT_EQ(y, 9);

    // getwindow: -10013 leaves the outputs; only ErrNone fills them.
    on<CGSvrPk_AccWndGet>([](CGSvrPk_AccWndGet& p) {
        p.m_GrdCountY = 1;
        p.SetErrorCode(ErrGridNoAccessWindow);
    });
    EXPECT_EQ(getwindow(&y, &x, &yll, &xll, &cs, &bo), -10013);
    EXPECT_EQ(y, 9);
    on<CGSvrPk_AccWndGet>([](CGSvrPk_AccWndGet& p) {
        p.m_GrdCountY = 1;
        p.SetErrorCode(ErrGridAccessWindowExists);
    });
    // The same code that lets makewindow copy its fields leaves the outputs alone here.
    EXPECT_EQ(getwindow(&y, &x, &yll, &xll, &cs, &bo), -10014);
    EXPECT_EQ(y, 9);
    on<CGSvrPk_AccWndGet>([](CGSvrPk_AccWndGet& p) { p.m_GrdCountY = 1; });
    EXPECT_EQ(getwindow(&y, &x, &yll, &xll, &cs, &bo), 1);
    EXPECT_EQ(y, 1);
}

TEST_F(HostOps, DescribeCopiesOnlyOnErrNone) {
    std::string name = "d";
    int y = 0, x = 0, ct = 0;
    double yll = 0, xll = 0, cs = 0, mn = 0, mx = 0, mean = 0, sd = 0;
    // Every field gets a different value, so two outputs filled in the wrong order cannot pass.
    on<CGSvrPk_GridDescribe>([](CGSvrPk_GridDescribe& p) {
        p.m_GrdCountY = 3;
        p.m_GrdCountX = 4;
        p.m_CoordYLL = 5;
        p.m_CoordXLL = 6;
        p.m_CellSize = 7;
        p.m_GrdCellType = 2;
        p.m_StatMin = 8;
        p.m_StatMax = 9;
        p.m_StatMean = 10;
        p.m_StatStdDev = 11;
    });
    EXPECT_EQ(griddescribe(S(name), &y, &x, &yll, &xll, &cs, &ct, &mn, &mx, &mean, &sd), 1);
    EXPECT_EQ(std::vector<double>({double(y), double(x), yll, xll, cs, double(ct), mn, mx, mean, sd}),
              std::vector<double>({3, 4, 5, 6, 7, 2, 8, 9, 10, 11}));
    // A value that no answer here holds, so that a copy made despite the error would show.
    y = -1;
    on<CGSvrPk_GridDescribe>([](CGSvrPk_GridDescribe& p) {
        p.m_GrdCountY = 3;
        p.SetErrorCode(ErrGridCannotFind);
    });
    EXPECT_EQ(griddescribe(S(name), &y, &x, &yll, &xll, &cs, &ct, &mn, &mx, &mean, &sd), -10007);
    EXPECT_EQ(y, -1);
}

TEST_F(HostOps, NullArgumentsGetTheirCodesBeforeAnythingIsSent) {
    std::string n = "g";
    char* g = S(n);
    int i = 0;
    double d = 0;
    std::string lst = "  ";
    // Where several arguments are bad, the code shows which is checked first. For gridlist with
    // both null it is the list, -821, before the root, -825. readblock reports the name, then the
    // buffer, -706, before the negative border size, -707. writeblock reports a null name or
    // buffer ahead of the transparency 9. griddescribe counts down with the position of its
    // argument, from -741 for the name to -751 for the last.
    const struct {
        const char* what;
        // The calls are stored and run in the loop below, so a failure can be reported with the
        // name of its case.
        std::function<int()> call;
        int code;
    } cases[] = {
        {"readgrid_int buffer", [&] { return readgrid_int(g, 0, nullptr); }, -661},
        {"readgrid_int name", [&] { return readgrid_int(nullptr, 0, nullptr); }, -661},
        {"readgrid_dbl name", [&] { return readgrid_dbl(nullptr, 0, &d); }, -662},
        {"writegrid_int name", [&] { return writegrid_int(nullptr, 0, 0, 0, nullptr); }, -681},
        {"writegrid_dbl buffer", [&] { return writegrid_dbl(g, 0, 0, 0, nullptr); }, -682},
        {"gridkill", [&] { return gridkill(nullptr); }, -641},
        {"gridlist list", [&] { return gridlist(nullptr, nullptr); }, -821},
        {"gridlist root", [&] { return gridlist(nullptr, S(lst)); }, -825},
        {"griddescribe name", [&] { return griddescribe(nullptr, &i, &i, &d, &d, &d, &i, &d, &d, &d, &d); }, -741},
        {"griddescribe y", [&] { return griddescribe(g, nullptr, &i, &d, &d, &d, &i, &d, &d, &d, &d); }, -742},
        {"griddescribe ct", [&] { return griddescribe(g, &i, &i, &d, &d, &d, nullptr, &d, &d, &d, &d); }, -747},
        {"griddescribe sd", [&] { return griddescribe(g, &i, &i, &d, &d, &d, &i, &d, &d, &d, nullptr); }, -751},
        {"gridcreate", [&] { return gridcreate(nullptr, 1); }, -801},
        {"gridcopy src", [&] { return gridcopy(nullptr, nullptr); }, -781},
        {"gridcopy dst", [&] { return gridcopy(g, nullptr); }, -782},
        {"readblock name first", [&] { return readblock_int(nullptr, 0, 0, 0, 0, -1, 0, nullptr); }, -701},
        {"readblock buffer", [&] { return readblock_dbl(g, 1, 1, 1, 1, -1, 0, nullptr); }, -706},
        {"readblock buffer_size", [&] { return readblock_dbl(g, 1, 1, 1, 1, -1, 0, &d); }, -707},
        {"writeblock name", [&] { return writeblock_dbl(nullptr, 1, 1, 1, 1, 0, &d, 9); }, -721},
        {"writeblock buffer", [&] { return writeblock_int(g, 1, 1, 1, 1, 0, nullptr, 9); }, -726},
        {"setwindow name", [&] { return setwindow(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }, -601},
        {"setwindow cs", [&] { return setwindow(g, &i, &i, &d, &d, nullptr, nullptr); }, -606},
        {"setwindow bo", [&] { return setwindow(g, &i, &i, &d, &d, &d, nullptr); }, -608},
        {"makewindow y", [&] { return makewindow(nullptr, &i, &d, &d, &d, &i); }, -762},
        {"makewindow bo", [&] { return makewindow(&i, &i, &d, &d, &d, nullptr); }, -768},
        {"getwindow x", [&] { return getwindow(&i, nullptr, &d, &d, &d, &i); }, -523},
        {"getwindow bo", [&] { return getwindow(&i, &i, &d, &d, &d, nullptr); }, -528},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.code) << c.what;
    // One check after all the calls is enough, since the service counts each request it gets.
    EXPECT_EQ(service->calls, 0);
}

TEST(HostRouting, CodesOfTheRouter) {
    // This test has no fixture, so it empties the session itself; io mode 0 is what makes the
    // first request fail with -630.
    lorv::session_teardown();
    Packet p = boost::make_shared<CGSvrPk_PingServer>(atRequest);
    // A second owner of the request: submit_request may put another packet into p, and the later
    // steps need the same request again.
    Packet keep = p;
    EXPECT_EQ(lorv::submit_request(p), -630);
    EXPECT_EQ(p, keep);  // left as it was

    auto client = boost::make_shared<ScriptedClient>();
    lorv::session().io_mode = 1;
    lorv::session().client = client;
    EXPECT_EQ(lorv::submit_request(p), -631);  // no answer
    // With no reply the router still replaces the caller's pointer, leaving it empty; that is why
    // p is restored from keep before the next try.
    EXPECT_FALSE(p);
    p = keep;
    auto answer = boost::make_shared<CGSvrPk_PingServer>(atResponse);
    answer->SetErrorCode(ErrPackVersion);
    client->answer = answer;
    // The answer's own error code becomes the result, and p now points to the answer, so the
    // caller can still read it.
    EXPECT_EQ(lorv::submit_request(p), -10002);
    EXPECT_EQ(p, client->answer);
    client->throws = true;
    p = keep;
    // An exception from the client is turned into a code and does not reach the caller.
    EXPECT_EQ(lorv::submit_request(p), -620);
    lorv::session_teardown();
    EXPECT_EQ(lorv::session().io_mode, 0);
    EXPECT_FALSE(lorv::session().client);
}

// A server that cannot decode a body answers with its own error packet (class
// CGSvrPacket, action ErrorReport): the operation gives the server's code, and
// touches no buffer. An answer of another class that claims success still gives
// the operation's failure code.
TEST_F(HostOps, AnErrorPacketOfAnotherClassPassesItsCodeThrough) {
    std::string name = "e";
    std::vector<double> dbl(4, 7.0);
    std::vector<int> ints(4, 7);
    const std::vector<double> dbl_before = dbl;
    const std::vector<int> int_before = ints;
    // Each operation is paired with the code it gives when the answer is unusable but names no
    // error of its own.
    const struct {
        const char* op;
        std::function<int()> call;
        int claimed_success_code;
    } ops[] = {
        {"readgrid_dbl", [&] { return readgrid_dbl(S(name), -1.0, dbl.data()); }, -660},
        {"readgrid_int", [&] { return readgrid_int(S(name), -1, ints.data()); }, -660},
        {"writegrid_dbl", [&] { return writegrid_dbl(S(name), 2, 2, -1.0, dbl.data()); }, -680},
        {"writegrid_int", [&] { return writegrid_int(S(name), 2, 2, -1, ints.data()); }, -680},
        {"readblock_dbl", [&] { return readblock_dbl(S(name), 1, 1, 2, 2, 0, -1.0, dbl.data()); }, -700},
        {"writeblock_dbl", [&] { return writeblock_dbl(S(name), 1, 1, 2, 2, -1.0, dbl.data(), 0); }, -720},
    };
    // Codes of different kinds are tried, so that an operation which lets only one of them through
    // would fail.
    for (const int server_code : {ErrPackMalformed, ErrPackVersion, ErrGridCannotWrite}) {
        for (const auto& o : ops) {
            auto error_packet = boost::make_shared<CGSvrPacket>(atResponse, ErrorReport);
            error_packet->SetErrorCode(server_code);
            service->replacement = error_packet;
            EXPECT_EQ(o.call(), server_code) << o.op;
            // No error code is set on this one, so there is nothing to pass on and the operation
            // falls back to its own failure code.
            auto claims_success = boost::make_shared<CGSvrPacket>(atResponse, ErrorReport);
            service->replacement = claims_success;
            EXPECT_EQ(o.call(), o.claimed_success_code) << o.op;
            // An echoed request carrying a failure code is no answer of the peer's.
            auto echoed = boost::make_shared<CGSvrPacket>(atRequest, ErrorReport);
            echoed->SetErrorCode(server_code);
            service->replacement = echoed;
            EXPECT_EQ(o.call(), o.claimed_success_code) << o.op;
        }
    }
    // The buffers are compared once at the end: no read may have filled them and no write may have
    // changed them in any of the rounds.
    EXPECT_EQ(dbl, dbl_before);
    EXPECT_EQ(ints, int_before);
    service->replacement.reset();
}
