// Worker threads inside one call.
//
// A call splits its result into tasks whose cells depend on nothing another
// task writes, so the cells come out the same bits whichever thread computes
// them and however many there are. Threads start and end inside run_tasks;
// they see only plain buffers (pointers taken on R's thread before the call,
// to objects R keeps alive and never moves) and never call into R. R's thread
// takes tasks too and is the only one that checks for a user interrupt.
//
// Thread count: the environment variable LORV_THREADS (a positive integer; 1
// gives the plain one-thread path), else the cores the process may run on.
#ifndef VORKEL_THREADS_H
#define VORKEL_THREADS_H

#include <cstddef>
#include <functional>

namespace vorkel {

// LORV_THREADS when it holds a positive integer (at most kMaxThreads), else the
// number of cores in the process's affinity mask.
int thread_setting();

constexpr int kMaxThreads = 256;

// How many threads a call with `work` units should use: the setting, but no
// more than one per `work_per_thread` units (a thread must pay for its start)
// and no more than there are tasks; at least 1.
int threads_for(double work, double work_per_thread, std::ptrdiff_t tasks);

// How many tasks to cut a call into for `threads` threads: several per thread,
// so that threads slowed by others' work share the rest; one for one thread.
inline std::ptrdiff_t tasks_wanted(int threads) {
  return threads > 1 ? 4 * static_cast<std::ptrdiff_t>(threads) : 1;
}

// Runs task(t, worker) for t = 0 .. tasks - 1 on `threads` threads, R's thread
// being worker 0 and the others 1 .. threads - 1; each task runs exactly once,
// in no fixed order. The first exception any task throws stops the handing out
// of tasks; it is rethrown here once every thread has ended. Should a thread
// fail to start, the threads that did start take its share.
void run_tasks(std::ptrdiff_t tasks, int threads,
               const std::function<void(std::ptrdiff_t, int)>& task);

// Lets a pending R interrupt through, on worker 0 (R's thread) only: it then
// leaves as an exception, which run_tasks hands back once the others stop.
// The other workers leave their task there once any task has failed, so that
// the interrupt does not wait for the tasks they are in.
void poll_interrupt(int worker);

// Inside run_tasks, on a worker thread: leaves the task (by an exception that
// run_tasks drops) once another task has failed; else does nothing.
void leave_if_stopped();

}  // namespace vorkel

#endif
