/* The cell-by-cell algorithms of lorv_lib on R's vectors in place: the
 * library reads R's buffers as they are (R's column-major array of layers is
 * the library's layer-major stack with rows and columns swapped; a terra
 * raster's values are that stack as it is) and writes into a new R vector,
 * so no argument is copied. Checks that R would make in several passes over
 * the cells are made here in one.
 */
#include <R.h>
#include <Rinternals.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "lorv_native.h"
#include "par.h"

typedef int (*eudist_dbl_fn)(int*, int*, int*, int*, double*, double*, double*, double*, int*);
typedef int (*eudist_int_fn)(int*, int*, int*, int*, int*, int*, int*, double*, int*);

/* Whether every result is finite, in pieces side by side. */
typedef struct {
    const double* v;
    volatile int bad;
} all_finite_ctx;

static void all_finite_piece(void* p, int64_t lo, int64_t hi) {
    all_finite_ctx* k = (all_finite_ctx*)p;
    int bad = 0;
    for (int64_t i = lo; i < hi; ++i) bad |= !isfinite(k->v[i]);
    if (bad) k->bad = 1;
}

static int all_finite(const double* v, R_xlen_t n) {
    all_finite_ctx k = {v, 0};
    lorv_parallel_for(n, (int64_t)1 << 20, all_finite_piece, &k);
    return !k.bad;
}

/* list(code, distances, all finite) of eudist through the twin `fn`
 * (R_eudist_dbl for a double stack, R_eudist_int for an integer one) on the
 * stack `a` as it lies in memory: `layers` layers of rows x cols cells,
 * layer-major, row-major inside a layer. Doubles are given NaN as the missing
 * value, which no cell equals: NA and NaN cells make their distance NaN,
 * which "all finite" reports, and the caller then takes its careful path.
 * Integers are given NA_integer_. The distances are an out_nr x out_nc matrix,
 * or a vector when out_nc < 0. */
SEXP lorv_eudist(SEXP fn, SEXP a, SEXP reference, SEXP layers, SEXP rows, SEXP cols, SEXP skip, SEXP out_nr,
                 SEXP out_nc) {
    DL_FUNC f = lorv_entry_point(fn);
    int k = asInteger(layers), nr = asInteger(rows), nc = asInteger(cols), s = asInteger(skip);
    int onr = asInteger(out_nr), onc = asInteger(out_nc);
    if (k == NA_INTEGER || nr == NA_INTEGER || nc == NA_INTEGER || k < 1 || nr < 1 || nc < 1)
        error("layers, rows or columns out of range");
    R_xlen_t cells = (R_xlen_t)nr * nc;
    if (XLENGTH(a) != cells * k || XLENGTH(reference) != k) error("stack or reference of the wrong length");
    if (TYPEOF(a) != TYPEOF(reference) || (TYPEOF(a) != REALSXP && TYPEOF(a) != INTSXP))
        error("stack and reference of one type, integer or double, expected");
    SEXP out = PROTECT(lorv_alloc_cells(REALSXP, cells, onr, onc));
    int code = 0;
    if (TYPEOF(a) == REALSXP) {
        double miss = R_NaN;
        ((eudist_dbl_fn)f)(&code, &k, &nr, &nc, &miss, REAL(reference), REAL(a), REAL(out), &s);
    } else {
        int miss = NA_INTEGER;
        ((eudist_int_fn)f)(&code, &k, &nr, &nc, &miss, INTEGER(reference), INTEGER(a), REAL(out), &s);
    }
    SEXP res = PROTECT(allocVector(VECSXP, 3));
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    if (code == 1) {
        SET_VECTOR_ELT(res, 1, out);
        SET_VECTOR_ELT(res, 2, ScalarLogical(all_finite(REAL(out), cells)));
    }
    UNPROTECT(2);
    return res;
}

/* ---- zdensity ------------------------------------------------------------------ */

typedef int (*zdensity_fn)(int*, double*, double*, int*, double*, double*);

/* Cells of x (double, integer or logical) as doubles in out, NA for NA and
 * NaN alike. */
static void copy_as_double(SEXP x, double* out, R_xlen_t n) {
    if (TYPEOF(x) == REALSXP) {
        const double* v = REAL(x);
        for (R_xlen_t i = 0; i < n; ++i) out[i] = isnan(v[i]) ? NA_REAL : v[i];
    } else {
        const int* v = TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x);
        for (R_xlen_t i = 0; i < n; ++i) out[i] = v[i] == NA_INTEGER ? NA_REAL : (double)v[i];
    }
}

/* The normal densities of x (any numeric vector or matrix; its attributes are
 * kept) through the twin `fn`, as a new double vector: the library works in
 * place on the copy, with NaN as its missing value, and missing cells come
 * out NA. list(code, densities). */
SEXP lorv_zdensity_call(SEXP fn, SEXP x, SEXP mean, SEXP sd) {
    DL_FUNC f = lorv_entry_point(fn);
    R_xlen_t n = XLENGTH(x);
    if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP) error("numeric cells expected");
    if (n < 1 || n > INT_MAX) error("1 to %d values expected", INT_MAX);
    SEXP out = PROTECT(lorv_alloc_cells(REALSXP, n, 0, -1));
    double* o = REAL(out);
    copy_as_double(x, o, n);
    DUPLICATE_ATTRIB(out, x);
    int code = 0, nn = (int)n;
    double m = asReal(mean), s = asReal(sd), miss = R_NaN;
    ((zdensity_fn)f)(&code, &m, &s, &nn, o, &miss);
    /* A missing cell went through the density as NaN: it is NA again. */
    if (TYPEOF(x) == REALSXP) {
        const double* v = REAL(x);
        for (R_xlen_t i = 0; i < n; ++i) if (isnan(v[i])) o[i] = NA_REAL;
    } else {
        const int* v = TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x);
        for (R_xlen_t i = 0; i < n; ++i) if (v[i] == NA_INTEGER) o[i] = NA_REAL;
    }
    SEXP res = PROTECT(allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    if (code == 1) SET_VECTOR_ELT(res, 1, out);
    UNPROTECT(2);
    return res;
}

/* ---- connect_rescale ------------------------------------------------------------ */

typedef int (*connect_fn)(int*, double*, double*, int*, int*, double*, double*, double*, int*, double*);

static double cell_dbl(SEXP x, R_xlen_t i) {
    if (TYPEOF(x) == REALSXP) return REAL(x)[i];
    int v = (TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x))[i];
    return v == NA_INTEGER ? NA_REAL : (double)v;
}

/* connect_rescale through the twin `fn` (matrix or scalar variant) on the
 * values matrix m (nr x nc, R's orientation), weights w (a matrix of the same
 * size, or one number) and mask k (a logical or numeric matrix, or NULL for
 * every cell). A cell takes part where the mask holds (not NA, not 0) and its
 * value and weight are known; other cells go in as the missing value -9999
 * with weight 0 and mask -9999. The library's row-major buffers are made in
 * one pass; the matrix variant's result comes back in R's orientation with NA
 * where a cell took no part. With `dims` = c(nrow, ncol) the three are
 * instead the row-major cells of rasters, and so is the result. list(code,
 * result) or, for an infinite weight, list(NA). */
SEXP lorv_connect_call(SEXP fn, SEXP m, SEXP w, SEXP k, SEXP scale, SEXP offset, SEXP scalar, SEXP dims) {
    DL_FUNC f = lorv_entry_point(fn);
    /* dims: NULL for matrices in R's orientation; c(nrow, ncol) for the
     * row-major cells of rasters, taken and given back as they are. */
    int row_major = dims != R_NilValue;
    int nr, nc;
    if (row_major) {
        if (TYPEOF(dims) != INTSXP || XLENGTH(dims) != 2) error("rows and columns expected");
        nr = INTEGER(dims)[0];
        nc = INTEGER(dims)[1];
        if (XLENGTH(m) != (R_xlen_t)nr * nc) error("values of the wrong size");
    } else {
        SEXP dim = getAttrib(m, R_DimSymbol);
        if (TYPEOF(dim) != INTSXP || LENGTH(dim) != 2) error("a matrix expected");
        nr = INTEGER(dim)[0];
        nc = INTEGER(dim)[1];
    }
    R_xlen_t n = (R_xlen_t)nr * nc;
    int one_weight = XLENGTH(w) == 1 && n != 1;
    if (!one_weight && XLENGTH(w) != n) error("weights of the wrong size");
    if (k != R_NilValue && XLENGTH(k) != n) error("mask of the wrong size");
    double* vals = (double*)R_alloc(n, sizeof(double));
    double* wts = (double*)R_alloc(n, sizeof(double));
    int* mk = (int*)R_alloc(n, sizeof(int));
    const double missing = -9999.0;
    const double w1 = one_weight ? cell_dbl(w, 0) : 0.0;
    /* Row-major: buffer cell r * nc + c is R's cell r + c * nr. */
    for (int r0 = 0; r0 < nr; r0 += 64) {
        int r1 = r0 + 64 < nr ? r0 + 64 : nr;
        for (int c = 0; c < nc; ++c) {
            for (int r = r0; r < r1; ++r) {
                R_xlen_t b = (R_xlen_t)r * nc + c, i = row_major ? b : (R_xlen_t)r + (R_xlen_t)c * nr;
                double v = cell_dbl(m, i), wt = one_weight ? w1 : cell_dbl(w, i);
                if (isinf(wt)) return ScalarLogical(NA_LOGICAL);
                int in = !isnan(v) && !isnan(wt);
                if (in && k != R_NilValue) {
                    if (TYPEOF(k) == REALSXP) in = !isnan(REAL(k)[i]) && REAL(k)[i] != 0;
                    else {
                        int kv = (TYPEOF(k) == INTSXP ? INTEGER(k) : LOGICAL(k))[i];
                        in = kv != NA_INTEGER && kv != 0;
                    }
                }
                vals[b] = in ? v : missing;
                wts[b] = in ? wt : 0.0;
                mk[b] = in ? 1 : (int)missing;
            }
        }
    }
    double sc = asReal(scale), off = asReal(offset), miss = missing;
    int code = 0, rows = nr, cols = nc;
    SEXP res = PROTECT(allocVector(VECSXP, 2));
    if (asLogical(scalar) == TRUE) {
        double out = 0.0;
        ((connect_fn)f)(&code, &sc, &off, &rows, &cols, &miss, vals, wts, mk, &out);
        SET_VECTOR_ELT(res, 0, ScalarInteger(code));
        if (code == 1) SET_VECTOR_ELT(res, 1, ScalarReal(out));
    } else {
        double* buf = (double*)R_alloc(n, sizeof(double));
        ((connect_fn)f)(&code, &sc, &off, &rows, &cols, &miss, vals, wts, mk, buf);
        SET_VECTOR_ELT(res, 0, ScalarInteger(code));
        if (code == 1) {
            SEXP out = lorv_alloc_cells(REALSXP, n, nr, row_major ? -1 : nc);
            SET_VECTOR_ELT(res, 1, out);
            double* o = REAL(out);
            if (row_major) {
                for (R_xlen_t b = 0; b < n; ++b) o[b] = mk[b] == 1 ? buf[b] : NA_REAL;
            } else {
                for (int r0 = 0; r0 < nr; r0 += 64) {
                    int r1 = r0 + 64 < nr ? r0 + 64 : nr;
                    for (int c = 0; c < nc; ++c)
                        for (int r = r0; r < r1; ++r) {
                            R_xlen_t b = (R_xlen_t)r * nc + c;
                            o[(R_xlen_t)r + (R_xlen_t)c * nr] = mk[b] == 1 ? buf[b] : NA_REAL;
                        }
                }
            }
        }
    }
    UNPROTECT(1);
    return res;
}

/* ---- clip_box ------------------------------------------------------------------- */

typedef int (*clip_int_fn)(int*, int*, int*, int*, int*);
typedef int (*clip_dbl_fn)(int*, int*, int*, double*, int*);

/* The bounding box of the non-zero cells of the matrix m (integer, logical or
 * double), missing cells counting as zero, through the twin fn_int or fn_dbl
 * on m as it lies in memory (R's columns being the library's rows). A matrix
 * holding missing cells is first copied with zeros in their place.
 * list(code, box as the library gives it). */
SEXP lorv_clip_call(SEXP fn_int, SEXP fn_dbl, SEXP m) {
    SEXP dim = getAttrib(m, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || LENGTH(dim) != 2) error("a matrix expected");
    int nr = INTEGER(dim)[0], nc = INTEGER(dim)[1];
    R_xlen_t n = (R_xlen_t)nr * nc;
    int code = 0;
    SEXP box = PROTECT(allocVector(INTSXP, 4));
    memset(INTEGER(box), 0, 4 * sizeof(int));
    if (TYPEOF(m) == REALSXP) {
        const double* v = REAL(m);
        double* data = (double*)v;
        R_xlen_t i = 0;
        while (i < n && !isnan(v[i])) ++i;
        if (i < n) {
            data = (double*)R_alloc(n, sizeof(double));
            for (R_xlen_t j = 0; j < n; ++j) data[j] = isnan(v[j]) ? 0.0 : v[j];
        }
        ((clip_dbl_fn)lorv_entry_point(fn_dbl))(&code, &nc, &nr, data, INTEGER(box));
    } else if (TYPEOF(m) == INTSXP || TYPEOF(m) == LGLSXP) {
        const int* v = TYPEOF(m) == INTSXP ? INTEGER(m) : LOGICAL(m);
        int* data = (int*)v;
        R_xlen_t i = 0;
        while (i < n && v[i] != NA_INTEGER) ++i;
        if (i < n) {
            data = (int*)R_alloc(n, sizeof(int));
            for (R_xlen_t j = 0; j < n; ++j) data[j] = v[j] == NA_INTEGER ? 0 : v[j];
        }
        ((clip_int_fn)lorv_entry_point(fn_int))(&code, &nc, &nr, data, INTEGER(box));
    } else error("numeric cells expected");
    SEXP res = PROTECT(allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    SET_VECTOR_ELT(res, 1, box);
    UNPROTECT(2);
    return res;
}

/* ---- fill_missing --------------------------------------------------------------- */

typedef int (*mvrep_int_fn)(int*, int*, int*, int*, int*, int*, unsigned char*);
typedef int (*mvrep_dbl_fn)(int*, int*, int*, double*, double*, double*, unsigned char*);

/* m (integer, logical or double matrix) with the cells selected by `mask` (a
 * logical matrix of the same size; NULL: the missing cells of m) set to
 * `value`, through the mvrep twin of the result type (integer when as_int,
 * else double) on a copy of m that keeps m's attributes. NaN cells of m come
 * out NA. The packed mask is made in the same order as the cells (R's
 * columns being the library's rows): one bit per cell, the first cell in the
 * most significant bit, and one spare byte. list(code, result). */
SEXP lorv_fill_call(SEXP fn_int, SEXP fn_dbl, SEXP m, SEXP mask, SEXP value, SEXP as_int) {
    SEXP dim = getAttrib(m, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || LENGTH(dim) != 2) error("a matrix expected");
    int nr = INTEGER(dim)[0], nc = INTEGER(dim)[1];
    R_xlen_t n = (R_xlen_t)nr * nc;
    if (mask != R_NilValue && (TYPEOF(mask) != LGLSXP || XLENGTH(mask) != n)) error("a logical mask expected");
    int ai = asLogical(as_int) == TRUE;
    SEXP out = PROTECT(lorv_alloc_cells(ai ? INTSXP : REALSXP, n, 0, -1));
    unsigned char* bits = (unsigned char*)R_alloc(n / 8 + 1, 1);
    memset(bits, 0, n / 8 + 1);
    const int* km = mask == R_NilValue ? NULL : LOGICAL(mask);
    if (ai) {
        int* o = INTEGER(out);
        const int* v = TYPEOF(m) == INTSXP ? INTEGER(m) : LOGICAL(m);
        for (R_xlen_t i = 0; i < n; ++i) {
            o[i] = v[i];
            if (km ? km[i] : v[i] == NA_INTEGER) bits[i >> 3] |= (unsigned char)(0x80u >> (i & 7));
        }
    } else {
        double* o = REAL(out);
        copy_as_double(m, o, n);
        for (R_xlen_t i = 0; i < n; ++i)
            if (km ? km[i] : R_IsNA(o[i])) bits[i >> 3] |= (unsigned char)(0x80u >> (i & 7));
    }
    DUPLICATE_ATTRIB(out, m);
    int code = 0;
    if (ai) {
        int miss = NA_INTEGER, val = asInteger(value);
        ((mvrep_int_fn)lorv_entry_point(fn_int))(&code, &nc, &nr, &miss, &val, INTEGER(out), bits);
    } else {
        double miss = R_NaN, val = asReal(value);
        ((mvrep_dbl_fn)lorv_entry_point(fn_dbl))(&code, &nc, &nr, &miss, &val, REAL(out), bits);
    }
    SEXP res = PROTECT(allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    if (code == 1) SET_VECTOR_ELT(res, 1, out);
    UNPROTECT(2);
    return res;
}

/* ---- all_pairs ------------------------------------------------------------------ */

typedef int (*floyd_fn)(int*, int*, double*, int*);

/* The path closure of the square matrix d (integer, logical or double; NA
 * for no link) through the twin `fn` in `mode` (1 sum, 0 product), as a new
 * matrix with d's dimnames and NA off the diagonal where no path is. The
 * library works on the copy as it lies in memory: that is the transposed
 * link matrix, whose closure is the transposed closure, so nothing is
 * transposed (sums and products of two links are the same either way round,
 * and in a pass over k row k and column k do not change). Checks the links
 * in the same pass: list(code, closure), or list(-1) for a link that is not
 * finite, list(-2) for a negative link in mode sum, list(-3) for a link
 * outside 0..1 in mode product. */
SEXP lorv_all_pairs_call(SEXP fn, SEXP d, SEXP mode) {
    floyd_fn f = (floyd_fn)lorv_entry_point(fn);
    SEXP dim = getAttrib(d, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || LENGTH(dim) != 2 || INTEGER(dim)[0] != INTEGER(dim)[1]) error("a square matrix expected");
    int n = INTEGER(dim)[0], md = asInteger(mode);
    R_xlen_t cells = (R_xlen_t)n * n;
    SEXP out = PROTECT(lorv_alloc_cells(REALSXP, 0, n, n));
    double* o = REAL(out);
    copy_as_double(d, o, cells);
    int bad = 0;
    for (R_xlen_t i = 0; i < cells; ++i) {
        double v = o[i];
        if (isnan(v)) { o[i] = 0.0; continue; }
        if (!isfinite(v)) { bad = -1; break; }
        if (md == 1 && v < 0) { bad = bad ? bad : -2; }
        if (md == 0 && (v < 0 || v > 1)) { bad = bad ? bad : -3; }
    }
    if (bad) {
        UNPROTECT(1);
        return ScalarInteger(bad);
    }
    int code = 1;
    if (n >= 2) f(&code, &n, o, &md);
    SEXP res = PROTECT(allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, ScalarInteger(code));
    if (code == 1) {
        /* 0 off the diagonal: no path. */
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                if (i != j && o[(R_xlen_t)i + (R_xlen_t)j * n] == 0.0) o[(R_xlen_t)i + (R_xlen_t)j * n] = NA_REAL;
        setAttrib(out, R_DimNamesSymbol, getAttrib(d, R_DimNamesSymbol));
        SET_VECTOR_ELT(res, 1, out);
    }
    UNPROTECT(2);
    return res;
}
