// The call log: line format with its time stamp, one stamp per message, a closed
// log drops lines, opening appends.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "host/call_log.h"
#include "platform/platform.h"
#include "tests/cpp/frame/zone_guard.h"

namespace {

// The test name and the process id make the path unique, so tests and parallel runs don't write
// into each other's file. The tag "A" in process 412 gives "/tmp/lorv_call_log_A_412.txt".
std::string temp_path(const char* tag) {
    return "/tmp/lorv_call_log_" + std::string(tag) + "_" + std::to_string(::getpid()) + ".txt";
}

// Returns lines without their newline. A file that cannot be opened gives an empty vector, and a
// last line without a newline counts like a finished one.
std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CallLog : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = temp_path(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Opening appends, so a file left by an aborted run would add to the line counts.
        std::remove(path_.c_str());
        // The log is shared by the whole process; closing it here gives each test the same closed
        // start.
        lorv::call_log_close();
    }
    void TearDown() override {
        lorv::call_log_close();
        std::remove(path_.c_str());
    }
    std::string path_;
};

// The stamp takes 20 characters (4+1+3+1+2+1+8) and the separator " | " three more. The tests
// therefore cut the stamp with substr(0, 20) and the message with substr(23).
const std::regex kStamp(R"(^(\d{4})-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-(\d{2}) (\d{2}):(\d{2}):(\d{2}) \| )");

TEST_F(CallLog, WritesStampSeparatorAndMessageFlushedAtOnce) {
    ASSERT_TRUE(lorv::call_log_open(path_));
    const std::time_t before = std::time(nullptr);
    lorv::log_entering("gridkill");
    EXPECT_EQ(lorv::log_returned("gridkill", -641), -641);
    // The message must come out as given: a "%d" in it is text, not a format.
    lorv::log_line("plain text %d");
    const std::time_t after = std::time(nullptr);
    // Read while the log is still open: every line is flushed.
    const auto lines = read_lines(path_);
    ASSERT_EQ(lines.size(), 3u);
    const std::string texts[3] = {"Entering gridkill", "gridkill returned with code: -641", "plain text %d"};
    for (int i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[i], m, kStamp)) << lines[i];
        const std::string stamp = lines[i].substr(0, 20);
        // The stamp is local time, whole seconds, taken during the call.
        bool matches = false;
        // The call may cross a second boundary, so each second from before to after is accepted.
        // With before 100 and after 101, a stamp of either passes.
        for (std::time_t t = before; t <= after; ++t) matches = matches || stamp == platform::local_time_stamp(t);
        EXPECT_TRUE(matches) << stamp;
        EXPECT_EQ(lines[i].substr(23), texts[i]);
    }
    // read_lines cannot show whether the last line was terminated, so the raw text is checked.
    EXPECT_EQ(read_all(path_).back(), '\n');
}

TEST(CallLogStamp, HasTheFixedFormOfAKnownTime) {
    // 2011-03-07 14:02:33 in local time, whatever the zone.
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 111 and 2 mean March 2011.
    tm.tm_year = 111;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 14;
    tm.tm_min = 2;
    tm.tm_sec = 33;
    // A negative value lets mktime work out whether daylight saving applies, so the wall clock
    // time survives the round trip in zones with and without it.
    tm.tm_isdst = -1;
    EXPECT_EQ(platform::local_time_stamp(static_cast<std::int64_t>(std::mktime(&tm))), "2011-Mar-07 14:02:33");
}

// Stamps follow a zone that the process changes after it has taken local time
// once (POSIX zone texts, so no zone files are needed).
TEST(CallLogStamp, FollowsAZoneChangedAfterStart) {
    lorv_test::ZoneGuard zone;
    // POSIX zone texts count hours west of UTC: "JST-9" is nine hours ahead and "EST5" five
    // behind, which puts time 0 at 19:00 on the previous day. UTC0 comes back last to show that a
    // return to an earlier zone is noticed too.
    const struct {
        const char* tz;
        const char* stamp;
    } cases[] = {{"UTC0", "1970-Jan-01 00:00:00"},
                 {"JST-9", "1970-Jan-01 09:00:00"},
                 {"EST5", "1969-Dec-31 19:00:00"},
                 {"UTC0", "1970-Jan-01 00:00:00"}};
    for (const auto& c : cases) {
        // The guard sets TZ without tzset, so local_time_stamp itself has to pick up the change.
        zone.set(c.tz);
        EXPECT_EQ(platform::local_time_stamp(0), c.stamp) << c.tz;
    }
}

TEST_F(CallLog, LinesAreStampedInTheZoneInForceWhenWritten) {
    lorv_test::ZoneGuard zone;
    ASSERT_TRUE(lorv::call_log_open(path_));
    zone.set("UTC0");
    // Writing a line under UTC0 first makes the log use local time once before the zone changes.
    lorv::log_line("first");
    zone.set("JST-9");
    const std::time_t before = std::time(nullptr);
    lorv::log_line("second");
    const std::time_t after = std::time(nullptr);
    const auto lines = read_lines(path_);
    ASSERT_EQ(lines.size(), 2u);
    // Nine hours ahead of UTC, told apart without the code under test.
    bool matches = false;
    for (std::time_t t = before; t <= after; ++t) {
        // Adding 32400 seconds and formatting as UTC gives the JST wall clock without consulting
        // TZ.
        const std::time_t shifted = t + 9 * 3600;
        std::tm tm{};
        gmtime_r(&shifted, &tm);
        char want[32];
        std::strftime(want, sizeof want, "%Y-%b-%d %H:%M:%S", &tm);
        matches = matches || lines[1].substr(0, 20) == want;
    }
    EXPECT_TRUE(matches) << lines[1];
}

TEST_F(CallLog, MultiLineMessageHasOneStamp) {
    ASSERT_TRUE(lorv::call_log_open(path_));
    // Line breaks inside a message pass through unchanged, so one call yields three file lines and
    // the last two have no prefix to cut off.
    lorv::log_line("record:\n  grid: a\n  rows: 3");
    const auto lines = read_lines(path_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_search(lines[0], kStamp));
    EXPECT_EQ(lines[0].substr(23), "record:");
    EXPECT_EQ(lines[1], "  grid: a");
    EXPECT_EQ(lines[2], "  rows: 3");
}

TEST_F(CallLog, ClosedLogDropsLinesAndCreatesNoFile) {
    EXPECT_FALSE(lorv::call_log_is_open());
    lorv::log_entering("clip");
    EXPECT_EQ(lorv::log_returned("clip", 1), 1);
    lorv::log_line("dropped");
    // Checked before the log is opened, as opening creates the file.
    EXPECT_FALSE(std::ifstream(path_).good());

    ASSERT_TRUE(lorv::call_log_open(path_));
    lorv::log_line("kept");
    lorv::call_log_close();
    lorv::log_line("dropped after close");
    EXPECT_EQ(lorv::log_returned("clip", -125), -125);
    const auto lines = read_lines(path_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(23), "kept");
}

TEST_F(CallLog, OpeningAppendsInsteadOfTruncating) {
    {
        // The block closes the stream, so the older line is on disk before the log opens the same
        // file.
        std::ofstream out(path_);
        out << "an older line\n";
    }
    ASSERT_TRUE(lorv::call_log_open(path_));
    lorv::log_line("first session");
    lorv::call_log_close();
    ASSERT_TRUE(lorv::call_log_open(path_));
    lorv::log_line("second session");
    // Opening an open log again keeps it open and taking lines.
    EXPECT_TRUE(lorv::call_log_open(path_));
    lorv::log_line("still open");
    const auto lines = read_lines(path_);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "an older line");
    EXPECT_EQ(lines[1].substr(23), "first session");
    EXPECT_EQ(lines[2].substr(23), "second session");
    EXPECT_EQ(lines[3].substr(23), "still open");
}

TEST_F(CallLog, UnopenablePathStaysClosed) {
    // The parent folder doesn't exist, so the file can't be created.
    EXPECT_FALSE(lorv::call_log_open("/nonexistent-folder-lorv/log.txt"));
    EXPECT_FALSE(lorv::call_log_is_open());
    lorv::log_line("dropped");  // no crash, nothing written
    EXPECT_EQ(lorv::log_returned("x", 3), 3);
}

}  // namespace
