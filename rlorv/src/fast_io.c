/* Grid cells between lorv_lib and R's vectors without intermediate copies.
 *
 * - lorv_fast_read / lorv_fast_write: whole grids through lorv_lib's
 *   lorv_read_rows / lorv_write_rows (io mode 2), straight into a new R
 *   matrix in R's orientation (layout 1) or a row-major vector (layout 0, a
 *   raster's order), or out of one. A progress function of R's is run every
 *   `every` rows, and R's interrupt is polled there too.
 * - lorv_blocks_read / lorv_blocks_write: the same bands of rows through the
 *   .C twins of readblock / writeblock, each band read into (or written from)
 *   its place in one R vector.
 * - lorv_cells_for_grid: an R matrix as the row-major cells of a grid write,
 *   checked and with its missing cells marked, in one pass.
 *
 * Missing cells of doubles come back as NA (lorv_fast_read) or, through the
 * .C twins, as the NaN they were asked with.
 */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "lorv_native.h"

/* ---- progress and interrupts ---------------------------------------------------- */

typedef struct {
    SEXP fn;     /* R function of no arguments, or R_NilValue */
    int every;   /* rows between calls */
    int next;    /* rows done at the next call */
    int stopped; /* the user interrupted */
} tick_state;

static void call_tick(void* data) {
    SEXP call = PROTECT(lang1((SEXP)data));
    eval(call, R_GlobalEnv);
    UNPROTECT(1);
}

static void check_interrupt(void* data) {
    (void)data;
    R_CheckUserInterrupt();
}

/* Called by lorv_lib after every row: nonzero asks it to stop. Anything the R
 * function raises is caught here and taken as a request to stop; nothing
 * unwinds through the library's frames. */
static int tick_rows(void* ctx, int rows_done) {
    tick_state* t = (tick_state*)ctx;
    if (t->stopped) return 1;
    if (rows_done < t->next) return 0;
    while (t->next <= rows_done) t->next += t->every;
    if (!R_ToplevelExec(check_interrupt, NULL)) {
        t->stopped = 1;
        return 1;
    }
    if (t->fn != R_NilValue && !R_ToplevelExec(call_tick, t->fn)) {
        t->stopped = 1;
        return 1;
    }
    return 0;
}

static tick_state make_tick(SEXP fn, SEXP every) {
    tick_state t;
    t.fn = isFunction(fn) ? fn : R_NilValue;
    t.every = asInteger(every);
    if (t.every == NA_INTEGER || t.every < 1) t.every = 1;
    t.next = t.every;
    t.stopped = 0;
    return t;
}

/* ---- whole grids straight through the library ----------------------------------- */

typedef int (*rows_tick_fn)(void*, int);
typedef int (*read_rows_fn)(const char*, int, int, int, int, int, double, void*, rows_tick_fn, void*, int*);
typedef int (*write_rows_fn)(const char*, int, int, int, int, int, const void*, rows_tick_fn, void*);

static const char* grid_name(SEXP name) {
    if (TYPEOF(name) != STRSXP || XLENGTH(name) != 1 || STRING_ELT(name, 0) == NA_STRING)
        error("a grid name expected");
    return translateChar(STRING_ELT(name, 0));
}

static char* name_copy(SEXP name) {
    const char* src = grid_name(name);
    char* s = R_alloc(strlen(src) + 1, 1);
    strcpy(s, src);
    return s;
}

/* list(code, cells): rows first_row (1-based) .. first_row + nrows - 1 of the
 * window, ncols cells each, as an nrows x ncols matrix (layout 1) or a
 * row-major vector (layout 0); cells NULL unless code is 1. */
SEXP lorv_fast_read(SEXP fn, SEXP name, SEXP is_int, SEXP first_row, SEXP nrows, SEXP ncols, SEXP layout,
                    SEXP tick, SEXP every) {
    read_rows_fn f = (read_rows_fn)lorv_entry_point(fn);
    const char* nm = grid_name(name);
    int r0 = asInteger(first_row), nr = asInteger(nrows), nc = asInteger(ncols), lay = asInteger(layout);
    if (r0 == NA_INTEGER || r0 < 1 || nr == NA_INTEGER || nr < 1 || nc == NA_INTEGER || nc < 1 ||
        (lay != 0 && lay != 1))
        error("rows, columns or layout out of range");
    int as_int = asLogical(is_int) == TRUE;
    SEXPTYPE type = as_int ? INTSXP : REALSXP;
    SEXP out = PROTECT(lorv_alloc_cells(type, (R_xlen_t)nr * nc, nr, lay == 1 ? nc : -1));
    tick_state t = make_tick(tick, every);
    int disk_type = 0;
    void* buf = as_int ? (void*)INTEGER(out) : (void*)REAL(out);
    int code = f(nm, r0 - 1, nr, as_int ? 1 : 2, lay, NA_INTEGER, NA_REAL, buf, tick_rows, &t, &disk_type);
    SEXP res = PROTECT(allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    if (code == 1) SET_VECTOR_ELT(res, 1, out);
    UNPROTECT(2);
    return res;
}

/* The code of writing x (an integer, logical or double vector of nrows x
 * ncols cells in `layout`) as the window's grid `name`. */
SEXP lorv_fast_write(SEXP fn, SEXP name, SEXP x, SEXP nrows, SEXP ncols, SEXP layout, SEXP tick, SEXP every) {
    write_rows_fn f = (write_rows_fn)lorv_entry_point(fn);
    const char* nm = grid_name(name);
    int nr = asInteger(nrows), nc = asInteger(ncols), lay = asInteger(layout);
    if (nr == NA_INTEGER || nr < 1 || nc == NA_INTEGER || nc < 1 || (lay != 0 && lay != 1))
        error("rows, columns or layout out of range");
    if (XLENGTH(x) != (R_xlen_t)nr * nc) error("%lld cells for a grid of %d x %d", (long long)XLENGTH(x), nr, nc);
    const void* in;
    int in_type;
    switch (TYPEOF(x)) {
        case INTSXP: in = INTEGER(x); in_type = 1; break;
        case LGLSXP: in = LOGICAL(x); in_type = 1; break; /* NA is INT_MIN, as for integers */
        case REALSXP: in = REAL(x); in_type = 2; break;
        default: error("integer, logical or double cells expected");
    }
    tick_state t = make_tick(tick, every);
    int code = f(nm, nr, nc, in_type, lay, NA_INTEGER, in, tick_rows, &t);
    return ScalarInteger(code);
}

/* list(code, cells): the whole window of grid `name` through the readgrid
 * twin `fn`, straight into a new row-major vector of `ncells` cells (the
 * window's, which the caller learnt beforehand); missing cells NA for
 * integers, NaN for doubles. */
SEXP lorv_read_grid_cells(SEXP fn, SEXP name, SEXP is_int, SEXP ncells) {
    DL_FUNC f = lorv_entry_point(fn);
    char* nm = name_copy(name);
    double n = asReal(ncells);
    if (!(n >= 1) || n > R_XLEN_T_MAX) error("a window of at least one cell expected");
    int as_int = asLogical(is_int) == TRUE;
    SEXP out = PROTECT(lorv_alloc_cells(as_int ? INTSXP : REALSXP, (R_xlen_t)n, 0, -1));
    int code = 0;
    if (as_int) {
        int miss = NA_INTEGER;
        ((int (*)(int*, char**, int*, int*))f)(&code, &nm, &miss, INTEGER(out));
    } else {
        double miss = R_NaN;
        ((int (*)(int*, char**, double*, double*))f)(&code, &nm, &miss, REAL(out));
    }
    SEXP res = PROTECT(allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    if (code == 1) SET_VECTOR_ELT(res, 1, out);
    UNPROTECT(2);
    return res;
}

/* ---- bands of blocks through the .C twins --------------------------------------- */

typedef int (*readblock_int_fn)(int*, char**, int*, int*, int*, int*, int*, int*, int*);
typedef int (*readblock_dbl_fn)(int*, char**, int*, int*, int*, int*, int*, double*, double*);
typedef int (*writeblock_int_fn)(int*, char**, int*, int*, int*, int*, int*, int*, int*);
typedef int (*writeblock_dbl_fn)(int*, char**, int*, int*, int*, int*, double*, double*, int*);


/* list(code, cells): rows first_row .. first_row + nrows - 1 (1-based), ncols
 * cells each, row-major, read in bands of `band` rows through the readblock
 * twin `fn` with `missing`; after each band `tick` runs. On a failing band the
 * code is its code and cells NULL. */
SEXP lorv_blocks_read(SEXP fn, SEXP name, SEXP is_int, SEXP first_row, SEXP nrows, SEXP ncols, SEXP band,
                      SEXP missing, SEXP tick) {
    DL_FUNC f = lorv_entry_point(fn);
    char* nm = name_copy(name);
    int r0 = asInteger(first_row), nr = asInteger(nrows), nc = asInteger(ncols), b = asInteger(band);
    if (r0 == NA_INTEGER || nr == NA_INTEGER || nr < 1 || nc == NA_INTEGER || nc < 1 || b == NA_INTEGER || b < 1)
        error("rows, columns or band out of range");
    int as_int = asLogical(is_int) == TRUE;
    SEXP out = PROTECT(lorv_alloc_cells(as_int ? INTSXP : REALSXP, (R_xlen_t)nr * nc, 0, -1));
    tick_state t = make_tick(tick, ScalarInteger(1));
    int code = 1, one = 1, zero = 0;
    for (int y = r0; y < r0 + nr && code == 1; y += b) {
        int k = b < r0 + nr - y ? b : r0 + nr - y;
        R_xlen_t off = (R_xlen_t)(y - r0) * nc;
        if (as_int) {
            int miss = asInteger(missing);
            ((readblock_int_fn)f)(&code, &nm, &y, &one, &k, &nc, &zero, &miss, INTEGER(out) + off);
        } else {
            double miss = asReal(missing);
            ((readblock_dbl_fn)f)(&code, &nm, &y, &one, &k, &nc, &zero, &miss, REAL(out) + off);
        }
        if (code == 1 && tick_rows(&t, t.next) && t.stopped) code = -99;
    }
    SEXP res = PROTECT(allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    if (code == 1) SET_VECTOR_ELT(res, 1, out);
    UNPROTECT(2);
    return res;
}

/* The code of writing the row-major cells (nrows x ncols) in bands of `band`
 * rows from row 1 through the writeblock twin `fn` (opaque), `tick` after
 * each band; the first failing band's code ends it. */
SEXP lorv_blocks_write(SEXP fn, SEXP name, SEXP cells, SEXP nrows, SEXP ncols, SEXP band, SEXP missing,
                       SEXP tick) {
    DL_FUNC f = lorv_entry_point(fn);
    char* nm = name_copy(name);
    int nr = asInteger(nrows), nc = asInteger(ncols), b = asInteger(band);
    if (nr == NA_INTEGER || nr < 1 || nc == NA_INTEGER || nc < 1 || b == NA_INTEGER || b < 1)
        error("rows, columns or band out of range");
    if (XLENGTH(cells) != (R_xlen_t)nr * nc) error("cells of the wrong length");
    if (TYPEOF(cells) != INTSXP && TYPEOF(cells) != REALSXP) error("integer or double cells expected");
    tick_state t = make_tick(tick, ScalarInteger(1));
    int code = 1, one = 1, opaque = 0;
    for (int y = 1; y <= nr && code == 1; y += b) {
        int k = b < nr - y + 1 ? b : nr - y + 1;
        R_xlen_t off = (R_xlen_t)(y - 1) * nc;
        if (TYPEOF(cells) == INTSXP) {
            int miss = asInteger(missing);
            ((writeblock_int_fn)f)(&code, &nm, &y, &one, &k, &nc, &miss, INTEGER(cells) + off, &opaque);
        } else {
            double miss = asReal(missing);
            ((writeblock_dbl_fn)f)(&code, &nm, &y, &one, &k, &nc, &miss, REAL(cells) + off, &opaque);
        }
        if (code == 1 && tick_rows(&t, t.next) && t.stopped) code = -99;
    }
    return ScalarInteger(code);
}

/* list(code, cells): one block through the readblock twin `fn`, as
 * readblock_* asks for it, straight into a new row-major vector of
 * (nrow + 2 buffer) x (ncol + 2 buffer) cells. */
SEXP lorv_block_read1(SEXP fn, SEXP name, SEXP is_int, SEXP row, SEXP col, SEXP nrow, SEXP ncol, SEXP buffer,
                      SEXP missing) {
    DL_FUNC f = lorv_entry_point(fn);
    char* nm = name_copy(name);
    int y = asInteger(row), x = asInteger(col), h = asInteger(nrow), w = asInteger(ncol), b = asInteger(buffer);
    if (h == NA_INTEGER || w == NA_INTEGER || b == NA_INTEGER || h < 1 || w < 1 || b < 0)
        error("block extents out of range");
    double n = ((double)h + 2.0 * b) * ((double)w + 2.0 * b);
    if (n > R_XLEN_T_MAX) error("block too large");
    int as_int = asLogical(is_int) == TRUE;
    SEXP out = PROTECT(lorv_alloc_cells(as_int ? INTSXP : REALSXP, (R_xlen_t)n, 0, -1));
    int code = 0;
    if (as_int) {
        int miss = asInteger(missing);
        ((readblock_int_fn)f)(&code, &nm, &y, &x, &h, &w, &b, &miss, INTEGER(out));
    } else {
        double miss = asReal(missing);
        ((readblock_dbl_fn)f)(&code, &nm, &y, &x, &h, &w, &b, &miss, REAL(out));
    }
    SEXP res = PROTECT(allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    if (code == 1) SET_VECTOR_ELT(res, 1, out);
    UNPROTECT(2);
    return res;
}

/* The code of writing the row-major cells (nrow x ncol) as one block at
 * (row, col) through the writeblock twin `fn` with `transparency`. */
SEXP lorv_block_write1(SEXP fn, SEXP name, SEXP row, SEXP col, SEXP nrow, SEXP ncol, SEXP missing, SEXP cells,
                       SEXP transparency) {
    DL_FUNC f = lorv_entry_point(fn);
    char* nm = name_copy(name);
    int y = asInteger(row), x = asInteger(col), h = asInteger(nrow), w = asInteger(ncol), t = asInteger(transparency);
    if (h == NA_INTEGER || w == NA_INTEGER || h < 1 || w < 1) error("block extents out of range");
    if (XLENGTH(cells) != (R_xlen_t)h * w) error("cells of the wrong length");
    int code = 0;
    if (TYPEOF(cells) == INTSXP) {
        int miss = asInteger(missing);
        ((writeblock_int_fn)f)(&code, &nm, &y, &x, &h, &w, &miss, INTEGER(cells), &t);
    } else if (TYPEOF(cells) == REALSXP) {
        double miss = asReal(missing);
        ((writeblock_dbl_fn)f)(&code, &nm, &y, &x, &h, &w, &miss, REAL(cells), &t);
    } else error("integer or double cells expected");
    return ScalarInteger(code);
}

/* The code of writing the row-major cells (nrow x ncol) as a whole grid
 * through the writegrid twin `fn`, the cells passed as they are. */
SEXP lorv_grid_write1(SEXP fn, SEXP name, SEXP nrow, SEXP ncol, SEXP missing, SEXP cells) {
    DL_FUNC f = lorv_entry_point(fn);
    char* nm = name_copy(name);
    int h = asInteger(nrow), w = asInteger(ncol);
    if (h == NA_INTEGER || w == NA_INTEGER || h < 1 || w < 1) error("grid extents out of range");
    if (XLENGTH(cells) != (R_xlen_t)h * w) error("cells of the wrong length");
    int code = 0;
    if (TYPEOF(cells) == INTSXP) {
        int miss = asInteger(missing);
        ((int (*)(int*, char**, int*, int*, int*, int*))f)(&code, &nm, &h, &w, &miss, INTEGER(cells));
    } else if (TYPEOF(cells) == REALSXP) {
        double miss = asReal(missing);
        ((int (*)(int*, char**, int*, int*, double*, double*))f)(&code, &nm, &h, &w, &miss, REAL(cells));
    } else error("integer or double cells expected");
    return ScalarInteger(code);
}

/* ---- cells for a grid write ----------------------------------------------------- */

/* Whether every double of x is NA, NaN or finite within the float range. */
static int fits_float(const double* v, R_xlen_t n) {
    const double max = (double)FLT_MAX;
    int bad = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        double a = fabs(v[i]);
        bad |= a > max; /* false for NaN; true for infinities */
    }
    return !bad;
}

SEXP lorv_fits_float(SEXP x) {
    if (TYPEOF(x) != REALSXP) return ScalarLogical(TRUE);
    return ScalarLogical(fits_float(REAL(x), XLENGTH(x)));
}

/* The row-major cells of the R matrix m (integer, logical or double) for a
 * grid write: NA cells of integers stay NA_integer_; NA and NaN doubles
 * become -FLT_MAX, the float grids' missing value. NULL when a double is
 * infinite or beyond the float range. */
SEXP lorv_cells_for_grid(SEXP m) {
    SEXP dim = getAttrib(m, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || LENGTH(dim) != 2) error("a matrix expected");
    if (TYPEOF(m) == REALSXP && !fits_float(REAL(m), XLENGTH(m))) return R_NilValue;
    return lorv_to_rows(m, TYPEOF(m) == REALSXP ? ScalarReal(-(double)FLT_MAX) : R_NilValue);
}
