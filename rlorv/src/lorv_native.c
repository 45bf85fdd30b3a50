/* Moving cells between R's column-major matrices and the row-major buffers of
 * lorv_lib in one cache-friendly pass, split over the worker threads for large
 * grids (par.h), with the mapping of missing values folded into the same pass;
 * the whole-grid read straight into such a pass (no intermediate R vectors);
 * spread and patch labelling on matrices and on rasters' row-major values;
 * and the table of the package's .Call entry points.
 *
 * Row-major buffer v of an nrow x ncol grid: cell (r, c) at v[r * ncol + c].
 * R matrix m: cell (r, c) at m[r + c * nrow].
 */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lorv_native.h"

#include "par.h"

#define TILE 64

/* Runs BODY for every tile of rows lo..hi-1 of an nr x nc grid, with the
 * tile's rows r0..r1-1 and columns c0..c1-1. */
#define FOR_TILES(lo, hi, nc, BODY)                                           \
    for (R_xlen_t r0 = (lo); r0 < (hi); r0 += TILE) {                         \
        R_xlen_t r1 = r0 + TILE < (hi) ? r0 + TILE : (hi);                    \
        for (R_xlen_t c0 = 0; c0 < (nc); c0 += TILE) {                        \
            R_xlen_t c1 = c0 + TILE < (nc) ? c0 + TILE : (nc);                \
            BODY                                                              \
        }                                                                     \
    }

/* Row-major v -> column-major m, cell by cell through MAP(x), for rows lo..hi-1.
 * Reads run along the buffer's rows, writes jump between the matrix's columns
 * inside one tile: the faster way round. */
#define ROWS_TO_COLS(TS, TD, v, m, nr, nc, lo, hi, MAP)                       \
    FOR_TILES(lo, hi, nc, for (R_xlen_t r = r0; r < r1; ++r) {                \
        const TS* src = (v) + r * (nc);                                       \
        TD* dst = (m) + r;                                                    \
        for (R_xlen_t c = c0; c < c1; ++c) { TS x = src[c]; dst[c * (nr)] = (MAP); } \
    })

/* Column-major m -> row-major o, through MAP(x); here writing along the
 * buffer's rows is the faster way round. */
#define COLS_TO_ROWS(TS, TD, m, o, nr, nc, lo, hi, MAP)                       \
    FOR_TILES(lo, hi, nc, for (R_xlen_t r = r0; r < r1; ++r) {                \
        const TS* src = (m) + r;                                              \
        TD* dst = (o) + r * (nc);                                             \
        for (R_xlen_t c = c0; c < c1; ++c) { TS x = src[c * (nr)]; dst[c] = (MAP); } \
    })

/* A layout change split into bands of rows run side by side (par.h); every
 * cell is moved on its own, so any thread count gives the same cells. */
typedef struct {
    const void* src;
    void* dst;
    R_xlen_t nr, nc;
    int ina;
    double dna;
} pass_ctx;

/* Rows per piece: at least 2^18 cells, so that small grids stay on one thread. */
static int64_t rows_per_piece(R_xlen_t nc) {
    int64_t r = ((int64_t)1 << 18) / (nc > 0 ? nc : 1);
    return r < 1 ? 1 : r;
}

#define DEFINE_PASS(NAME, TS, TD, DIR, MAP)                                   \
    static void NAME##_piece(void* p, int64_t lo, int64_t hi) {               \
        const pass_ctx* k = (const pass_ctx*)p;                               \
        const TS* s = (const TS*)k->src;                                      \
        TD* d = (TD*)k->dst;                                                  \
        R_xlen_t nr = k->nr, nc = k->nc;                                      \
        int ina = k->ina;                                                     \
        double dna = k->dna;                                                  \
        (void)ina;                                                            \
        (void)dna;                                                            \
        DIR(TS, TD, s, d, nr, nc, (R_xlen_t)lo, (R_xlen_t)hi, MAP)            \
    }                                                                         \
    static void NAME(const TS* src, TD* dst, R_xlen_t nr, R_xlen_t nc, int ina, double dna) { \
        pass_ctx k = {src, dst, nr, nc, ina, dna};                            \
        lorv_parallel_for(nr, rows_per_piece(nc), NAME##_piece, &k);          \
    }

/* Labels count from 0 in the library and from 1 in R; cells it does not
 * label (negative, missing) are NA. */
DEFINE_PASS(r2c_int, int, int, ROWS_TO_COLS, x)
DEFINE_PASS(r2c_labels, int, int, ROWS_TO_COLS, x < 0 ? NA_INTEGER : x + 1)
DEFINE_PASS(r2c_dbl, double, double, ROWS_TO_COLS, x)
DEFINE_PASS(r2c_nan_na, double, double, ROWS_TO_COLS, isnan(x) ? dna : x)
DEFINE_PASS(c2r_int, int, int, COLS_TO_ROWS, x)
DEFINE_PASS(c2r_int_na, int, int, COLS_TO_ROWS, x == NA_INTEGER ? ina : x)
DEFINE_PASS(c2r_dbl, double, double, COLS_TO_ROWS, x)
DEFINE_PASS(c2r_dbl_na, double, double, COLS_TO_ROWS, isnan(x) ? dna : x)

SEXP lorv_alloc_cells(SEXPTYPE type, R_xlen_t n, int nr, int nc) {
    SEXP out = nc < 0 ? allocVector(type, n) : allocMatrix(type, nr, nc);
    size_t bytes = (size_t)XLENGTH(out) * (type == REALSXP ? sizeof(double) : sizeof(int));
    lorv_prefault(type == REALSXP ? (void*)REAL(out) : (void*)INTEGER(out), bytes);
    return out;
}

/* Cell mappings on the way into R. */
enum { MAP_NONE = 0, MAP_NAN_TO_NA = 1, MAP_LABELS = 2 };

static void rows_to_cols_int(const int* v, int* m, R_xlen_t nr, R_xlen_t nc, int map) {
    if (map == MAP_LABELS) r2c_labels(v, m, nr, nc, 0, 0.0);
    else r2c_int(v, m, nr, nc, 0, 0.0);
}

static void rows_to_cols_dbl(const double* v, double* m, R_xlen_t nr, R_xlen_t nc, int map) {
    if (map == MAP_NAN_TO_NA) r2c_nan_na(v, m, nr, nc, 0, NA_REAL);
    else r2c_dbl(v, m, nr, nc, 0, 0.0);
}

/* NA cells of `mask` (an R matrix of the same size) become NA in `out`. */
static void mask_na(SEXP out, SEXP mask) {
    R_xlen_t n = XLENGTH(out);
    if (TYPEOF(mask) == REALSXP) {
        const double* k = REAL(mask);
        if (TYPEOF(out) == REALSXP) { double* o = REAL(out); for (R_xlen_t i = 0; i < n; ++i) if (ISNAN(k[i])) o[i] = NA_REAL; }
        else { int* o = INTEGER(out); for (R_xlen_t i = 0; i < n; ++i) if (ISNAN(k[i])) o[i] = NA_INTEGER; }
    } else {
        const int* k = INTEGER(mask);
        if (TYPEOF(out) == REALSXP) { double* o = REAL(out); for (R_xlen_t i = 0; i < n; ++i) if (k[i] == NA_INTEGER) o[i] = NA_REAL; }
        else { int* o = INTEGER(out); for (R_xlen_t i = 0; i < n; ++i) if (k[i] == NA_INTEGER) o[i] = NA_INTEGER; }
    }
}

/* Row-major buffer -> R matrix (nrow x ncol), mapped; NA where `na_mask`
 * (NULL or a matrix of the same size) is NA. */
SEXP lorv_from_rows(SEXP v, SEXP nrow, SEXP ncol, SEXP map, SEXP na_mask) {
    R_xlen_t nr = asInteger(nrow), nc = asInteger(ncol);
    int mp = asInteger(map);
    if (nr < 0 || nc < 0 || XLENGTH(v) != nr * nc) error("buffer of %lld cells for a %lld x %lld matrix",
                                                        (long long)XLENGTH(v), (long long)nr, (long long)nc);
    if (na_mask != R_NilValue && (XLENGTH(na_mask) != nr * nc || (TYPEOF(na_mask) != REALSXP && TYPEOF(na_mask) != INTSXP)))
        error("mask of the wrong size or type");
    SEXP out;
    if (TYPEOF(v) == INTSXP) {
        out = PROTECT(lorv_alloc_cells(INTSXP, 0, (int)nr, (int)nc));
        rows_to_cols_int(INTEGER(v), INTEGER(out), nr, nc, mp);
    } else if (TYPEOF(v) == REALSXP) {
        out = PROTECT(lorv_alloc_cells(REALSXP, 0, (int)nr, (int)nc));
        rows_to_cols_dbl(REAL(v), REAL(out), nr, nc, mp);
    } else error("integer or double cells expected");
    if (na_mask != R_NilValue) mask_na(out, na_mask);
    UNPROTECT(1);
    return out;
}

/* R matrix -> row-major buffer; NA cells (NaN too, for doubles) become
 * `na_value` unless it is NULL. */
SEXP lorv_to_rows(SEXP x, SEXP na_value) {
    SEXP dim = getAttrib(x, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || LENGTH(dim) != 2) error("a matrix expected");
    R_xlen_t nr = INTEGER(dim)[0], nc = INTEGER(dim)[1];
    int replace = na_value != R_NilValue;
    SEXP out;
    if (TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP) {
        int na = replace ? asInteger(na_value) : NA_INTEGER;
        out = PROTECT(lorv_alloc_cells(INTSXP, nr * nc, 0, -1));
        const int* m = TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x);
        int* o = INTEGER(out);
        if (replace) c2r_int_na(m, o, nr, nc, na, 0.0);
        else c2r_int(m, o, nr, nc, 0, 0.0);
    } else if (TYPEOF(x) == REALSXP) {
        double na = replace ? asReal(na_value) : NA_REAL;
        out = PROTECT(lorv_alloc_cells(REALSXP, nr * nc, 0, -1));
        const double* m = REAL(x);
        double* o = REAL(out);
        if (replace) c2r_dbl_na(m, o, nr, nc, 0, na);
        else c2r_dbl(m, o, nr, nc, 0, 0.0);
    } else error("integer, logical or double cells expected");
    UNPROTECT(1);
    return out;
}

/* The library's buffer for whole-grid reads, kept between reads up to
 * SCRATCH_KEEP bytes: fresh pages of a large allocation cost as much as the
 * pass itself. */
#define SCRATCH_KEEP ((size_t)256 << 20)
static void* scratch = NULL;
static size_t scratch_size = 0;

static void* scratch_for(size_t bytes) {
    if (bytes <= scratch_size) return scratch;
    free(scratch);
    scratch = NULL;
    scratch_size = 0;
    void* p = malloc(bytes);
    if (!p) error("cannot allocate %.0f bytes", (double)bytes);
    lorv_prefault(p, bytes);
    scratch = p;
    scratch_size = bytes;
    return p;
}

static void scratch_done(void) {
    if (scratch_size > SCRATCH_KEEP) {
        free(scratch);
        scratch = NULL;
        scratch_size = 0;
    }
}

/* x with every NaN that is not NA turned into NA; x itself (no copy) when it
 * holds none. */
SEXP lorv_nan_to_na(SEXP x) {
    if (TYPEOF(x) != REALSXP) return x;
    R_xlen_t n = XLENGTH(x);
    const double* v = REAL(x);
    R_xlen_t i = 0;
    while (i < n && !(isnan(v[i]) && !R_IsNA(v[i]))) ++i;
    if (i == n) return x;
    SEXP out = PROTECT(duplicate(x));
    double* o = REAL(out);
    for (; i < n; ++i)
        if (isnan(o[i])) o[i] = NA_REAL;
    UNPROTECT(1);
    return out;
}

/* The library entry point behind the external pointer fn. */
DL_FUNC lorv_entry_point(SEXP fn) {
    if (TYPEOF(fn) != EXTPTRSXP) error("no entry point");
    DL_FUNC f = R_ExternalPtrAddrFn(fn);
    if (!f) error("no entry point");
    return f;
}
#define entry_point lorv_entry_point

/* Rows and columns of m, which must be a matrix of at least one cell with
 * cells of R type `type` (`what` names that type in the error). */
static void matrix_dims(SEXP m, int type, const char* what, R_xlen_t* nr, R_xlen_t* nc) {
    SEXP dim = getAttrib(m, R_DimSymbol);
    if (TYPEOF(m) != type || TYPEOF(dim) != INTSXP || LENGTH(dim) != 2) error("%s matrix expected", what);
    *nr = INTEGER(dim)[0];
    *nc = INTEGER(dim)[1];
    if (*nr <= 0 || *nc <= 0) error("a matrix of at least one cell expected");
}

typedef int (*readgrid_int_fn)(int*, char**, int*, int*);
typedef int (*readgrid_dbl_fn)(int*, char**, double*, double*);

/* The whole window of grid `name` through lorv_lib's readgrid twin `fn`
 * into a scratch buffer of nrow x ncol cells, then into an R matrix in R's
 * orientation. Answers list(code, matrix or NULL). The caller sized the
 * window: the library fills exactly one window of cells. */
SEXP lorv_read_whole(SEXP fn, SEXP name, SEXP is_int, SEXP nrow, SEXP ncol) {
    R_xlen_t nr = asInteger(nrow), nc = asInteger(ncol);
    if (nr <= 0 || nc <= 0) error("a window of at least one cell expected");
    DL_FUNC f = entry_point(fn);
    const char* src = CHAR(STRING_ELT(name, 0));
    char* cname = R_alloc(strlen(src) + 1, 1);
    strcpy(cname, src);
    int code = 0;
    SEXP m = R_NilValue;
    SEXP res = PROTECT(allocVector(VECSXP, 2));
    if (asLogical(is_int)) {
        int* buf = (int*)scratch_for((size_t)(nr * nc) * sizeof(int));
        int missing = NA_INTEGER;
        ((readgrid_int_fn)f)(&code, &cname, &missing, buf);
        if (code == 1) {
            m = lorv_alloc_cells(INTSXP, 0, (int)nr, (int)nc);
            SET_VECTOR_ELT(res, 1, m);
            rows_to_cols_int(buf, INTEGER(m), nr, nc, MAP_NONE);
        }
    } else {
        double* buf = (double*)scratch_for((size_t)(nr * nc) * sizeof(double));
        double missing = R_NaN;
        ((readgrid_dbl_fn)f)(&code, &cname, &missing, buf);
        if (code == 1) {
            m = lorv_alloc_cells(REALSXP, 0, (int)nr, (int)nc);
            SET_VECTOR_ELT(res, 1, m);
            rows_to_cols_dbl(buf, REAL(m), nr, nc, MAP_NAN_TO_NA);
        }
    }
    scratch_done();
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    UNPROTECT(1);
    return res;
}

typedef int (*spread_fn)(int*, double*, int*, int*, int*, int*, double*, int*);

/* Runs spread's twin f in place on the rows x cols cells in buf, with the
 * budget, start cell and diagonal flag taken from their R values; answers the
 * library's code. */
static int call_spread(spread_fn f, double* buf, int* rows, int* cols, SEXP budget, SEXP start_row,
                       SEXP start_col, SEXP diagonal) {
    int code = 0;
    double b = asReal(budget);
    int r0 = asInteger(start_row), c0 = asInteger(start_col), d = asInteger(diagonal);
    f(&code, &b, &r0, &c0, rows, cols, buf, &d);
    return code;
}
typedef int (*patch_scan_fn)(int*, int*, int*, int*, int*, int*, int*);

/* spread through lorv_lib's twin `fn` on the cost matrix m (R's
 * orientation): m goes row-major into the scratch buffer (NA and NaN as the
 * barrier -1), the library works there in place, and the budget left comes
 * back as a new matrix, NA where m is. Answers list(code, matrix or NULL). */
SEXP lorv_spread(SEXP fn, SEXP m, SEXP budget, SEXP start_row, SEXP start_col, SEXP diagonal) {
    R_xlen_t nr, nc;
    matrix_dims(m, REALSXP, "a double", &nr, &nc);
    spread_fn f = (spread_fn)entry_point(fn);
    double* buf = (double*)scratch_for((size_t)(nr * nc) * sizeof(double));
    const double* x = REAL(m);
    c2r_dbl_na(x, buf, nr, nc, 0, -1.0);
    int rows = (int)nr, cols = (int)nc;
    int code = call_spread(f, buf, &rows, &cols, budget, start_row, start_col, diagonal);
    SEXP res = PROTECT(allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    if (code >= 1) {
        SEXP out = lorv_alloc_cells(REALSXP, 0, rows, cols);
        SET_VECTOR_ELT(res, 1, out);
        rows_to_cols_dbl(buf, REAL(out), nr, nc, MAP_NONE);
        mask_na(out, m);
    }
    scratch_done();
    UNPROTECT(1);
    return res;
}

/* patch_scan through `fn` on the integer matrix m: labels from 1 in a new
 * matrix, NA for cells not labelled. Answers list(code, matrix or NULL,
 * count). */
/* The labels of the row-major buffer v into the fresh R matrix m, split by
 * m's columns: each piece writes one run of m's memory, so the first touch of
 * a fresh page is taken by the thread that fills it, side by side with the
 * others, and the zeroed page is written while it is still in cache (no
 * separate pass to fault the pages in). */
typedef struct {
    const int* v;
    int* m;
    R_xlen_t nr, nc;
} labels_ctx;

static void labels_piece(void* p, int64_t lo, int64_t hi) {
    const labels_ctx* k = (const labels_ctx*)p;
    const R_xlen_t nr = k->nr, nc = k->nc;
    for (R_xlen_t c0 = (R_xlen_t)lo; c0 < (R_xlen_t)hi; c0 += TILE) {
        R_xlen_t c1 = c0 + TILE < (R_xlen_t)hi ? c0 + TILE : (R_xlen_t)hi;
        for (R_xlen_t r0 = 0; r0 < nr; r0 += TILE) {
            R_xlen_t r1 = r0 + TILE < nr ? r0 + TILE : nr;
            for (R_xlen_t c = c0; c < c1; ++c) {
                const int* src = k->v + c;
                int* dst = k->m + c * nr;
                for (R_xlen_t r = r0; r < r1; ++r) {
                    int x = src[r * nc];
                    dst[r] = x < 0 ? NA_INTEGER : x + 1;
                }
            }
        }
    }
}

static void labels_to_cols(const int* v, int* m, R_xlen_t nr, R_xlen_t nc) {
    labels_ctx k = {v, m, nr, nc};
    int64_t per = ((int64_t)1 << 18) / (nr > 0 ? nr : 1);
    lorv_parallel_for(nc, per < 1 ? 1 : per, labels_piece, &k);
}

SEXP lorv_patches(SEXP fn, SEXP m, SEXP neighbours) {
    R_xlen_t nr, nc;
    matrix_dims(m, INTSXP, "an integer", &nr, &nc);
    patch_scan_fn f = (patch_scan_fn)entry_point(fn);
    int* buf = (int*)scratch_for((size_t)(nr * nc) * sizeof(int));
    const int* x = INTEGER(m);
    c2r_int(x, buf, nr, nc, 0, 0.0);
    int code = 0, rows = (int)nr, cols = (int)nc, k = asInteger(neighbours), missing = NA_INTEGER, count = 0;
    f(&code, buf, &rows, &cols, &k, &missing, &count);
    SEXP res = PROTECT(allocVector(VECSXP, 3));
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    SET_VECTOR_ELT(res, 2, ScalarInteger(count));
    if (code == 1) {
        SEXP out = allocMatrix(INTSXP, rows, cols);
        SET_VECTOR_ELT(res, 1, out);
        labels_to_cols(buf, INTEGER(out), nr, nc);
    }
    scratch_done();
    UNPROTECT(1);
    return res;
}

SEXP lorv_install_interrupt_check(SEXP setter, SEXP install); /* interrupt.c */
/* Row-major cells of a raster (terra's order, the library's) as the library's
 * integer cells in `buf`: doubles must be whole numbers within the integer
 * range or NA. Answers 0 when one is not. */
static int rows_as_int(SEXP v, int* buf, R_xlen_t n) {
    if (TYPEOF(v) == INTSXP || TYPEOF(v) == LGLSXP) {
        memcpy(buf, TYPEOF(v) == INTSXP ? INTEGER(v) : LOGICAL(v), (size_t)n * sizeof(int));
        return 1;
    }
    const double* x = REAL(v);
    for (R_xlen_t i = 0; i < n; ++i) {
        double d = x[i];
        if (isnan(d)) buf[i] = NA_INTEGER;
        else if (d != floor(d) || fabs(d) > 2147483647.0) return 0;
        else buf[i] = (int)d;
    }
    return 1;
}

/* patch_scan through `fn` on the row-major cells v (nrow x ncol) of a raster:
 * labels from 1 in a new row-major vector, NA for cells not labelled, with no
 * layout change either way. list(code, labels or NULL, count); list(NA) when
 * a cell is not a whole number. */
SEXP lorv_patches_rows(SEXP fn, SEXP v, SEXP nrow, SEXP ncol, SEXP neighbours) {
    patch_scan_fn f = (patch_scan_fn)entry_point(fn);
    int rows = asInteger(nrow), cols = asInteger(ncol);
    if (rows == NA_INTEGER || cols == NA_INTEGER || rows < 1 || cols < 1) error("a grid of at least one cell expected");
    R_xlen_t n = (R_xlen_t)rows * cols;
    if (XLENGTH(v) != n || (TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP && TYPEOF(v) != LGLSXP))
        error("numeric cells of the grid's size expected");
    SEXP out = PROTECT(lorv_alloc_cells(INTSXP, n, 0, -1));
    int* buf = INTEGER(out);
    if (!rows_as_int(v, buf, n)) {
        UNPROTECT(1);
        return ScalarLogical(NA_LOGICAL);
    }
    int code = 0, k = asInteger(neighbours), missing = NA_INTEGER, count = 0;
    f(&code, buf, &rows, &cols, &k, &missing, &count);
    SEXP res = PROTECT(allocVector(VECSXP, 3));
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    SET_VECTOR_ELT(res, 2, ScalarInteger(count));
    if (code == 1) {
        for (R_xlen_t i = 0; i < n; ++i) buf[i] = buf[i] < 0 ? NA_INTEGER : buf[i] + 1;
        SET_VECTOR_ELT(res, 1, out);
    }
    UNPROTECT(2);
    return res;
}

/* spread through `fn` on the row-major costs v (nrow x ncol) of a raster, NA
 * and NaN as the barrier -1, in a new row-major vector that becomes the
 * budget left, NA where v is. list(code, budgets or NULL). */
SEXP lorv_spread_rows(SEXP fn, SEXP v, SEXP nrow, SEXP ncol, SEXP budget, SEXP start_row, SEXP start_col,
                      SEXP diagonal) {
    spread_fn f = (spread_fn)entry_point(fn);
    int rows = asInteger(nrow), cols = asInteger(ncol);
    if (rows == NA_INTEGER || cols == NA_INTEGER || rows < 1 || cols < 1) error("a grid of at least one cell expected");
    R_xlen_t n = (R_xlen_t)rows * cols;
    if (XLENGTH(v) != n || TYPEOF(v) != REALSXP) error("double cells of the grid's size expected");
    SEXP out = PROTECT(lorv_alloc_cells(REALSXP, n, 0, -1));
    double* buf = REAL(out);
    const double* x = REAL(v);
    for (R_xlen_t i = 0; i < n; ++i) buf[i] = isnan(x[i]) ? -1.0 : x[i];
    int code = call_spread(f, buf, &rows, &cols, budget, start_row, start_col, diagonal);
    SEXP res = PROTECT(allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    if (code >= 1) {
        for (R_xlen_t i = 0; i < n; ++i) if (isnan(x[i])) buf[i] = NA_REAL;
        SET_VECTOR_ELT(res, 1, out);
    }
    UNPROTECT(2);
    return res;
}
/* Tiled work on grids (tiles.c). */
SEXP lorv_tile_read(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP lorv_tile_write(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP lorv_tile_trylock(SEXP);
SEXP lorv_tile_unlock(SEXP);
SEXP lorv_tile_exchange(SEXP, SEXP);
SEXP lorv_tile_merge(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP lorv_tile_relabel(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP lorv_tile_seqsum(SEXP, SEXP, SEXP);
SEXP lorv_tile_seqadd(SEXP, SEXP, SEXP);
/* GeoTIFF outputs of tiled work (tiff_out.c). */
SEXP lorv_tiff_create(SEXP, SEXP, SEXP, SEXP);
SEXP lorv_tiff_write(SEXP, SEXP, SEXP, SEXP);
SEXP lorv_tiff_info(SEXP);
SEXP lorv_tiff_cells(SEXP);
SEXP lorv_tiff_read(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP lorv_tiff_commit(SEXP, SEXP);

static const R_CallMethodDef call_methods[] = {
    {"lorv_from_rows", (DL_FUNC)&lorv_from_rows, 5},
    {"lorv_to_rows", (DL_FUNC)&lorv_to_rows, 2},
    {"lorv_read_whole", (DL_FUNC)&lorv_read_whole, 5},
    {"lorv_nan_to_na", (DL_FUNC)&lorv_nan_to_na, 1},
    {"lorv_spread", (DL_FUNC)&lorv_spread, 6},
    {"lorv_patches", (DL_FUNC)&lorv_patches, 3},
    {"lorv_install_interrupt_check", (DL_FUNC)&lorv_install_interrupt_check, 2},
    {"lorv_fast_read", (DL_FUNC)&lorv_fast_read, 9},
    {"lorv_fast_write", (DL_FUNC)&lorv_fast_write, 8},
    {"lorv_blocks_read", (DL_FUNC)&lorv_blocks_read, 9},
    {"lorv_blocks_write", (DL_FUNC)&lorv_blocks_write, 8},
    {"lorv_read_grid_cells", (DL_FUNC)&lorv_read_grid_cells, 4},
    {"lorv_fits_float", (DL_FUNC)&lorv_fits_float, 1},
    {"lorv_cells_for_grid", (DL_FUNC)&lorv_cells_for_grid, 1},
    {"lorv_block_read1", (DL_FUNC)&lorv_block_read1, 9},
    {"lorv_block_write1", (DL_FUNC)&lorv_block_write1, 9},
    {"lorv_grid_write1", (DL_FUNC)&lorv_grid_write1, 6},
    {"lorv_eudist", (DL_FUNC)&lorv_eudist, 9},
    {"lorv_patches_rows", (DL_FUNC)&lorv_patches_rows, 5},
    {"lorv_spread_rows", (DL_FUNC)&lorv_spread_rows, 8},
    {"lorv_zdensity_call", (DL_FUNC)&lorv_zdensity_call, 4},
    {"lorv_connect_call", (DL_FUNC)&lorv_connect_call, 8},
    {"lorv_clip_call", (DL_FUNC)&lorv_clip_call, 3},
    {"lorv_fill_call", (DL_FUNC)&lorv_fill_call, 6},
    {"lorv_all_pairs_call", (DL_FUNC)&lorv_all_pairs_call, 3},
    {"lorv_tile_read", (DL_FUNC)&lorv_tile_read, 8},
    {"lorv_tile_write", (DL_FUNC)&lorv_tile_write, 5},
    {"lorv_tile_trylock", (DL_FUNC)&lorv_tile_trylock, 1},
    {"lorv_tile_unlock", (DL_FUNC)&lorv_tile_unlock, 1},
    {"lorv_tile_exchange", (DL_FUNC)&lorv_tile_exchange, 2},
    {"lorv_tile_merge", (DL_FUNC)&lorv_tile_merge, 6},
    {"lorv_tile_relabel", (DL_FUNC)&lorv_tile_relabel, 5},
    {"lorv_tile_seqsum", (DL_FUNC)&lorv_tile_seqsum, 3},
    {"lorv_tile_seqadd", (DL_FUNC)&lorv_tile_seqadd, 3},
    {"lorv_tiff_create", (DL_FUNC)&lorv_tiff_create, 4},
    {"lorv_tiff_write", (DL_FUNC)&lorv_tiff_write, 4},
    {"lorv_tiff_info", (DL_FUNC)&lorv_tiff_info, 1},
    {"lorv_tiff_cells", (DL_FUNC)&lorv_tiff_cells, 1},
    {"lorv_tiff_read", (DL_FUNC)&lorv_tiff_read, 7},
    {"lorv_tiff_commit", (DL_FUNC)&lorv_tiff_commit, 2},
    {NULL, NULL, 0}};

void R_unload_lorv(DllInfo* dll) {
    (void)dll;
    free(scratch);
    scratch = NULL;
    scratch_size = 0;
}

void R_init_lorv(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
