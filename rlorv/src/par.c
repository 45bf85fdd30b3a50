/* See par.h. Threads are started per call and joined before it returns:
 * passes run for milliseconds, a thread start costs tens of microseconds. */
#include "par.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

/* Also the size of the stack arrays in lorv_parallel_for, so both returns of lorv_thread_count
   clamp to it. */
#define MAX_THREADS 256

int lorv_thread_count(void) {
    const char* s = getenv("LORV_THREADS");
    if (s && *s) {
        char* end = NULL;
        long v = strtol(s, &end, 10);
        /* The whole string must parse: "8x" or "0" falls through to the core count, "1000" gives
           256. */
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
    /* Rounds down to keep pieces large enough: 2500 items at a minimum of 1024 give two pieces of
       1250, 2000 items run inline. */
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
        /* Each hi is the next lo, so nothing is skipped or repeated: n = 10, t = 4 cuts at 0, 2,
           5, 7, 10. */
        pieces[k].lo = n * k / t;
        pieces[k].hi = n * (k + 1) / t;
    }
    for (int64_t k = 1; k < t; ++k) started[k] = pthread_create(&ids[k], NULL, run_piece, &pieces[k]) == 0;
    fn(ctx, pieces[0].lo, pieces[0].hi);
    /* The threads read pieces from this stack frame, so all must be joined before returning. */
    for (int64_t k = 1; k < t; ++k) {
        if (started[k]) pthread_join(ids[k], NULL);
        else fn(ctx, pieces[k].lo, pieces[k].hi);
    }
}

typedef struct {
    char* base;
    size_t page;
} touch_ctx;

static void touch_piece(void* p, int64_t lo, int64_t hi) {
    touch_ctx* k = (touch_ctx*)p;
    /* Items are page indices; one write is enough to fault a page in. */
    for (int64_t i = lo; i < hi; ++i) k->base[(size_t)i * k->page] = 0;
}

void lorv_prefault(void* data, size_t bytes) {
    long ps = sysconf(_SC_PAGESIZE);
    size_t page = ps > 0 ? (size_t)ps : 4096u;
    if (bytes < ((size_t)8 << 20)) return;
    /* Pages wholly inside the buffer: the first (partial) one is touched by the
     * allocator's header anyway. */
    uintptr_t first = ((uintptr_t)data + page - 1) & ~(uintptr_t)(page - 1);
    uintptr_t end = (uintptr_t)data + bytes;
    if (end <= first) return;
    touch_ctx k = {(char*)first, page};
    /* The division drops a partial last page. With 4096-byte pages, 1024 pages make 4 MB per
       thread at least. */
    lorv_parallel_for((int64_t)((end - first) / page), 1024, touch_piece, &k);
}
