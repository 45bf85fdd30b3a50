// The server's log under a flood, and the message memory's part kept for small
// messages.
#include "server/LogSummary.h"
#include "server/MessageMemory.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using gridserver::CLogSummary;
using gridserver::CMessageMemory;

namespace {
struct Written {
    std::vector<std::string> lines;
    CLogSummary::Writer writer() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};
}  // namespace

TEST(LogSummary, RepeatsAreCountedAndWrittenOncePerWindow) {
    Written w;
    CLogSummary log(w.writer(), 60000, 3);
    for (int i = 0; i < 1000; ++i) log.Line("Connection closed: evicted");
    log.Line("Refused a load");
    ASSERT_EQ(w.lines.size(), 2u);
    EXPECT_EQ(w.lines[0], "Connection closed: evicted");
    EXPECT_EQ(w.lines[1], "Refused a load");
    log.Flush();
    ASSERT_EQ(w.lines.size(), 3u);  // the line seen once has nothing to add
    EXPECT_EQ(w.lines[2].rfind("Repeated 999 more times in the last ", 0), 0u) << w.lines[2];
    EXPECT_NE(w.lines[2].find(" s: Connection closed: evicted"), std::string::npos) << w.lines[2];
    // A new window writes the line again.
    log.Line("Connection closed: evicted");
    EXPECT_EQ(w.lines.size(), 4u);
    log.Flush();
    EXPECT_EQ(w.lines.size(), 4u);
}

TEST(LogSummary, DistinctLinesPastTheBudgetAreCountedNotWritten) {
    Written w;
    CLogSummary log(w.writer(), 60000, 3);
    for (int i = 0; i < 50; ++i) log.Line("Refused a name outside the root: n" + std::to_string(i));
    EXPECT_EQ(w.lines.size(), 3u);
    log.Flush();
    ASSERT_EQ(w.lines.size(), 4u);
    EXPECT_EQ(w.lines[3].rfind("47 more log lines in the last ", 0), 0u) << w.lines[3];
}

TEST(LogSummary, WindowEndsByTimeAndZeroWritesEveryLine) {
    {
        Written w;
        CLogSummary log(w.writer(), 50, 8);
        log.Line("a");
        log.Line("a");
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        log.Line("a");  // past the window: the count first, then the line
        ASSERT_EQ(w.lines.size(), 3u);
        EXPECT_EQ(w.lines[1].rfind("Repeated 1 more times", 0), 0u) << w.lines[1];
        EXPECT_EQ(w.lines[2], "a");
    }
    Written w;
    CLogSummary log(w.writer(), 0);
    for (int i = 0; i < 5; ++i) log.Line("a");
    log.Flush();
    EXPECT_EQ(w.lines.size(), 5u);
}

TEST(MessageMemory, LargeSharesLeaveTheReserveToSmallOnes) {
    const std::uint64_t MB = std::uint64_t(1) << 20;
    CMessageMemory m(256 * MB);
    EXPECT_EQ(m.Reserve(), 64 * MB);
    EXPECT_EQ(CMessageMemory(4096 * MB).Reserve(), 64 * MB);
    EXPECT_EQ(CMessageMemory(100 * MB).Reserve(), 25 * MB);
    EXPECT_TRUE(m.Take(64 * MB));
    EXPECT_TRUE(m.Take(64 * MB));
    EXPECT_TRUE(m.Take(64 * MB));
    EXPECT_FALSE(m.Take(64 * MB));       // would reach into the reserve
    EXPECT_FALSE(m.Take(2 * MB, true));  // so would any large share
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(m.Take(MB)) << i;  // small ones fill it
    EXPECT_FALSE(m.Take(1));
    EXPECT_EQ(m.Used(), 256 * MB);
    m.Give(64 * MB);
    EXPECT_TRUE(m.Take(64 * MB, true) == false);  // the small ones still hold the reserve
    m.Give(64 * MB);
    EXPECT_TRUE(m.Take(64 * MB, true));
}
