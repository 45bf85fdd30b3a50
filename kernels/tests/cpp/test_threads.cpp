// The thread setting and the task runner of the kernels package.
#include "threads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

int affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return CPU_COUNT(&set);
}

// Sets LORV_THREADS (or unsets it, for nullptr) for one scope.
class ThreadsEnv {
 public:
  explicit ThreadsEnv(const char* value) {
    const char* old = std::getenv("LORV_THREADS");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv("LORV_THREADS", value, 1); else unsetenv("LORV_THREADS");
  }
  ~ThreadsEnv() {
    if (had_) setenv("LORV_THREADS", old_.c_str(), 1); else unsetenv("LORV_THREADS");
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(VorkelThreadSetting, PositiveIntegersCountOthersFallBackToTheAffinityMask) {
  const int cores = affinity_cores();
  struct Case {
    const char* value;
    int expected;
  };
  const Case cases[] = {
      {"1", 1}, {"2", 2}, {"8", 8}, {" 4 ", 4}, {"4\t", 4}, {"300", vorkel::kMaxThreads},
      {nullptr, cores}, {"", cores}, {"0", cores}, {"-2", cores}, {"abc", cores}, {"3x", cores},
      {"2.5", cores}, {"99999999999999999999999", cores},
  };
  for (const Case& c : cases) {
    ThreadsEnv env(c.value);
    EXPECT_EQ(vorkel::thread_setting(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(VorkelThreadSetting, ThreadsForCapsBySettingWorkAndTasks) {
  ThreadsEnv env("8");
  struct Case {
    double work, per_thread;
    std::ptrdiff_t tasks;
    int expected;
  };
  const Case cases[] = {
      {0, 10, 100, 1},      // no work: one thread
      {35, 10, 100, 3},     // three threads' worth of work
      {1e9, 10, 100, 8},    // the setting caps
      {1e9, 10, 5, 5},      // the tasks cap
      {1e9, 10, 0, 1},      // no tasks: still one thread
      {9.99, 10, 100, 1},   // less than one thread's worth
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vorkel::threads_for(c.work, c.per_thread, c.tasks), c.expected)
        << c.work << " / " << c.per_thread << ", " << c.tasks << " tasks";
  }
}

TEST(VorkelRunTasks, EveryTaskRunsExactlyOnceOnAWorkerOfTheCall) {
  for (std::ptrdiff_t tasks : {0, 1, 2, 3, 7, 64, 1001}) {
    for (int threads : {1, 2, 3, 8}) {
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(tasks));
      for (auto& r : runs) r = 0;
      std::atomic<int> bad_worker{0};
      const std::thread::id caller = std::this_thread::get_id();
      std::atomic<int> zero_elsewhere{0};
      vorkel::run_tasks(tasks, threads, [&](std::ptrdiff_t t, int worker) {
        runs[static_cast<std::size_t>(t)] += 1;
        if (worker < 0 || worker >= threads) bad_worker += 1;
        // Worker 0 is the calling thread, the only one allowed into R.
        if ((worker == 0) != (std::this_thread::get_id() == caller)) zero_elsewhere += 1;
      });
      for (std::ptrdiff_t t = 0; t < tasks; ++t)
        EXPECT_EQ(runs[static_cast<std::size_t>(t)], 1) << "task " << t << " of " << tasks << ", " << threads << " threads";
      EXPECT_EQ(bad_worker, 0);
      EXPECT_EQ(zero_elsewhere, 0);
    }
  }
}

// Four tasks on four threads that each wait until all four have started: each
// worker then holds one, so the one on a given worker can fail.
void fail_on_worker(int failing) {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  auto task = [&](std::ptrdiff_t, int worker) {
    ++started;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started < 4 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    if (worker == failing) throw std::runtime_error("task failed on worker " + std::to_string(worker));
    ++finished;
  };
  try {
    vorkel::run_tasks(4, 4, task);
    ADD_FAILURE() << "no exception from worker " << failing;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "task failed on worker " + std::to_string(failing));
  }
  // Every other task ran to its end before run_tasks returned.
  EXPECT_EQ(started, 4);
  EXPECT_EQ(finished, 3);
}

TEST(VorkelRunTasks, AnExceptionOnAnyWorkerComesBackOnceAllThreadsHaveEnded) {
  fail_on_worker(0);
  fail_on_worker(2);
}

// How many of 100000 tasks run when task 10 fails.
int tasks_run_when_one_fails(int threads) {
  std::atomic<int> ran{0};
  EXPECT_THROW(vorkel::run_tasks(100000, threads,
                                 [&](std::ptrdiff_t t, int) {
                                   ++ran;
                                   if (t == 10) throw std::runtime_error("stop");
                                 }),
               std::runtime_error);
  return ran;
}

TEST(VorkelRunTasks, AFailedTaskStopsTheHandingOutOfTasks) {
  EXPECT_EQ(tasks_run_when_one_fails(1), 11);
  EXPECT_LT(tasks_run_when_one_fails(4), 100000);
}

// Two tasks on two threads: the first to start waits for the other to start,
// then fails; the other polls leave_if_stopped() for up to 10 s. It must leave
// at once, and the failure handed back is the first task's.
TEST(VorkelRunTasks, OtherWorkersLeaveTheirTaskOnceOneFailed) {
  std::atomic<int> started{0};
  std::atomic<bool> waited_out{false};
  const auto t0 = std::chrono::steady_clock::now();
  auto task = [&](std::ptrdiff_t, int) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (started.fetch_add(1) == 0) {
      while (started.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      throw std::runtime_error("first");
    }
    while (std::chrono::steady_clock::now() < deadline) {
      vorkel::leave_if_stopped();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waited_out = true;
  };
  try {
    vorkel::run_tasks(2, 2, task);
    ADD_FAILURE() << "run_tasks did not hand back the failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(started.load(), 2);
  EXPECT_FALSE(waited_out.load());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(VorkelRunTasks, LeaveIfStoppedDoesNothingOutsideAFailedRun) {
  EXPECT_NO_THROW(vorkel::leave_if_stopped());
  std::atomic<int> polls{0};
  vorkel::run_tasks(8, 2, [&](std::ptrdiff_t, int) {
    vorkel::leave_if_stopped();
    ++polls;
  });
  EXPECT_EQ(polls.load(), 8);
  vorkel::run_tasks(3, 1, [&](std::ptrdiff_t, int) {
    vorkel::leave_if_stopped();
    ++polls;
  });
  EXPECT_EQ(polls.load(), 11);
}

}  // namespace
