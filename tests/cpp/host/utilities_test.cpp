// computername with names the test machine does not have (Linux names up to 64
// characters, the room of the output string, a failing name source), and the
// zone of fileinfo's time text.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "host/utilities.h"
#include "platform/platform.h"
#include "tests/cpp/frame/zone_guard.h"

namespace {

struct NameSource {
    explicit NameSource(std::string name) {
        platform::set_computer_name_source([name] { return name; });
    }
    NameSource() = default;
    ~NameSource() { platform::set_computer_name_source(nullptr); }
};

}  // namespace

TEST(HostComputerName, LinuxNamesUpToSixtyFourCharactersWhereThereIsRoomElseEmptied) {
    const std::string cloud = "ip-172-31-22-123";  // 16 characters
    const std::string longest(64, 'h');
    const struct {
        std::string name;
        std::size_t room;
        int code;
        std::string out;
    } cases[] = {
        {"abcdefghijklmno", 15, 1, "abcdefghijklmno"},
        {"short", 15, 1, "short"},
        {cloud, 16, 1, cloud},
        {cloud, 40, 1, cloud},
        {longest, 64, 1, longest},
        {cloud, 15, -542, ""},  // no room: emptied, as when no name comes
        {"abcdefghijklmno", 14, -542, ""},
        {"ab", 1, -542, ""},
        {longest + "h", 80, -542, ""},  // more than a host name can be: emptied
        {"", 15, -542, ""},              // the system gave no name
    };
    for (const auto& c : cases) {
        NameSource source(c.name);
        std::string out(c.room, ' ');
        EXPECT_EQ(computername(&out[0]), c.code) << c.name << " into " << c.room;
        EXPECT_STREQ(out.c_str(), c.out.c_str()) << c.name << " into " << c.room;
    }
}

TEST(HostComputerName, AFailingSourceGives540AndAnEmptyString) {
    NameSource restore;
    platform::set_computer_name_source([]() -> std::string { throw std::runtime_error("no name"); });
    std::string out(15, 'x');
    EXPECT_EQ(computername(&out[0]), -540);
    EXPECT_STREQ(out.c_str(), "");
    EXPECT_EQ(computername(nullptr), -541);
}

TEST(HostComputerName, ThePlatformNameReachesTheOperation) {
    // Without a source the operation reports what the system says.
    NameSource restore;
    const std::string system = platform::computer_name();
    std::string out(64, ' ');
    if (system.empty()) {
        EXPECT_EQ(computername(&out[0]), -542);
    } else {
        EXPECT_EQ(computername(&out[0]), 1);
        EXPECT_EQ(std::string(out.c_str()), system);
    }
}

TEST(HostFileTime, FollowsAZoneChangedAfterStart) {
    lorv_test::ZoneGuard zone;
    const struct {
        const char* tz;
        const char* text;
    } cases[] = {{"UTC0", "01 Jan 1970, 00:00:00:005"},
                 {"JST-9", "01 Jan 1970, 09:00:00:005"},
                 {"EST5", "31 Dec 1969, 19:00:00:005"}};
    for (const auto& c : cases) {
        zone.set(c.tz);
        EXPECT_EQ(lorv::file_time_text(0, 5), c.text) << c.tz;
    }
}
