/* The native side of tiled work on grids larger than memory (R/tiles.R).
 *
 * - Block reads and writes straight between lorv_lib's row-major buffers and
 *   R matrices (R's orientation), one pass each way, so a tile costs its R
 *   matrix and one library buffer, not the several copies .C makes.
 * - An advisory lock (flock) that serialises the block writes of several
 *   processes into one grid; the kernel lets it go when a process dies.
 * - The merge of patch labels across the borders of full-width bands: a
 *   union-find over the patches that touch a band's top or bottom row. A
 *   patch's final label is its rank by its first cell in row-major order over
 *   the whole grid, as the whole-grid scan numbers them. Cost: linear in the
 *   border cells, plus a sort of the border patches of each band.
 * - The relabelling of one band's local labels into final labels.
 * - Swapping two folders in one step (renameat2 RENAME_EXCHANGE), so that a
 *   grid replaced under its name is old or new for every reader.
 */
#define _GNU_SOURCE
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <errno.h>
#include <fcntl.h>
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef int (*readblock_int_fn)(int*, char**, int*, int*, int*, int*, int*, int*, int*);
typedef int (*readblock_dbl_fn)(int*, char**, int*, int*, int*, int*, int*, double*, double*);
typedef int (*writeblock_int_fn)(int*, char**, int*, int*, int*, int*, int*, int*, int*);
typedef int (*writeblock_dbl_fn)(int*, char**, int*, int*, int*, int*, double*, double*, int*);

static DL_FUNC tile_entry(SEXP fn) {
    DL_FUNC f = R_ExternalPtrAddrFn(fn);
    if (!f) error("no entry point");
    return f;
}

static char* tile_name(SEXP name) {
    if (TYPEOF(name) != STRSXP || LENGTH(name) != 1) error("one grid name expected");
    const char* src = CHAR(STRING_ELT(name, 0));
    char* c = R_alloc(strlen(src) + 1, 1);
    strcpy(c, src);
    return c;
}

/* Block of grid `name` through readblock twin `fn`: rows row..row+nrow-1 and
 * columns col..col+ncol-1 (1-based) widened by `halo` cells on every side,
 * cells outside the grid missing. Answers list(code, matrix or NULL), the
 * matrix (nrow + 2 halo) x (ncol + 2 halo) in R's orientation with NA for
 * missing cells. */
SEXP lorv_tile_read(SEXP fn, SEXP name, SEXP is_int, SEXP row, SEXP col, SEXP nrow, SEXP ncol, SEXP halo) {
    int y = asInteger(row), x = asInteger(col), yc = asInteger(nrow), xc = asInteger(ncol), h = asInteger(halo);
    if (yc <= 0 || xc <= 0 || h < 0) error("a block of at least one cell expected");
    R_xlen_t nr = (R_xlen_t)yc + 2 * (R_xlen_t)h, nc = (R_xlen_t)xc + 2 * (R_xlen_t)h;
    if ((double)nr * (double)nc > (double)INT_MAX || nr > INT_MAX || nc > INT_MAX) error("block too large");
    DL_FUNC f = tile_entry(fn);
    char* cname = tile_name(name);
    int code = 0;
    SEXP res = PROTECT(allocVector(VECSXP, 2));
    if (asLogical(is_int)) {
        int* buf = (int*)malloc((size_t)(nr * nc) * sizeof(int));
        if (!buf) error("cannot allocate a block of %.0f cells", (double)(nr * nc));
        int missing = NA_INTEGER;
        ((readblock_int_fn)f)(&code, &cname, &y, &x, &yc, &xc, &h, &missing, buf);
        if (code == 1) {
            SEXP m = allocMatrix(INTSXP, (int)nr, (int)nc);
            SET_VECTOR_ELT(res, 1, m);
            int* o = INTEGER(m);
            for (R_xlen_t r = 0; r < nr; ++r)
                for (R_xlen_t c = 0; c < nc; ++c) o[r + c * nr] = buf[r * nc + c];
        }
        free(buf);
    } else {
        double* buf = (double*)malloc((size_t)(nr * nc) * sizeof(double));
        if (!buf) error("cannot allocate a block of %.0f cells", (double)(nr * nc));
        double missing = R_NaN;
        ((readblock_dbl_fn)f)(&code, &cname, &y, &x, &yc, &xc, &h, &missing, buf);
        if (code == 1) {
            SEXP m = allocMatrix(REALSXP, (int)nr, (int)nc);
            SET_VECTOR_ELT(res, 1, m);
            double* o = REAL(m);
            for (R_xlen_t r = 0; r < nr; ++r)
                for (R_xlen_t c = 0; c < nc; ++c) {
                    double v = buf[r * nc + c];
                    o[r + c * nr] = isnan(v) ? NA_REAL : v;
                }
        }
        free(buf);
    }
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    UNPROTECT(1);
    return res;
}

/* Writes matrix m (R's orientation; NA for missing) as the block at (row,
 * col) of grid `name` through writeblock twin `fn`, opaque. Integer and
 * logical matrices go to the integer twin, doubles to the double twin with
 * -FLT_MAX marking missing cells. Answers the library's code; -1 when a
 * double cell is infinite or beyond single precision (nothing written). */
SEXP lorv_tile_write(SEXP fn, SEXP name, SEXP m, SEXP row, SEXP col) {
    SEXP dim = getAttrib(m, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || LENGTH(dim) != 2) error("a matrix expected");
    int yc = INTEGER(dim)[0], xc = INTEGER(dim)[1], y = asInteger(row), x = asInteger(col), t = 0;
    if (yc <= 0 || xc <= 0) error("a block of at least one cell expected");
    R_xlen_t nr = yc, nc = xc;
    DL_FUNC f = tile_entry(fn);
    char* cname = tile_name(name);
    int code = 0;
    if (TYPEOF(m) == INTSXP || TYPEOF(m) == LGLSXP) {
        const int* v = TYPEOF(m) == INTSXP ? INTEGER(m) : LOGICAL(m);
        int* buf = (int*)malloc((size_t)(nr * nc) * sizeof(int));
        if (!buf) error("cannot allocate a block of %.0f cells", (double)(nr * nc));
        for (R_xlen_t r = 0; r < nr; ++r)
            for (R_xlen_t c = 0; c < nc; ++c) buf[r * nc + c] = v[r + c * nr];
        int missing = NA_INTEGER;
        ((writeblock_int_fn)f)(&code, &cname, &y, &x, &yc, &xc, &missing, buf, &t);
        free(buf);
    } else if (TYPEOF(m) == REALSXP) {
        const double* v = REAL(m);
        double* buf = (double*)malloc((size_t)(nr * nc) * sizeof(double));
        if (!buf) error("cannot allocate a block of %.0f cells", (double)(nr * nc));
        double missing = -FLT_MAX;
        int bad = 0;
        for (R_xlen_t r = 0; r < nr && !bad; ++r)
            for (R_xlen_t c = 0; c < nc; ++c) {
                double z = v[r + c * nr];
                if (isnan(z)) z = missing;
                else if (!(fabs(z) <= FLT_MAX)) { bad = 1; break; }
                buf[r * nc + c] = z;
            }
        if (bad) {
            free(buf);
            return ScalarInteger(-1);
        }
        ((writeblock_dbl_fn)f)(&code, &cname, &y, &x, &yc, &xc, &missing, buf, &t);
        free(buf);
    } else error("integer, logical or double cells expected");
    return ScalarInteger(code);
}

/* An exclusive lock on file `path` (made if absent), without waiting:
 * answers the descriptor, or -1 while another process holds it. Any other
 * failure is an R error naming the file. */
SEXP lorv_tile_trylock(SEXP path) {
    const char* p = CHAR(STRING_ELT(path, 0));
    int fd = open(p, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) error("cannot open the lock file %s: %s", p, strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        if (e == EWOULDBLOCK || e == EINTR) return ScalarInteger(-1);
        error("cannot lock %s: %s", p, strerror(e));
    }
    return ScalarInteger(fd);
}

SEXP lorv_tile_unlock(SEXP fd) {
    int d = asInteger(fd);
    if (d >= 0) close(d);
    return R_NilValue;
}

/* Exchanges folders a and b in one step; answers 0, or errno (EINVAL where
 * the file system cannot exchange, ENOSYS where the kernel cannot). */
SEXP lorv_tile_exchange(SEXP a, SEXP b) {
#ifdef SYS_renameat2
    const char* pa = CHAR(STRING_ELT(a, 0));
    const char* pb = CHAR(STRING_ELT(b, 0));
    long r = syscall(SYS_renameat2, AT_FDCWD, pa, AT_FDCWD, pb, 2 /* RENAME_EXCHANGE */);
    return ScalarInteger(r == 0 ? 0 : errno);
#else
    (void)a;
    (void)b;
    return ScalarInteger(ENOSYS);
#endif
}

/* ---- patch labels across band borders ---- */

typedef struct {
    int band;
    int label;
} node_key;

static int find_root(int* parent, int i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

/* The smaller node (earlier first cell) becomes the root. */
static void unite(int* parent, int a, int b) {
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a == b) return;
    if (a < b) parent[b] = a; else parent[a] = b;
}

static int cmp_int(const void* a, const void* b) {
    int x = *(const int*)a, y = *(const int*)b;
    return (x > y) - (x < y);
}

/* Index of label l among the sorted distinct labels lab[0..n-1]. */
static int find_label(const int* lab, int n, int l) {
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (lab[mid] == l) return mid;
        if (lab[mid] < l) lo = mid + 1; else hi = mid - 1;
    }
    return -1;
}

/* counts: patches of each band (local labels 1..counts[b]). top, bottom:
 * lists of integer vectors, band b's first and last row of local labels (NA
 * for cells without a patch); top_v, bottom_v: the cell values of those rows.
 * directions 4 or 8. Answers list(base, nonfirst, global, total): for band b,
 * base[b] = the patches whose first cell lies in an earlier band, nonfirst[[b]]
 * = the sorted local labels of band b that belong to a patch whose first cell
 * lies elsewhere, global[[b]] = their final labels; total = patches in all. */
SEXP lorv_tile_merge(SEXP counts, SEXP top, SEXP bottom, SEXP top_v, SEXP bottom_v, SEXP directions) {
    int nb = LENGTH(counts);
    int dirs = asInteger(directions);
    const int* cnt = INTEGER(counts);
    if (LENGTH(top) != nb || LENGTH(bottom) != nb || LENGTH(top_v) != nb || LENGTH(bottom_v) != nb)
        error("one top and one bottom row per band expected");
    /* Border patches of each band: sorted distinct labels of its two rows. */
    int** lab = (int**)R_alloc(nb, sizeof(int*));
    int* nlab = (int*)R_alloc(nb, sizeof(int));
    int* first_node = (int*)R_alloc(nb + 1, sizeof(int));
    int width = -1;
    int64_t total_nodes = 0;
    for (int b = 0; b < nb; ++b) {
        SEXP t = VECTOR_ELT(top, b), u = VECTOR_ELT(bottom, b);
        int w = LENGTH(t);
        if (LENGTH(u) != w || LENGTH(VECTOR_ELT(top_v, b)) != w || LENGTH(VECTOR_ELT(bottom_v, b)) != w)
            error("rows of different widths");
        if (width < 0) width = w;
        else if (w != width) error("bands of different widths");
        int* l = (int*)R_alloc(2 * (size_t)w, sizeof(int));
        int k = 0;
        for (int c = 0; c < w; ++c) {
            if (INTEGER(t)[c] != NA_INTEGER) l[k++] = INTEGER(t)[c];
            if (INTEGER(u)[c] != NA_INTEGER) l[k++] = INTEGER(u)[c];
        }
        qsort(l, (size_t)k, sizeof(int), cmp_int);
        int d = 0;
        for (int i = 0; i < k; ++i)
            if (d == 0 || l[d - 1] != l[i]) l[d++] = l[i];
        for (int i = 0; i < d; ++i)
            if (l[i] < 1 || l[i] > cnt[b]) error("label %d outside 1..%d in band %d", l[i], cnt[b], b + 1);
        lab[b] = l;
        nlab[b] = d;
        first_node[b] = (int)total_nodes;
        total_nodes += d;
        if (total_nodes > INT_MAX) error("too many patches on band borders");
    }
    first_node[nb] = (int)total_nodes;
    int* parent = (int*)R_alloc(total_nodes > 0 ? (size_t)total_nodes : 1, sizeof(int));
    for (int i = 0; i < total_nodes; ++i) parent[i] = i;
    /* Unite across each border: bottom row of band b with top row of b + 1. */
    for (int b = 0; b + 1 < nb; ++b) {
        const int* ul = INTEGER(VECTOR_ELT(bottom, b));
        const int* dl = INTEGER(VECTOR_ELT(top, b + 1));
        SEXP uv = VECTOR_ELT(bottom_v, b), dv = VECTOR_ELT(top_v, b + 1);
        const int* uvi = INTEGER(uv);
        const int* dvi = INTEGER(dv);
        for (int c = 0; c < width; ++c) {
            if (ul[c] == NA_INTEGER) continue;
            int a = first_node[b] + find_label(lab[b], nlab[b], ul[c]);
            for (int dc = -1; dc <= 1; ++dc) {
                if (dirs == 4 && dc != 0) continue;
                int cc = c + dc;
                if (cc < 0 || cc >= width || dl[cc] == NA_INTEGER || dvi[cc] != uvi[c]) continue;
                unite(parent, a, first_node[b + 1] + find_label(lab[b + 1], nlab[b + 1], dl[cc]));
            }
        }
    }
    /* Non-first patches of each band and their roots. */
    SEXP base = PROTECT(allocVector(REALSXP, nb));
    SEXP nonfirst = PROTECT(allocVector(VECSXP, nb));
    SEXP global = PROTECT(allocVector(VECSXP, nb));
    /* Final label of each root node, known once its band is reached: roots
     * precede the nodes they hold, so one pass in node order suffices. */
    double* node_label = (double*)R_alloc(total_nodes > 0 ? (size_t)total_nodes : 1, sizeof(double));
    double before = 0;
    for (int b = 0; b < nb; ++b) {
        REAL(base)[b] = before;
        int nf = 0;
        for (int i = 0; i < nlab[b]; ++i)
            if (find_root(parent, first_node[b] + i) != first_node[b] + i) ++nf;
        SEXP vl = PROTECT(allocVector(INTSXP, nf));
        SEXP vg = PROTECT(allocVector(REALSXP, nf));
        int k = 0;
        for (int i = 0; i < nlab[b]; ++i) {
            int node = first_node[b] + i, root = find_root(parent, node);
            if (root == node) {
                /* A first patch: rank among the first patches of this band. */
                node_label[node] = before + lab[b][i] - k;
            } else {
                node_label[node] = node_label[root];
                INTEGER(vl)[k] = lab[b][i];
                REAL(vg)[k] = node_label[root];
                ++k;
            }
        }
        SET_VECTOR_ELT(nonfirst, b, vl);
        SET_VECTOR_ELT(global, b, vg);
        UNPROTECT(2);
        before += cnt[b] - nf;
    }
    SEXP res = PROTECT(allocVector(VECSXP, 4));
    SET_VECTOR_ELT(res, 0, base);
    SET_VECTOR_ELT(res, 1, nonfirst);
    SET_VECTOR_ELT(res, 2, global);
    SET_VECTOR_ELT(res, 3, ScalarReal(before));
    UNPROTECT(4);
    return res;
}

/* Final labels of a band in place of its local ones: label l (1..count)
 * becomes global[i] when l = nonfirst[i], else base + l - (the non-first
 * labels below l). NA stays NA. Answers a new integer matrix. */
SEXP lorv_tile_relabel(SEXP labels, SEXP count, SEXP base, SEXP nonfirst, SEXP global) {
    int n = asInteger(count);
    double b0 = asReal(base);
    int k = LENGTH(nonfirst);
    const int* nf = INTEGER(nonfirst);
    const double* gl = REAL(global);
    if (TYPEOF(labels) != INTSXP) error("integer labels expected");
    if (b0 + n > INT_MAX) error("more patches than integer labels hold");
    int* map = (int*)R_alloc((size_t)n + 1, sizeof(int));
    int j = 0;
    for (int l = 1; l <= n; ++l) {
        if (j < k && nf[j] == l) {
            map[l] = (int)gl[j];
            ++j;
        } else map[l] = (int)(b0 + l - j);
    }
    R_xlen_t len = XLENGTH(labels);
    SEXP out = PROTECT(allocVector(INTSXP, len));
    const int* in = INTEGER(labels);
    int* o = INTEGER(out);
    for (R_xlen_t i = 0; i < len; ++i) {
        int l = in[i];
        if (l == NA_INTEGER) o[i] = NA_INTEGER;
        else if (l < 1 || l > n) error("label %d outside 1..%d", l, n);
        else o[i] = map[l];
    }
    setAttrib(out, R_DimSymbol, getAttrib(labels, R_DimSymbol));
    UNPROTECT(1);
    return out;
}

/* s + x[0] + x[1] + ... in this order, in double precision, over the cells
 * where keep (logical or 0/1 integers, same length) is TRUE: the sum the library forms when
 * it walks a grid cell by cell, continued across tiles taken in order. x is
 * given row-major (the library's order). */
SEXP lorv_tile_seqsum(SEXP s, SEXP x, SEXP keep) {
    double acc = asReal(s);
    R_xlen_t n = XLENGTH(x);
    const double* v = REAL(x);
    if (TYPEOF(x) != REALSXP || (TYPEOF(keep) != LGLSXP && TYPEOF(keep) != INTSXP)) error("doubles and flags expected");
    const int* k = TYPEOF(keep) == LGLSXP ? LOGICAL(keep) : INTEGER(keep);
    if (XLENGTH(keep) != n) error("keep of the wrong length");
    for (R_xlen_t i = 0; i < n; ++i)
        if (k[i] == 1) acc += v[i];
    return ScalarReal(acc);
}

/* s + w + w + ... (n times) in double precision: the sum of n equal weights
 * as a cell-by-cell walk forms it. */
SEXP lorv_tile_seqadd(SEXP s, SEXP w, SEXP n) {
    double acc = asReal(s), v = asReal(w), k = asReal(n);
    for (double i = 0; i < k; ++i) acc += v;
    return ScalarReal(acc);
}
