// How many worker threads a call may use.
//
// One setting governs every kernel that splits its work: the environment
// variable LORV_THREADS, read afresh on every call so that a change made during
// an R session (Sys.setenv) takes effect at the next call. A positive whole
// number up to kMaxThreads is taken as given (1 keeps each kernel on the calling
// thread); anything else - unset, empty, zero, negative, not a number, too
// large - means the cores this process may run on.
#pragma once

namespace platform {

constexpr int kMaxThreads = 1024;

// The cores the process's affinity mask allows (sched_getaffinity), at least 1.
int usable_cores();

// LORV_THREADS as described above, else usable_cores(); always 1..kMaxThreads.
int thread_setting();

// The rule of thread_setting applied to a given text (null for unset).
int parse_thread_setting(const char* text, int cores);

}  // namespace platform
