/* Moving cells between R's column-major matrices and the row-major buffers of
 * lorv_lib in one cache-friendly pass, with the mapping of missing values
 * folded into the same pass, and the whole-grid read straight into such a
 * pass (no intermediate R vectors).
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

#define TILE 64

/* Runs BODY for every tile of an nr x nc grid, with the tile's rows r0..r1-1
 * and columns c0..c1-1. */
#define FOR_TILES(nr, nc, BODY)                                               \
    for (R_xlen_t r0 = 0; r0 < (nr); r0 += TILE) {                            \
        R_xlen_t r1 = r0 + TILE < (nr) ? r0 + TILE : (nr);                    \
        for (R_xlen_t c0 = 0; c0 < (nc); c0 += TILE) {                        \
            R_xlen_t c1 = c0 + TILE < (nc) ? c0 + TILE : (nc);                \
            BODY                                                              \
        }                                                                     \
    }

/* Row-major v -> column-major m, cell by cell through MAP(x). Reads run
 * along the buffer's rows, writes jump between the matrix's columns inside
 * one tile: the faster way round. */
#define ROWS_TO_COLS(T, v, m, nr, nc, MAP)                                    \
    FOR_TILES(nr, nc, for (R_xlen_t r = r0; r < r1; ++r) {                    \
        const T* src = (v) + r * (nc);                                        \
        T* dst = (m) + r;                                                     \
        for (R_xlen_t c = c0; c < c1; ++c) { T x = src[c]; dst[c * (nr)] = (MAP); } \
    })

/* Column-major m -> row-major o, through MAP(y); here writing along the
 * buffer's rows is the faster way round. */
#define COLS_TO_ROWS(T, m, o, nr, nc, MAP)                                    \
    FOR_TILES(nr, nc, for (R_xlen_t r = r0; r < r1; ++r) {                    \
        const T* src = (m) + r;                                               \
        T* dst = (o) + r * (nc);                                              \
        for (R_xlen_t c = c0; c < c1; ++c) { T y = src[c * (nr)]; dst[c] = (MAP); } \
    })

/* Cell mappings on the way into R. */
enum { MAP_NONE = 0, MAP_NAN_TO_NA = 1, MAP_LABELS = 2 };

static void rows_to_cols_int(const int* v, int* m, R_xlen_t nr, R_xlen_t nc, int map) {
    /* Labels count from 0 in the library and from 1 in R; cells it does not
     * label (negative, missing) are NA. */
    if (map == MAP_LABELS) ROWS_TO_COLS(int, v, m, nr, nc, x < 0 ? NA_INTEGER : x + 1)
    else ROWS_TO_COLS(int, v, m, nr, nc, x)
}

static void rows_to_cols_dbl(const double* v, double* m, R_xlen_t nr, R_xlen_t nc, int map) {
    if (map == MAP_NAN_TO_NA) ROWS_TO_COLS(double, v, m, nr, nc, isnan(x) ? NA_REAL : x)
    else ROWS_TO_COLS(double, v, m, nr, nc, x)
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
        out = PROTECT(allocMatrix(INTSXP, (int)nr, (int)nc));
        rows_to_cols_int(INTEGER(v), INTEGER(out), nr, nc, mp);
    } else if (TYPEOF(v) == REALSXP) {
        out = PROTECT(allocMatrix(REALSXP, (int)nr, (int)nc));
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
        out = PROTECT(allocVector(INTSXP, nr * nc));
        const int* m = TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x);
        int* o = INTEGER(out);
        if (replace) COLS_TO_ROWS(int, m, o, nr, nc, y == NA_INTEGER ? na : y)
        else COLS_TO_ROWS(int, m, o, nr, nc, y)
    } else if (TYPEOF(x) == REALSXP) {
        double na = replace ? asReal(na_value) : NA_REAL;
        out = PROTECT(allocVector(REALSXP, nr * nc));
        const double* m = REAL(x);
        double* o = REAL(out);
        if (replace) COLS_TO_ROWS(double, m, o, nr, nc, isnan(y) ? na : y)
        else COLS_TO_ROWS(double, m, o, nr, nc, y)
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
static DL_FUNC entry_point(SEXP fn) {
    DL_FUNC f = R_ExternalPtrAddrFn(fn);
    if (!f) error("no entry point");
    return f;
}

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
            m = allocMatrix(INTSXP, (int)nr, (int)nc);
            SET_VECTOR_ELT(res, 1, m);
            rows_to_cols_int(buf, INTEGER(m), nr, nc, MAP_NONE);
        }
    } else {
        double* buf = (double*)scratch_for((size_t)(nr * nc) * sizeof(double));
        double missing = R_NaN;
        ((readgrid_dbl_fn)f)(&code, &cname, &missing, buf);
        if (code == 1) {
            m = allocMatrix(REALSXP, (int)nr, (int)nc);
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
    COLS_TO_ROWS(double, x, buf, nr, nc, isnan(y) ? -1.0 : y)
    int code = 0, rows = (int)nr, cols = (int)nc;
    double b = asReal(budget);
    int r0 = asInteger(start_row), c0 = asInteger(start_col), d = asInteger(diagonal);
    f(&code, &b, &r0, &c0, &rows, &cols, buf, &d);
    SEXP res = PROTECT(allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    if (code >= 1) {
        SEXP out = allocMatrix(REALSXP, rows, cols);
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
SEXP lorv_patches(SEXP fn, SEXP m, SEXP neighbours) {
    R_xlen_t nr, nc;
    matrix_dims(m, INTSXP, "an integer", &nr, &nc);
    patch_scan_fn f = (patch_scan_fn)entry_point(fn);
    int* buf = (int*)scratch_for((size_t)(nr * nc) * sizeof(int));
    const int* x = INTEGER(m);
    COLS_TO_ROWS(int, x, buf, nr, nc, y)
    int code = 0, rows = (int)nr, cols = (int)nc, k = asInteger(neighbours), missing = NA_INTEGER, count = 0;
    f(&code, buf, &rows, &cols, &k, &missing, &count);
    SEXP res = PROTECT(allocVector(VECSXP, 3));
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    SET_VECTOR_ELT(res, 2, ScalarInteger(count));
    if (code == 1) {
        SEXP out = allocMatrix(INTSXP, rows, cols);
        SET_VECTOR_ELT(res, 1, out);
        rows_to_cols_int(buf, INTEGER(out), nr, nc, MAP_LABELS);
    }
    scratch_done();
    UNPROTECT(1);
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

static const R_CallMethodDef call_methods[] = {
    {"lorv_from_rows", (DL_FUNC)&lorv_from_rows, 5},
    {"lorv_to_rows", (DL_FUNC)&lorv_to_rows, 2},
    {"lorv_read_whole", (DL_FUNC)&lorv_read_whole, 5},
    {"lorv_nan_to_na", (DL_FUNC)&lorv_nan_to_na, 1},
    {"lorv_spread", (DL_FUNC)&lorv_spread, 6},
    {"lorv_patches", (DL_FUNC)&lorv_patches, 3},
    {"lorv_tile_read", (DL_FUNC)&lorv_tile_read, 8},
    {"lorv_tile_write", (DL_FUNC)&lorv_tile_write, 5},
    {"lorv_tile_trylock", (DL_FUNC)&lorv_tile_trylock, 1},
    {"lorv_tile_unlock", (DL_FUNC)&lorv_tile_unlock, 1},
    {"lorv_tile_exchange", (DL_FUNC)&lorv_tile_exchange, 2},
    {"lorv_tile_merge", (DL_FUNC)&lorv_tile_merge, 6},
    {"lorv_tile_relabel", (DL_FUNC)&lorv_tile_relabel, 5},
    {"lorv_tile_seqsum", (DL_FUNC)&lorv_tile_seqsum, 3},
    {"lorv_tile_seqadd", (DL_FUNC)&lorv_tile_seqadd, 3},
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
