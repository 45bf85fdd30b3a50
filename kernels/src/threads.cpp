// Thread count setting and the task runner (see threads.h).
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace vorkel {

namespace {

// Settles how many threads a call gets and shares its numbered tasks among them. The count starts
// from the environment or the available cores, then shrinks to fit the work and the tasks. Workers
// draw task numbers from one atomic counter and share a stop flag and one exception slot, while
// the caller works alongside them.
int affinity_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// A positive decimal integer, surrounding blanks allowed; 0 when there is none.
long parse_count(const char* text) {
  if (text == nullptr) return 0;
  // strtol sets errno on overflow but never clears it, so a stale ERANGE would reject a good
  // value.
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE) return 0;
  while (*end == ' ' || *end == '\t') ++end;
  // "8 " gives 8; "8x" and "-2" give 0, which sends thread_setting to the core count.
  if (*end != '\0' || n <= 0) return 0;
  return n;
}

}  // namespace

int thread_setting() {
  const long n = parse_count(std::getenv("LORV_THREADS"));
  const int count = n > 0 ? static_cast<int>(std::min<long>(n, kMaxThreads)) : affinity_cores();
  return std::min(count, kMaxThreads);
}

int threads_for(double work, double work_per_thread, std::ptrdiff_t tasks) {
  const double by_work = work_per_thread > 0 ? work / work_per_thread : 1.0;
  double n = std::min<double>(thread_setting(), by_work);
  n = std::min<double>(n, static_cast<double>(tasks));
  // With a setting of 8, work 10 and 4 per thread, 2.5 truncates to 2.
  return n >= 1.0 ? static_cast<int>(n) : 1;
}

namespace {
// The stop flag of the run_tasks call a worker thread is in (null outside).
thread_local const std::atomic<bool>* tl_stop = nullptr;

// Thrown by a worker that leaves its task because another one failed; never
// the failure run_tasks hands back, since the flag is raised only after that
// is kept.
struct TasksStopped {};
}  // namespace

void leave_if_stopped() {
  if (tl_stop != nullptr && tl_stop->load(std::memory_order_relaxed)) throw TasksStopped{};
}

void run_tasks(std::ptrdiff_t tasks, int threads,
               const std::function<void(std::ptrdiff_t, int)>& task) {
  if (tasks <= 0) return;
  threads = static_cast<int>(std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(threads, tasks)));
  if (threads == 1) {
    for (std::ptrdiff_t t = 0; t < tasks; ++t) task(t, 0);
    return;
  }
  std::atomic<std::ptrdiff_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto work = [&](int worker) {
    tl_stop = &stop;
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::ptrdiff_t t = next.fetch_add(1, std::memory_order_relaxed);
        if (t >= tasks) break;
        task(t, worker);
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
      stop.store(true, std::memory_order_relaxed);
    }
    tl_stop = nullptr;
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(threads - 1));
  for (int i = 1; i < threads; ++i) {
    try {
      pool.emplace_back(work, i);
    } catch (...) {
      break;  // no more threads to be had: the ones running share the tasks
    }
  }
  work(0);
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorkel
