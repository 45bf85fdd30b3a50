#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/cpp/gio/gio_test_support.h"

using namespace grd_svr;
using namespace gio_test;

namespace {

struct LoadCase {
    const char* folder;
    const char* loaded;       // file expected to be mapped
    float missing;            // its GetMissingFloat
    const char* never_tried;  // file that must not be mapped, or null
};
// gtest finds this by argument-dependent lookup and prints the folder for a failing case instead
// of the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.folder; }

class LoadOrderTest : public BindingFixture, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadOrderTest, FirstLibraryThatMapsIsTheOneBound) {
    const LoadCase& c = GetParam();
    use_fakes(c.folder);
    CGIO_Holder holder;
    ASSERT_TRUE(holder.IsLoaded());
    const std::string expected = fake_folder(c.folder) + "/" + c.loaded;
    // The first check reads the binding's own record, the second asks the dynamic loader; the two
    // have to agree.
    EXPECT_EQ(gio_testing::LoadedLibraryPath(), expected);
    EXPECT_TRUE(is_mapped(expected));
    // The float value comes from the bound library and tells the builds apart; the integer one is
    // INT_MIN + 1 whichever library is bound.
    EXPECT_EQ(GIO_MissingFLT(), c.missing);
    EXPECT_EQ(GIO_MissingINT(), -2147483647);
    EXPECT_EQ(CGIO::MissingInt(), kGIOMissingInt);
    if (c.never_tried) {
        EXPECT_FALSE(is_mapped(fake_folder(c.folder) + "/" + c.never_tried));
    }
    // The counter is a static inside the library and starts at 0 with each fresh mapping, so 1
    // means this load ran the setup exactly once.
    EXPECT_EQ(probe<int (*)()>(expected, "fake_setup_calls"), 1);
}

// In "pair" the first name maps, so the second must stay untouched; in "second" the second name is
// the one bound, which leaves no later name to check.
INSTANTIATE_TEST_SUITE_P(Binding, LoadOrderTest,
                         ::testing::Values(LoadCase{"pair", "avgridio.so", -1.5f, "aigridio.so"},
                                           LoadCase{"second", "aigridio.so", -2.5f, nullptr}),
                         [](const auto& info) { return std::string(info.param.folder); });

// A library that maps but cannot be used: not loaded, unmapped, every wrapper -50.
class UnusableLibraryTest : public BindingFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnusableLibraryTest, LeavesBindingNotLoadedAndUnmapped) {
    use_fakes(GetParam());
    const std::string path = fake_folder(GetParam()) + "/avgridio.so";
    ASSERT_TRUE(std::filesystem::exists(path));
    CGIO_Holder holder;
    EXPECT_FALSE(holder.IsLoaded());
    EXPECT_FALSE(is_mapped(path));
    EXPECT_EQ(gio_testing::LoadedLibraryPath(), "");
    EXPECT_EQ(GridIOSetup(), kGIONotResolved);
    EXPECT_EQ(GridExists("x"), kGIONotResolved);
    int cell = 0;
    EXPECT_EQ(PutWindowCell(0, 0, 0, &cell), kGIONotResolved);
    // The complete aigridio.so beside it is not tried: only the first that maps is.
    ASSERT_TRUE(std::filesystem::exists(fake_folder(GetParam()) + "/aigridio.so"));
    EXPECT_FALSE(is_mapped(fake_folder(GetParam()) + "/aigridio.so"));
}

INSTANTIATE_TEST_SUITE_P(Binding, UnusableLibraryTest, ::testing::Values("incomplete", "setupfail"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(BindingFixture, NameAbsentFromTheFolderIsLookedUpOnTheLoadersPath) {
    gio_testing::SetLibrarySearch(fake_folder("none"), {"onpath_gridio.so"});
    CGIO_Holder holder;
    ASSERT_TRUE(holder.IsLoaded());
    // A library found by the loader is reported under its bare name, with no folder in front.
    EXPECT_EQ(gio_testing::LoadedLibraryPath(), "onpath_gridio.so");
    EXPECT_EQ(GIO_MissingFLT(), -3.5f);
}

TEST_F(BindingFixture, FolderIsSearchedBeforeTheLoadersPath) {
    // Same name in the folder and on the loader's path: the folder's copy is bound.
    gio_testing::SetLibrarySearch(fake_folder("onpath_shadow"), {"onpath_gridio.so"});
    CGIO_Holder holder;
    ASSERT_TRUE(holder.IsLoaded());
    EXPECT_EQ(gio_testing::LoadedLibraryPath(), fake_folder("onpath_shadow") + "/onpath_gridio.so");
    // The copy on the loader's path reports -3.5, as the test above shows, so -4.5 proves that the
    // folder's copy was bound.
    EXPECT_EQ(GIO_MissingFLT(), -4.5f);
}

TEST_F(BindingFixture, NoLibraryFoundLeavesBindingNotLoaded) {
    gio_testing::SetLibrarySearch(fake_folder("none"), {"avgridio.so", "aigridio.so", "no_such_gridio.so"});
    CGIO_Holder holder;
    EXPECT_FALSE(holder.IsLoaded());
    EXPECT_EQ(WindowRows(), kGIONotResolved);
}

TEST_F(BindingFixture, EveryCalledWrapperAnswersMinus50WhileUnloaded) {
    ASSERT_FALSE(CGIO::IsLoaded());
    float f = 0;
    double cs = 0, box[4] = {0, 0, 1, 1}, stats[4];
    int size[2], type = 0, nclass = 0, reclen = 0, ibuf[4];
    float fbuf[4];
    // std::function gives calls with different signatures one type, and the name beside each tells
    // which wrapper failed. The lambdas hold references to the locals above, which outlive the
    // loop.
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"GridIOSetup", [] { return GridIOSetup(); }},
        {"GridIOExit", [] { return GridIOExit(); }},
        {"GetMissingFloat", [&] { return GetMissingFloat(&f); }},
        {"GridExists", [] { return GridExists("g"); }},
        {"GridCopy", [] { return GridCopy("a", "b"); }},
        {"DescribeGridDbl", [&] { return DescribeGridDbl("g", &cs, size, box, stats, &type, &nclass, &reclen); }},
        {"CellLayerCreate", [&] { return CellLayerCreate("g", 2, 1, 1, 1.0, box); }},
        {"CellLayerOpen", [&] { return CellLayerOpen("g", 1, 1, &type, &cs); }},
        {"CellLyrClose", [] { return CellLyrClose(0); }},
        {"CellLyrDelete", [] { return CellLyrDelete("g"); }},
        {"AccessWindowSet", [&] { return AccessWindowSet(box, 1.0, box); }},
        {"WindowRows", [] { return WindowRows(); }},
        {"WindowCols", [] { return WindowCols(); }},
        {"GetWindowRowInt", [&] { return GetWindowRowInt(0, 0, ibuf); }},
        {"GetWindowRowFloat", [&] { return GetWindowRowFloat(0, 0, fbuf); }},
        {"PutWindowRow", [&] { return PutWindowRow(0, 0, ibuf); }},
    };
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), kGIONotResolved) << name;
}

TEST_F(BindingFixture, SecondConstructionWhileLoadedOnlyTraces) {
    use_fakes("pair");
    const std::string path = fake_folder("pair") + "/avgridio.so";
    auto holder = std::make_unique<CGIO_Holder>();
    ASSERT_TRUE(holder->IsLoaded());
    {
        // Started after the first holder was made, so only the second object's lines are
        // collected.
        TraceCapture trace;
        auto second = std::make_unique<CGIO>();
        EXPECT_EQ(trace.lines, std::vector<std::string>{"Constructing CGIO"});
        EXPECT_EQ(probe<int (*)()>(path, "fake_setup_calls"), 1);
        EXPECT_EQ(gio_testing::LoadedLibraryPath(), path);
        // Its destruction unloads the one process-wide binding.
        const int exits = fake_exit_count();
        // The exit count lives in the environment and carries over from earlier tests, so only its
        // increase by one says anything.
        second.reset();
        EXPECT_EQ(trace.lines.back(), "Destructing CGIO");
        EXPECT_EQ(fake_exit_count(), exits + 1);
        EXPECT_FALSE(CGIO::IsLoaded());
    }
    // The first holder goes last, when the binding it made is already gone, so destruction with
    // nothing loaded is exercised too.
    holder.reset();
}

TEST_F(BindingFixture, UnloadCallsExitUnmapsAndForgetsEntryPoints) {
    use_fakes("pair");
    const std::string path = fake_folder("pair") + "/avgridio.so";
    auto holder = std::make_unique<CGIO_Holder>();
    ASSERT_TRUE(holder->IsLoaded());
    EXPECT_EQ(WindowRows(), 0);  // resolved: the fake answers 0
    const int exits = fake_exit_count();
    TraceCapture trace;
    holder.reset();
    EXPECT_EQ(trace.lines, std::vector<std::string>{"Destructing CGIO"});
    EXPECT_EQ(fake_exit_count(), exits + 1);
    EXPECT_FALSE(CGIO::IsLoaded());
    EXPECT_FALSE(is_mapped(path));
    // The same call answered 0 above; -50 now shows that the wrapper no longer goes through a
    // pointer into the unmapped library.
    EXPECT_EQ(WindowRows(), kGIONotResolved);
    // Loading again after an unload works and sets up the library afresh.
    CGIO_Holder again;
    EXPECT_TRUE(again.IsLoaded());
    // Had the old mapping survived, its counter would have gone from 1 to 2.
    EXPECT_EQ(probe<int (*)()>(path, "fake_setup_calls"), 1);
}

TEST_F(BindingFixture, DefaultSearchBindsOurLibraryBesideLorvLib) {
    EXPECT_EQ(gio_testing::DefaultLibraryNames(),
              (std::vector<std::string>{"avgridio.so", "aigridio.so", "gridio_gdal.so"}));
    // Test programs sit in the build root, where lorv_lib.so and gridio_gdal.so land.
    const auto folder = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    EXPECT_EQ(gio_testing::DefaultLibraryFolder(), folder);
    ASSERT_TRUE(std::filesystem::exists(folder + "/gridio_gdal.so"));
    TraceCapture trace;
    CGIO_Holder holder;
    ASSERT_TRUE(holder.IsLoaded());
    EXPECT_EQ(trace.lines.front(), "Constructing CGIO");
    // Our library is last in the default names, so this holds only where neither of the other two
    // can be found.
    EXPECT_EQ(gio_testing::LoadedLibraryPath(), folder + "/gridio_gdal.so");
    EXPECT_EQ(GIO_MissingFLT(), -FLT_MAX);
    // Widening a float to double is exact, so this is the value that code comparing in double
    // sees.
    EXPECT_EQ(static_cast<double>(GIO_MissingFLT()), -3.4028234663852886e+38);
    EXPECT_EQ(GIO_MissingINT(), -2147483647);
    // Needs LORV_SOURCE_DIR in the environment, naming the source tree that holds the test grids.
    const std::string wind = std::string(std::getenv("LORV_SOURCE_DIR")) + "/tests/data/wind";
    EXPECT_EQ(GridExists(wind.c_str()), 1);
    EXPECT_EQ(GridExists((wind + "/no_such").c_str()), 0);
}

// The write-lock entry points are optional: a library without them (the stand-in)
// loads as before and their wrappers answer -50; ours has them, and a grid held
// through them is held against another process's writer until released.
TEST_F(BindingFixture, OptionalWriteLockEntriesAreBoundWhereTheLibraryHasThem) {
    {
        use_fakes("pair");
        CGIO_Holder fake;
        ASSERT_TRUE(fake.IsLoaded());
        EXPECT_EQ(GridLockWrite("/tmp"), kGIONotResolved);
        EXPECT_EQ(GridUnlockWrite(0), kGIONotResolved);
    }
    gio_testing::ResetLibrarySearch();
    CGIO_Holder ours;
    ASSERT_TRUE(ours.IsLoaded());
    // The process id keeps test programs running at the same time out of each other's folder.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("lorv_gio_lock_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const int h = GridLockWrite(dir.c_str());
    ASSERT_GE(h, 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "lvlock.adf"));
    // Another process cannot take it within its wait, then can once it is released.
    auto other_takes = [&] {
        // The child inherits the mapped library and its binding, so it can call the wrapper
        // without loading anything.
        const pid_t pid = fork();
        if (pid == 0) {
            // Ends a child that hangs, so that waitpid below returns.
            alarm(30);
            // Set in the child alone, so the parent's own wait is unchanged.
            setenv("LORV_LOCK_WAIT_MS", "200", 1);
            const int got = GridLockWrite(dir.c_str());
            // _exit skips destructors and exit handlers, so the child neither unloads the binding
            // nor runs the test program's own shutdown. A handle of 0 is valid, hence >= 0.
            _exit(got >= 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_FALSE(other_takes());
    EXPECT_EQ(GridUnlockWrite(h), 1);
    EXPECT_EQ(GridUnlockWrite(h), -3);  // no longer a handle
    EXPECT_FALSE(std::filesystem::exists(dir / "lvlock.adf"));  // the folder is left as it was
    EXPECT_TRUE(other_takes());
    EXPECT_LT(GridLockWrite((dir / "absent").c_str()), 0);
    std::filesystem::remove_all(dir);
}

TEST(ServiceLock, TracesAndExcludesOtherThreads) {
    // The lock can be entered again by its owner, so a try_lock on the test's own thread would
    // succeed even while it is held. Only another thread can tell, and it must release what it
    // took itself.
    auto other_thread_gets_lock = [] {
        bool got = false;
        std::thread t([&] {
            got = ServiceMutex().try_lock();
            if (got) ServiceMutex().unlock();
        });
        t.join();
        return got;
    };
    TraceCapture trace;
    {
        CGIO_ServiceLock outer;
        EXPECT_FALSE(other_thread_gets_lock());
        {
            CGIO_ServiceLock inner;  // the owning thread may enter again
            EXPECT_FALSE(other_thread_gets_lock());
        }
        // Two entries and one exit leave one level held, so the mutex is still closed to others.
        EXPECT_FALSE(other_thread_gets_lock());
    }
    EXPECT_TRUE(other_thread_gets_lock());
    // Nested entries trace as well, which gives two lines each way.
    EXPECT_EQ(trace.lines, (std::vector<std::string>{"Entering critical: A", "Entering critical: A",
                                                     "Leaving critical: A", "Leaving critical: A"}));
}

}  // namespace
