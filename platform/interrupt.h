// Letting a long call stop early when the user asks (Ctrl-C in R).
//
// lorv_lib does not link R. The R front end installs a check function that
// asks R, without unwinding anything, whether an interrupt is pending; long
// loops and waits poll interrupt_requested() and, when it answers true, stop
// cleanly and return kInterruptedCode. Without an installed check nothing is
// ever interrupted, so plain .C callers see the behaviour they always had.
#pragma once

namespace platform {

// Answers nonzero when the user asked to stop. Called only on the thread that
// installed it (R's thread).
using InterruptCheck = int (*)();

// The code every operation answers when it stopped on the user's request.
constexpr int kInterruptedCode = -99;

// Installs `check` (null removes it) for the calling thread and clears any
// pending request.
void set_interrupt_check(InterruptCheck check);

// True once the user asked to stop the current call. On the installing
// thread it runs the check at most every 20 ms of wall time (a clock read
// between); on other threads (workers) it only reads the flag the installing
// thread set. Sticky until clear_interrupt().
bool interrupt_requested();

// Forgets a pending request; entry points call it as they start.
void clear_interrupt();

// Marks a request as if the user had asked (tests, and code that learns of
// an interrupt another way).
void request_interrupt();

}  // namespace platform
