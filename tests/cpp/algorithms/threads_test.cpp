// The LORV_THREADS setting, the worker team and the parallel loop the kernels
// split their work with.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "algorithms/parallel.h"
#include "platform/threads.h"
#include "thread_setting.h"

namespace {

// Checks how a thread count is chosen and how work is then shared out. The count comes from
// LORV_THREADS or, failing that, from the usable cores; threads_for lowers it for small inputs,
// and parallel_chunks and run_team take a count and run a body on it. The setting belongs to the
// whole process, so tests change it through ScopedThreads, which puts the old value back. Work
// done on other threads is recorded in atomics and asserted after the call returns.
TEST(ThreadSetting, TakesAPositiveCountElseTheCores) {
    struct Case {
        const char* text;
        int expected;  // 0: the cores
    };
    // The fallback of 7 appears nowhere as a setting, so a result of 7 can only mean the text was
    // refused. Blanks around a number are accepted, 1024 is the largest count, and 1025 falls back
    // instead of being cut to 1024.
    const Case cases[] = {{nullptr, 0}, {"", 0},     {"1", 1},   {"3", 3},     {" 5", 5},   {"6 ", 6},
                          {"1024", 1024}, {"0", 0},  {"-2", 0},  {"1025", 0},  {"abc", 0},  {"4x", 0},
                          {"2.5", 0},   {"99999999999999999999", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(platform::parse_thread_setting(c.text, 7), c.expected ? c.expected : 7)
            << (c.text ? c.text : "(unset)");
    EXPECT_EQ(platform::parse_thread_setting(nullptr, 0), 1);  // never below one
}

TEST(ThreadSetting, IsReadOnEveryCall) {
    {
        lorv_test::ScopedThreads three(3);
        EXPECT_EQ(platform::thread_setting(), 3);
    }
    {
        lorv_test::ScopedThreads five(5);
        EXPECT_EQ(platform::thread_setting(), 5);
        // Overwrites the value inside the scope; the scope's end still restores what was set
        // before it.
        setenv("LORV_THREADS", "nonsense", 1);
        EXPECT_EQ(platform::thread_setting(), platform::usable_cores());
    }
}

TEST(ThreadSetting, DefaultIsTheCoresTheAffinityMaskAllows) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(platform::usable_cores(), CPU_COUNT(&all));
    // On a thread restricted to one core the default is one thread.
    lorv_test::ScopedThreads restored_after(1);
    // Both stay at -1 if the affinity call is refused, which makes the checks after the join fail.
    int seen = -1, setting = -1;
    // Affinity is set for the calling thread alone, so narrowing it on a helper leaves the test's
    // own thread with its full mask.
    std::thread t([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &one);
                break;
            }
        if (sched_setaffinity(0, sizeof one, &one) != 0) return;
        seen = platform::usable_cores();
        // This removes the variable for the whole process. The main thread is waiting in join
        // meanwhile, and the scope above restores the value.
        unsetenv("LORV_THREADS");
        setting = platform::thread_setting();
    });
    t.join();
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(setting, 1);
}

TEST(ThreadsFor, EveryWorkerGetsTheMinimumUnlessAnySize) {
    lorv_test::ScopedThreads eight(8);
    // The size is divided by the minimum and rounded down, 1000 / 300 = 3, then held between 1 and
    // the setting. So 599 gives 1, and 1 << 30 gives 8.
    EXPECT_EQ(lorv::threads_for(1000, 300), 3);
    EXPECT_EQ(lorv::threads_for(599, 300), 1);
    EXPECT_EQ(lorv::threads_for(100, 300), 1);
    EXPECT_EQ(lorv::threads_for(1 << 30, 300), 8);
    lorv::parallel_any_size(true);
    EXPECT_EQ(lorv::threads_for(100, 300), 8);
    lorv::parallel_any_size(false);
    // A setting of one thread wins even when any size is allowed. The two scopes end in reverse
    // order, so the value from before the first comes back last.
    lorv_test::ScopedThreads one(1, true);
    EXPECT_EQ(lorv::threads_for(1 << 30, 1), 1);
}

TEST(ParallelChunks, EveryUnitOnceInWholeGrains) {
    const long counts[] = {0, 1, 7, 64, 1001};
    const long grains[] = {1, 3, 64, 5000};
    for (int threads : lorv_test::kThreadCounts)
        for (long count : counts)
            for (long grain : grains) {
                std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
                for (auto& h : hits) h.store(0);
                std::atomic<bool> misaligned{false};
                lorv::parallel_chunks(threads, count, grain, [&](std::int64_t lo, std::int64_t hi) {
                    // A chunk must start on a multiple of the grain, be non-empty, and be a full
                    // grain unless it ends at the count. Seven units in grains of 3 give 0-3, 3-6
                    // and 6-7.
                    if (lo % grain != 0 || (hi != count && hi - lo != grain) || hi <= lo) misaligned = true;
                    for (std::int64_t q = lo; q < hi; ++q) hits[q].fetch_add(1);
                });
                EXPECT_FALSE(misaligned.load()) << threads << " " << count << " " << grain;
                for (long q = 0; q < count; ++q)
                    ASSERT_EQ(hits[q].load(), 1) << "unit " << q << " threads " << threads << " count " << count;
            }
}

TEST(RunTeam, BarrierSeparatesThePhasesAndIdsCoverTheTeam) {
    for (int threads : lorv_test::kThreadCounts) {
        const int phases = 50;
        std::vector<std::atomic<int>> slot(static_cast<std::size_t>(threads));
        for (auto& s : slot) s.store(-1);
        std::atomic<int> wrong{0}, members{0};
        std::atomic<int> team_seen{0};
        lorv::run_team(threads, [&](int id, int team, lorv::CTeamBarrier& barrier) {
            members.fetch_add(1);
            team_seen.store(team);
            for (int p = 0; p < phases; ++p) {
                slot[id].store(p);
                // Holds every member until all have stored p, so the reads below cannot meet a
                // value from the phase before.
                barrier.wait();
                for (int other = 0; other < team; ++other)
                    if (slot[other].load() != p) wrong.fetch_add(1);
                // Without this second wait a quick member could store p + 1 while another is still
                // checking for p.
                barrier.wait();
            }
        });
        EXPECT_EQ(team_seen.load(), threads);
        EXPECT_EQ(members.load(), threads);
        EXPECT_EQ(wrong.load(), 0) << threads;
    }
}

TEST(RunTeam, AFailureInAWorkerReachesTheCaller) {
    for (int threads : lorv_test::kThreadCounts) {
        std::atomic<int> finished{0};
        EXPECT_THROW(lorv::run_team(threads,
                                    [&](int id, int team, lorv::CTeamBarrier&) {
                                        // The last member fails. In a team of one that is also the
                                        // only member, so no one finishes.
                                        if (id == team - 1) throw std::runtime_error("worker");
                                        finished.fetch_add(1);
                                    }),
                     std::runtime_error);
        // The count is read right after the exception arrives, so run_team must let the other
        // members finish before it throws.
        EXPECT_EQ(finished.load(), threads - 1);
    }
}

}  // namespace
