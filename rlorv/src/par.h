/* A parallel loop for the package's cell passes (layout changes, checks).
 *
 * lorv_parallel_for(n, min_per_thread, fn, ctx) runs fn(ctx, lo, hi) over
 * pieces [lo, hi) that cover 0 .. n - 1, on up to LORV_THREADS threads (unset
 * or invalid: the cores online), each piece at least min_per_thread items, the
 * calling thread taking the first piece. fn must not call R. Every item is
 * handled by exactly one piece, so a pass whose items are independent gives
 * the same bits for any thread count. Threads that cannot be started leave
 * their pieces to the calling thread. */
#ifndef LORV_PAR_H
#define LORV_PAR_H

#include <stddef.h>
#include <stdint.h>

typedef void (*lorv_piece_fn)(void* ctx, int64_t lo, int64_t hi);

void lorv_parallel_for(int64_t n, int64_t min_per_thread, lorv_piece_fn fn, void* ctx);

/* The thread setting (LORV_THREADS, else the cores online), 1 .. 256. */
int lorv_thread_count(void);

/* Touches every page of a fresh buffer of at least 8 MB on the worker
 * threads, so that its page faults are taken side by side rather than one by
 * one in the single-threaded pass that fills it. The bytes touched are
 * zeroed: only for buffers about to be written whole. */
void lorv_prefault(void* data, size_t bytes);

#endif
