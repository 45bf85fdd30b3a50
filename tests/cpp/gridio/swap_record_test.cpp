// The proof that a swap's entries are ours: who made a record (a process that is
// gone, or whose id was reused, is no maker that lives), which records read as
// complete, and which entries carry the proof.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gridio/swap_record.h"

namespace fs = std::filesystem;

namespace {

long dead_pid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

class SwapRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = (fs::temp_directory_path() / ("lorv_swaprec_" + std::to_string(getpid()))).string();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        swaprec::swaprec_testing::set_maker_for_tests(nullptr);
        fs::remove_all(dir);
    }
    std::string dir;
};

}  // namespace

TEST_F(SwapRecordTest, AMakerLivesOnlyWithItsIdStartTimeAndBoot) {
    const swaprec::Maker me = swaprec::this_process();
    ASSERT_GT(me.start, 0u);
    swaprec::Maker parent = me;
    parent.pid = getppid();
    ASSERT_TRUE(swaprec::process_start(parent.pid, parent.start));
    swaprec::Maker reused = parent;  // the parent's id, another process's start time
    reused.start += 1;
    swaprec::Maker gone = me;
    gone.pid = dead_pid();
    swaprec::Maker other_boot = parent;
    other_boot.boot = "00000000-0000-0000-0000-000000000000";
    const struct {
        const char* what;
        const swaprec::Maker& m;
        bool alive;
    } cases[] = {{"this process", me, true},   {"a live unrelated process", parent, true},
                 {"a reused id", reused, false}, {"an ended process", gone, false},
                 {"another boot", other_boot, false}};
    for (const auto& c : cases) EXPECT_EQ(swaprec::maker_alive(c.m), c.alive) << c.what;
    EXPECT_TRUE(swaprec::is_this_process(me));
    EXPECT_FALSE(swaprec::is_this_process(parent));
}

TEST_F(SwapRecordTest, OnlyCompleteRecordsAndMarkedFoldersAreProof) {
    std::string id;
    swaprec::Record rec;
    ASSERT_TRUE(swaprec::start_swap(dir, swaprec::kServiceKinds, "grid\nwith a line feed", id, rec));
    swaprec::end_swap(id);
    const std::string record = swaprec::join(dir, swaprec::entry_name('j', id));
    swaprec::Record back;
    ASSERT_TRUE(swaprec::read_record(record, back));
    EXPECT_EQ(back.target, "grid\nwith a line feed");
    EXPECT_EQ(back.token, rec.token);
    EXPECT_EQ(back.maker.pid, rec.maker.pid);
    const std::string fresh = swaprec::join(dir, swaprec::entry_name('t', id));
    ASSERT_TRUE(swaprec::make_marked_dir(fresh, rec.token));
    EXPECT_TRUE(swaprec::is_swap_entry(dir, swaprec::entry_name('t', id), swaprec::kServiceKinds));
    EXPECT_TRUE(swaprec::is_swap_entry(dir, swaprec::entry_name('j', id), swaprec::kServiceKinds));
    // The same names under the library's kinds are no proof.
    EXPECT_FALSE(swaprec::is_swap_entry(dir, swaprec::entry_name('n', id), swaprec::kLibraryKinds));
    // A folder of the swap's name holding another token's marker, or something of
    // the user's, is not the swap's.
    const std::string aside = swaprec::join(dir, swaprec::entry_name('a', id));
    ASSERT_TRUE(swaprec::make_marked_dir(aside, std::string(32, 'f')));
    EXPECT_FALSE(swaprec::is_swap_entry(dir, swaprec::entry_name('a', id), swaprec::kServiceKinds));
    const std::string text = [&] {
        std::ifstream in(record);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const struct {
        const char* what;
        std::string content;
    } bad[] = {{"cut short", text.substr(0, text.size() / 2)},
               {"an old form", "lorv grid swap 1\n67\nend\n"},
               {"a bad token", "lorv grid swap 2\ntoken zz\nmaker 1 1 -\ngrid 67\nend\n"},
               {"a path for a name", "lorv grid swap 2\ntoken " + rec.token + "\nmaker 1 1 -\ngrid 2f6574632f78\nend\n"},
               {"more after the end", text + "x\n"},
               {"far too long", text + std::string(8192, 'x')}};
    for (const auto& b : bad) {
        const std::string p = swaprec::join(dir, "lvj00zzz_0000");
        { std::ofstream(p) << b.content; }
        swaprec::Record r;
        EXPECT_FALSE(swaprec::read_record(p, r)) << b.what;
        fs::remove(p);
    }
    // Settling an abandoned swap removes its marked folders and record, its maker
    // being this process outside the swap; a folder of another token stays.
    swaprec::GridOps ops{[](const std::string& a, const std::string& b) { return std::rename(a.c_str(), b.c_str()) == 0; },
                         [](const std::string& p) { swaprec::discard_marked_dir(p); }};
    swaprec::settle_folder(dir, swaprec::kServiceKinds, ops, true);  // this process's own are left
    EXPECT_TRUE(fs::exists(record));
    swaprec::settle_folder(dir, swaprec::kServiceKinds, ops, false);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(aside));
}

namespace {

std::string text_of(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

// The commit of a swap, with and without the exchange: the new folder ends at the
// grid's name, the old one and the record are gone, the new one carries no marker;
// with the exchange no step sees the name empty or a folder set aside, without it
// the old folder passes through the aside name. Recovery after the exchange keeps
// the grid at the name (the new one) and removes the old one under the fresh name.
TEST_F(SwapRecordTest, TheCommitExchangesTheFoldersOrFallsBackToTwoRenames) {
    const swaprec::GridOps ops{
        [](const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; },
        [](const std::string& p) { swaprec::discard_marked_dir(p); }};
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "without the exchange" : "with the exchange");
        swaprec::swaprec_testing::refuse_exchange(refused);
        const std::string target = dir + "/g";
        fs::create_directory(target);
        std::ofstream(target + "/hdr.adf") << "old";
        std::string id;
        swaprec::Record rec;
        ASSERT_TRUE(swaprec::start_swap(dir, swaprec::kLibraryKinds, "g", id, rec));
        const std::string fresh = swaprec::join(dir, swaprec::entry_name('n', id));
        const std::string aside = swaprec::join(dir, swaprec::entry_name('o', id));
        const std::string record = swaprec::join(dir, swaprec::entry_name('r', id));
        ASSERT_TRUE(swaprec::make_marked_dir(fresh, rec.token));
        std::ofstream(fresh + "/hdr.adf") << "new";
        std::vector<int> steps;
        std::vector<std::string> befores;
        const swaprec::CommitHooks hooks{[&](const char* what) { befores.push_back(what); },
                                         [&](int s) {
                                             steps.push_back(s);
                                             // A whole grid at the name at every step but the fallback's aside.
                                             if (s != swaprec::kOldSetAside) {
                                                 EXPECT_TRUE(fs::exists(target + "/hdr.adf")) << s;
                                             }
                                             if (s == swaprec::kNewInPlace) {
                                                 EXPECT_EQ(text_of(target + "/hdr.adf"), "new");
                                                 EXPECT_EQ(fs::exists(aside), refused);
                                                 EXPECT_EQ(text_of((refused ? aside : fresh) + "/hdr.adf"), "old");
                                             }
                                         }};
        ASSERT_EQ(swaprec::commit_swap(target, fresh, aside, record, rec.token, ops, hooks), swaprec::Commit::Done);
        swaprec::end_swap(id);
        const std::vector<int> want = refused ? std::vector<int>{swaprec::kOldMarked, swaprec::kOldSetAside,
                                                                 swaprec::kNewInPlace, swaprec::kOldRemoved}
                                              : std::vector<int>{swaprec::kOldMarked, swaprec::kNewInPlace,
                                                                 swaprec::kOldRemoved};
        EXPECT_EQ(steps, want);
        EXPECT_EQ(std::count(befores.begin(), befores.end(), std::string("rename")), refused ? 2 : 1);
        EXPECT_EQ(text_of(target + "/hdr.adf"), "new");
        EXPECT_FALSE(fs::exists(target + "/" + swaprec::kMarkerFile));
        for (const std::string& p : {fresh, aside, record}) EXPECT_FALSE(fs::exists(p)) << p;
        fs::remove_all(target);
    }
    swaprec::swaprec_testing::refuse_exchange(false);
    // Stopped right after the exchange by a process that is gone: recovery keeps the
    // new grid at the name and removes the old one beside it.
    const std::string target = dir + "/h";
    fs::create_directory(target);
    std::ofstream(target + "/hdr.adf") << "old";
    swaprec::Maker gone = swaprec::this_process();
    gone.pid = dead_pid();
    swaprec::swaprec_testing::set_maker_for_tests(&gone);
    std::string id;
    swaprec::Record rec;
    ASSERT_TRUE(swaprec::start_swap(dir, swaprec::kLibraryKinds, "h", id, rec));
    swaprec::swaprec_testing::set_maker_for_tests(nullptr);
    swaprec::end_swap(id);
    const std::string fresh = swaprec::join(dir, swaprec::entry_name('n', id));
    ASSERT_TRUE(swaprec::make_marked_dir(fresh, rec.token));
    std::ofstream(fresh + "/hdr.adf") << "new";
    ASSERT_TRUE(swaprec::write_marker(target, rec.token));
    ASSERT_EQ(swaprec::exchange_entries(target, fresh), swaprec::Exchange::Done);
    EXPECT_EQ(text_of(target + "/hdr.adf"), "new");
    swaprec::settle_folder(dir, swaprec::kLibraryKinds, ops, false);
    EXPECT_EQ(text_of(target + "/hdr.adf"), "new");
    EXPECT_FALSE(fs::exists(target + "/" + swaprec::kMarkerFile));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(swaprec::join(dir, swaprec::entry_name('r', id))));
}

}  // namespace
