// One writer at a time per grid: the lock nests in one thread, holds off another
// thread and another process for the lock wait and then refuses them (the writer's
// busy code), leaves the folder as it was when released, and follows a folder that
// was replaced while a writer waited. Readers are never held up. The other process
// is real (fork) with a watchdog; waits are shortened through LORV_LOCK_WAIT_MS.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "gridio/grid_lock.h"
#include "gridio/gridio_codes.h"
#include "tests/cpp/gridio/gridio_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace gridio_test;

class GridLockTest : public GridioTest {
protected:
    void SetUp() override {
        GridioTest::SetUp();
        setenv("LORV_LOCK_WAIT_MS", "300", 1);
    }
    void TearDown() override {
        unsetenv("LORV_LOCK_WAIT_MS");
        GridioTest::TearDown();
    }
    // Runs `work` in a child process; its exit code.
    static int in_child(const std::function<int()>& work) {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(30);
            _exit(work());
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }
};

}  // namespace

TEST_F(GridLockTest, NestsInAThreadAndHoldsOffOtherThreadsAndProcesses) {
    const std::string g = copy_data("wind");
    const auto before = file_bytes(g);
    gridio::GridLock outer, inner;
    ASSERT_EQ(outer.acquire(g), gridio::kOk);
    ASSERT_EQ(inner.acquire(g), gridio::kOk);  // the same thread: nested
    int other_thread = 0;
    auto start = std::chrono::steady_clock::now();
    std::thread([&] {
        gridio::GridLock l;
        other_thread = l.acquire(g);
    }).join();
    EXPECT_EQ(other_thread, gridio::kBusy);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(in_child([&] {
                  gridio::GridLock l;
                  return l.acquire(g) == gridio::kBusy ? 0 : 1;
              }),
              0);
    // The library's own writers are refused too; its readers read.
    EXPECT_EQ(in_child([&] {
                  window_of_grid(g);
                  int type = 0;
                  double cs = 0;
                  if (CellLayerOpen(g.c_str(), 2, 1, &type, &cs) >= 0) return 1;
                  if (CellLyrDelete(g.c_str()) >= 0) return 2;
                  if (GridRename(g.c_str(), (g + "_moved").c_str()) >= 0) return 3;
                  const int h = CellLayerOpen(g.c_str(), 1, 1, &type, &cs);
                  if (h < 0) return 4;
                  return CellLyrClose(h) == 1 ? 0 : 5;
              }),
              0);
    inner.release();
    EXPECT_EQ(in_child([&] {
                  gridio::GridLock l;
                  return l.acquire(g) == gridio::kBusy ? 0 : 1;
              }),
              0);  // still held by the outer one
    outer.release();
    EXPECT_EQ(in_child([&] {
                  gridio::GridLock l;
                  return l.acquire(g) == gridio::kOk ? 0 : 1;
              }),
              0);
    EXPECT_EQ(file_bytes(g), before);  // no lock file left behind
}

TEST_F(GridLockTest, AWaiterLocksTheFolderThatReplacedTheOneItWaitedFor) {
    setenv("LORV_LOCK_WAIT_MS", "5000", 1);
    const std::string g = tmp + "/g";
    fs::create_directory(g);
    gridio::GridLock holder;
    ASSERT_EQ(holder.acquire(g), gridio::kOk);
    int got = 0;
    std::thread waiter([&] {
        gridio::GridLock l;
        got = l.acquire(g);
        // It holds the new folder's lock file, the one now at the path.
        got = got == gridio::kOk && fs::exists(g + "/" + gridio::kLockFile) ? 1 : -1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The grid is replaced by a new folder (as a swap does) while the waiter waits.
    fs::rename(g, tmp + "/old");
    fs::create_directory(g);
    holder.release();
    waiter.join();
    EXPECT_EQ(got, 1);
    EXPECT_FALSE(fs::exists(g + "/" + gridio::kLockFile));
    // No folder, nothing to lock.
    gridio::GridLock none;
    EXPECT_EQ(none.acquire(tmp + "/absent"), gridio::kNotFound);
}

// A writer killed while it held the lock leaves the lock file: the kernel frees the
// lock, the next writer takes it, and the next reader's open removes the file, so
// that nothing of ours stays in the grid. A lock file a live writer holds stays.
TEST_F(GridLockTest, TheLockFileOfAKilledWriterIsTakenAndRemoved) {
    const std::string g = copy_data("wind");
    const auto before = file_bytes(g);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        gridio::GridLock l;
        if (l.acquire(g) != gridio::kOk) _exit(1);
        (void)!write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_TRUE(fs::exists(g + "/" + gridio::kLockFile));
    window_of_grid(g);
    int type = 0;
    double cs = 0;
    int h = CellLayerOpen(g.c_str(), 1, 1, &type, &cs);  // a reader, while the writer lives
    ASSERT_GE(h, 0);
    EXPECT_EQ(CellLyrClose(h), 1);
    EXPECT_TRUE(fs::exists(g + "/" + gridio::kLockFile));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(fs::exists(g + "/" + gridio::kLockFile));  // left by the kill
    h = CellLayerOpen(g.c_str(), 1, 1, &type, &cs);
    ASSERT_GE(h, 0);
    EXPECT_EQ(CellLyrClose(h), 1);
    EXPECT_EQ(file_bytes(g), before);
    // And a writer after a kill is not held up by the file.
    const pid_t again = fork();
    if (again == 0) {
        alarm(30);
        gridio::GridLock l;
        if (l.acquire(g) != gridio::kOk) _exit(1);
        raise(SIGKILL);
    }
    waitpid(again, nullptr, 0);
    gridio::GridLock l;
    EXPECT_EQ(l.acquire(g), gridio::kOk);
    l.release();
    EXPECT_EQ(file_bytes(g), before);
}

