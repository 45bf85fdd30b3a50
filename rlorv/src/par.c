/* See par.h. Threads are started per call and joined before it returns:
 * passes run for milliseconds, a thread start costs tens of microseconds. */
#include "par.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#define MAX_THREADS 256

int lorv_thread_count(void) {
    const char* s = getenv("LORV_THREADS");
    if (s && *s) {
        char* end = NULL;
        long v = strtol(s, &end, 10);
        if (end && *end == '\0' && v >= 1) return v > MAX_THREADS ? MAX_THREADS : (int)v;
    }
    long c = sysconf(_SC_NPROCESSORS_ONLN);
    if (c < 1) c = 1;
    return c > MAX_THREADS ? MAX_THREADS : (int)c;
}

typedef struct {
    lorv_piece_fn fn;
    void* ctx;
    int64_t lo, hi;
} piece;

static void* run_piece(void* p) {
    piece* q = (piece*)p;
    q->fn(q->ctx, q->lo, q->hi);
    return NULL;
}

void lorv_parallel_for(int64_t n, int64_t min_per_thread, lorv_piece_fn fn, void* ctx) {
    if (n <= 0) return;
    if (min_per_thread < 1) min_per_thread = 1;
    int64_t t = lorv_thread_count();
    if (t > n / min_per_thread) t = n / min_per_thread;
    if (t <= 1) {
        fn(ctx, 0, n);
        return;
    }
    piece pieces[MAX_THREADS];
    pthread_t ids[MAX_THREADS];
    int started[MAX_THREADS];
    for (int64_t k = 0; k < t; ++k) {
        pieces[k].fn = fn;
        pieces[k].ctx = ctx;
        pieces[k].lo = n * k / t;
        pieces[k].hi = n * (k + 1) / t;
    }
    for (int64_t k = 1; k < t; ++k) started[k] = pthread_create(&ids[k], NULL, run_piece, &pieces[k]) == 0;
    fn(ctx, pieces[0].lo, pieces[0].hi);
    for (int64_t k = 1; k < t; ++k) {
        if (started[k]) pthread_join(ids[k], NULL);
        else fn(ctx, pieces[k].lo, pieces[k].hi);
    }
}

void lorv_advise_huge(void* data, size_t bytes) {
#if defined(MADV_HUGEPAGE)
    const uintptr_t huge = (uintptr_t)2 << 20;
    if (bytes < 2 * huge) return;
    long ps = sysconf(_SC_PAGESIZE);
    uintptr_t page = ps > 0 ? (uintptr_t)ps : 4096u;
    uintptr_t begin = (uintptr_t)data & ~(page - 1);
    uintptr_t end = ((uintptr_t)data + bytes + page - 1) & ~(page - 1);
    if (end > begin) madvise((void*)begin, end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}
