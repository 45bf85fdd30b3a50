// Every grid operation in io mode 1 against a peer whose answers do not answer
// the request (another class, another action id, the request echoed back): the
// operation's own failure code, every output as it was, and a call-log record
// of what arrived.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/call_log.h"
#include "host/grid_ops.h"
#include "host/session.h"
#include "tests/cpp/client/FakePeer.h"
#include "tests/cpp/client/WrongAnswers.h"

using lorv_test::Fault;

namespace {

// Removes the 23-character stamp from lines that have a bar at index 21. Shorter lines are kept
// whole, and so are the indented sent and received lines, which have no bar there. The length is
// tested first, so neither l[21] nor substr can go out of range.
std::vector<std::string> unstamped_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l.size() >= 23 && l[21] == '|' ? l.substr(23) : l);
    return lines;
}

// The caller's buffers, filled with values no answer carries.
struct Outputs {
    // Nine cells hold the 3 by 3 grids and blocks that the operations below ask for. The write
    // operations take their input from the same buffers, which must stay unchanged as well.
    std::vector<int> ints = std::vector<int>(9, -5);
    std::vector<double> dbls = std::vector<double>(9, -5.5);
    std::string list = std::string(12, ' ');
    int y = -5, x = -5, ct = -5, bo = -5;
    double yll = -5.5, xll = -5.5, cs = -5.5, mn = -5.5, mx = -5.5, mean = -5.5, sd = -5.5;
    // Exact comparison is right for the doubles too: they are only stored, never calculated.
    bool operator==(const Outputs& o) const {
        return ints == o.ints && dbls == o.dbls && list == o.list && y == o.y && x == o.x && ct == o.ct &&
               bo == o.bo && yll == o.yll && xll == o.xll && cs == o.cs && mn == o.mn && mx == o.mx &&
               mean == o.mean && sd == o.sd;
    }
};

// Pairs an operation with its failure code. Neither field is unique: both readgrid variants log
// the same name, and gridlist and griddescribe share -740.
struct OpCase {
    const char* logged;  // name in the return line
    int code;
    std::function<int(Outputs&)> call;
};

std::vector<OpCase> AllOperations() {
    // Static because the lambdas copy only the char pointers, which must still be valid when the
    // calls are made after this function has returned.
    static std::string g = "g", h = "h", root = "";
    char* G = &g[0];
    char* H = &h[0];
    char* R = &root[0];
    return {
        {"readgrid", -660, [=](Outputs& o) { return readgrid_int(G, -1, o.ints.data()); }},
        {"readgrid", -660, [=](Outputs& o) { return readgrid_dbl(G, -1, o.dbls.data()); }},
        {"writegrid", -680, [=](Outputs& o) { return writegrid_int(G, 3, 3, -1, o.ints.data()); }},
        {"writegrid", -680, [=](Outputs& o) { return writegrid_dbl(G, 3, 3, -1, o.dbls.data()); }},
        {"gridkill", -640, [=](Outputs&) { return gridkill(G); }},
        {"gridlist", -740, [=](Outputs& o) { return gridlist(R, &o.list[0]); }},
        {"griddescribe", -740,
         [=](Outputs& o) {
             // All eleven outputs but the name point into the same Outputs, so one comparison
             // afterwards covers them.
             return griddescribe(G, &o.y, &o.x, &o.yll, &o.xll, &o.cs, &o.ct, &o.mn, &o.mx, &o.mean, &o.sd);
         }},
        {"gridcreate", -800, [=](Outputs&) { return gridcreate(G, 2); }},
        {"gridcopy", -780, [=](Outputs&) { return gridcopy(G, H); }},
        {"clear_grid_cache", -210, [](Outputs&) { return clear_grid_cache(); }},
        {"gridserver_retire", -640, [](Outputs&) { return gridserver_retire(); }},
        {"readblock", -700, [=](Outputs& o) { return readblock_int(G, 1, 1, 3, 3, 0, -1, o.ints.data()); }},
        {"readblock", -700, [=](Outputs& o) { return readblock_dbl(G, 1, 1, 1, 1, 1, -1, o.dbls.data()); }},
        {"writeblock", -720, [=](Outputs& o) { return writeblock_int(G, 1, 1, 3, 3, -1, o.ints.data(), 0); }},
        {"writeblock", -720, [=](Outputs& o) { return writeblock_dbl(G, 1, 1, 3, 3, -1, o.dbls.data(), 1); }},
        {"setwindow", -600, [=](Outputs& o) { return setwindow(G, &o.y, &o.x, &o.yll, &o.xll, &o.cs, &o.bo); }},
        {"makewindow", -760, [](Outputs& o) { return makewindow(&o.y, &o.x, &o.yll, &o.xll, &o.cs, &o.bo); }},
        {"getwindow", -520, [](Outputs& o) { return getwindow(&o.y, &o.x, &o.yll, &o.xll, &o.cs, &o.bo); }},
    };
}

class WrongAnswers : public ::testing::TestWithParam<Fault> {
protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the XXXXXX in place; afterwards tmpl is the
        // path of the new directory.
        char tmpl[] = "/tmp/lorv_wrong_answer_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_Log = std::string(tmpl) + "/lorv_lib_log.txt";
        grd_svr::GSvrClientTiming quick;
        // Two attempts are allowed on purpose: if a wrong answer were retried, the connection
        // count in the test would come out too high.
        quick.attempts = 2;
        quick.retry_pause_ms = 5;
        quick.nap_ms = 1;
        quick.attempt_limit_ms = 5000;
        lorv::set_client_timing_for_tests(quick);
    }
    void TearDown() override {
        // The peer is local to the test body and already gone by now. The timing is reset so that
        // it does not carry over into other tests.
        lorv::session_teardown();
        lorv::set_client_timing_for_tests(std::nullopt);
    }
    std::string m_Log;
};

}  // namespace

// Runs all the operations in one session first, then walks the log once and matches its records to
// them in the same order.
TEST_P(WrongAnswers, EveryOperationFailsWithItsOwnCodeAndTouchesNothing) {
    const Fault fault = GetParam();
    lorv_test::FakePeer peer([fault](boost::shared_ptr<grd_svr::CGSvrPacket> request) {
        return lorv_test::WrongAnswer(fault, request);
    });
    // gridinit takes a writable char pointer, hence the string variable instead of a literal.
    std::string host = "127.0.0.1";
    ASSERT_TRUE(lorv::call_log_open(m_Log));
    // The peer answers pings properly even when it is faulty, so the session opens; this exchange
    // is the extra connection counted below.
    ASSERT_EQ(gridinit(1, &host[0], peer.port(), 0), 1);
    const auto ops = AllOperations();
    for (const auto& op : ops) {
        // Fresh for each operation, so a change is blamed on the one that made it.
        Outputs out;
        EXPECT_EQ(op.call(out), op.code) << op.logged;
        EXPECT_TRUE(out == Outputs()) << op.logged << ": an output changed";
    }
    // 18 operations and the opening of the session make 19 connections: each operation did reach
    // the peer, and did so once.
    EXPECT_EQ(peer.connections(), static_cast<int>(ops.size()) + 1);

    // Before each return line: the record of what was sent and what came back.
    const auto lines = unstamped_lines(m_Log);
    // Carried on from one operation to the next, so the second readgrid is matched to its own
    // return line and not to the first one's.
    std::size_t at = 0;
    int records = 0;
    for (const auto& op : ops) {
        const std::string ret = std::string(op.logged) + " returned with code: " + std::to_string(op.code);
        while (at < lines.size() && lines[at] != ret) ++at;
        ASSERT_LT(at, lines.size()) << ret;
        // at is unsigned: without this check at - 3 would wrap round to a huge index.
        ASSERT_GE(at, 3u);
        EXPECT_EQ(lines[at - 3], "  not the answer to the request") << op.logged;
        // rfind with position 0 looks only at the start of the line, so this is a prefix test; the
        // exact class differs by operation.
        EXPECT_EQ(lines[at - 2].rfind("                           sent    : grd_svr::CGSvrPk_", 0), 0u) << op.logged;
        EXPECT_EQ(lines[at - 1].rfind("                           received: grd_svr::CGSvrPk_", 0), 0u) << op.logged;
        ++records;
        ++at;
    }
    EXPECT_EQ(records, static_cast<int>(ops.size()));
    // What arrived for the first readgrid, spelled out.
    const char* received[] = {
        "                           received: grd_svr::CGSvrPk_GridDescribe | GridLoad | atResponse | ErrNone",
        "                           received: grd_svr::CGSvrPk_GridOp | GridWrite | atResponse | ErrNone",
        "                           received: grd_svr::CGSvrPk_GridOp | GridLoad | atRequest | ErrNone"};
    // The array is indexed by the value of Fault, so its order must follow the enum. The request
    // was a GridOp with GridLoad: a wrong class keeps the id, a wrong action turns it into
    // GridWrite, and an echo is still marked atRequest.
    bool seen = false;
    for (const auto& l : lines) seen = seen || l == received[static_cast<int>(fault)];
    EXPECT_TRUE(seen) << received[static_cast<int>(fault)];
}

INSTANTIATE_TEST_SUITE_P(Faults, WrongAnswers, ::testing::Values(Fault::WrongClass, Fault::WrongAction, Fault::Echo),
                         [](const ::testing::TestParamInfo<Fault>& i) {
                             // The names become part of the test names, so they must be distinct
                             // and free of blanks, which rules out the texts that PrintTo writes.
                             return i.param == Fault::WrongClass  ? std::string("WrongClass")
                                    : i.param == Fault::WrongAction ? std::string("WrongAction")
                                                                    : std::string("EchoedRequest");
                         });
