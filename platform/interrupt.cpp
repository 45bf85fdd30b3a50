/*
 * Combines a polled check and direct requests into one sticky flag, which the installing thread
 * sets from the check and other threads just read.
 */
#include "platform/interrupt.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {
namespace {

std::atomic<InterruptCheck> g_check{nullptr};
std::atomic<bool> g_requested{false};
std::thread::id g_owner;
// Steady-clock nanoseconds of the last call of the check (owner thread only).
long long g_last_poll = 0;
constexpr long long kPollEveryNs = 20'000'000;

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void set_interrupt_check(InterruptCheck check) {
    g_owner = std::this_thread::get_id();
    g_last_poll = 0;
    g_requested.store(false, std::memory_order_relaxed);
    // Stored last, with release: a thread whose acquire load sees this check also sees the g_owner
    // written above.
    g_check.store(check, std::memory_order_release);
}

bool interrupt_requested() {
    if (g_requested.load(std::memory_order_relaxed)) return true;
    InterruptCheck check = g_check.load(std::memory_order_acquire);
    // Past this test only the owner runs, so g_last_poll needs no atomic.
    if (!check || std::this_thread::get_id() != g_owner) return false;
    long long t = now_ns();
    if (t - g_last_poll < kPollEveryNs) return false;
    // Stamped before the check runs: one started at 100 ms allows the next from 120 ms, however
    // long it takes.
    g_last_poll = t;
    if (check() != 0) g_requested.store(true, std::memory_order_relaxed);
    return g_requested.load(std::memory_order_relaxed);
}

void clear_interrupt() { g_requested.store(false, std::memory_order_relaxed); }

void request_interrupt() { g_requested.store(true, std::memory_order_relaxed); }

}  // namespace platform
