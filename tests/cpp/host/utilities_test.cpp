// computername with names the test machine does not have: the 15-character
// limit, the room of the output string, and a failing name source.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "host/utilities.h"

namespace {

struct NameSource {
    explicit NameSource(std::string name) {
        lorv::set_computer_name_source([name] { return name; });
    }
    NameSource() = default;
    ~NameSource() { lorv::set_computer_name_source(nullptr); }
};

}  // namespace

TEST(HostComputerName, FifteenCharactersFitSixteenAreRefused) {
    const struct {
        std::string name;
        std::size_t room;
        int code;
        std::string out;
    } cases[] = {
        {"abcdefghijklmno", 15, 1, "abcdefghijklmno"},
        {"short", 15, 1, "short"},
        {"abcdefghijklmnop", 15, -542, ""},       // too long for the machine's name: emptied
        {"abcdefghijklmnop", 40, -542, ""},
        {"abcdefghijklmno", 14, -541, std::string(14, ' ')},  // no room: untouched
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
    lorv::set_computer_name_source([]() -> std::string { throw std::runtime_error("no name"); });
    std::string out(15, 'x');
    EXPECT_EQ(computername(&out[0]), -540);
    EXPECT_STREQ(out.c_str(), "");
    EXPECT_EQ(computername(nullptr), -541);
}
