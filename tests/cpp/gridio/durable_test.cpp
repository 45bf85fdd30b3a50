// The durable file primitives: a replacement is the old bytes or the new ones at every
// step it can be killed at, and a temporary a kill left behind is removed only when its
// bytes prove it ours; a file of the user's named like one stays, whatever it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gridio/durable.h"

namespace fs = std::filesystem;

namespace {

std::string text_of(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (gridio::durable::is_temporary_name(e.path().filename().string())) out.push_back(e.path().string());
    return out;
}

class DurableTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/durable_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // replace_file in a child killed at `crashAt`; true when it was killed.
    bool replace_killed(const std::string& path, const std::string& bytes, const std::string& crashAt) {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(10);
            setenv("LORV_CRASH_AT", crashAt.c_str(), 1);
            const bool ok = gridio::durable::replace_file(path, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                          bytes.size());
            _exit(ok ? 0 : 3);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) return true;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return false;
    }
    std::string dir;
};

TEST_F(DurableTest, AReplacementKilledAtAnyStepLeavesTheOldBytesOrTheNew) {
    const std::string file = dir + "/sta.adf";
    const std::string old(32, 'o'), fresh(40, 'n');
    int n = 1;
    for (; n < 50; ++n) {
        SCOPED_TRACE(n);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << old;
        const bool killed = replace_killed(file, fresh, "*:" + std::to_string(n));
        const std::string now = text_of(file);
        EXPECT_TRUE(now == old || now == fresh) << "torn: " << now.size() << " bytes";
        gridio::durable::clean_leftovers(dir);
        EXPECT_TRUE(temporaries(dir).empty());
        if (!killed) {
            EXPECT_EQ(now, fresh);
            break;
        }
    }
    EXPECT_GE(n, 4);  // write, sync, link, rename and the folder's sync
}

TEST_F(DurableTest, OnlyTemporariesWhoseBytesProveThemOursAreRemoved) {
    const std::string file = dir + "/w001001x.adf";
    std::ofstream(file, std::ios::binary) << "old";
    const std::string bytes = "new index bytes";
    ASSERT_TRUE(replace_killed(file, bytes, "rename:1"));  // named, not yet renamed
    const std::vector<std::string> left = temporaries(dir);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(text_of(left[0]), bytes);
    const std::string leaf = fs::path(left[0]).filename().string();
    // Files of the user's under names of the same form: other bytes, a folder, a link.
    const std::string other = dir + "/notes.txt.0123456789abcdef.lvtmp";
    std::ofstream(other) << "my notes";
    const std::string folder = dir + "/sta.adf.00000000000000ff.lvtmp";
    fs::create_directory(folder);
    const std::string link = dir + "/hdr.adf.fedcba9876543210.lvtmp";
    fs::create_symlink(left[0], link);
    std::ofstream(dir + "/" + leaf + ".copy") << bytes;  // the proof is the name and bytes together
    gridio::durable::clean_leftovers(dir);
    EXPECT_FALSE(fs::exists(left[0])) << "our temporary was left";
    EXPECT_EQ(text_of(other), "my notes");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(dir + "/" + leaf + ".copy"));
    EXPECT_EQ(text_of(file), "old");
    // A user's file that takes the very name of a temporary, other bytes in it, is kept,
    // and the replacement still succeeds beside it.
    std::ofstream(left[0]) << "the user's";
    ASSERT_FALSE(replace_killed(file, bytes, ""));
    EXPECT_EQ(text_of(file), bytes);
    EXPECT_EQ(text_of(left[0]), "the user's");
}

}  // namespace
