/* The cell-by-cell algorithms of lorv_lib on R's vectors in place: the
 * library reads R's buffers as they are (R's column-major array of layers is
 * the library's layer-major stack with rows and columns swapped; a terra
 * raster's values are that stack as it is) and writes into a new R vector,
 * so no argument is copied. Checks that R would make in several passes over
 * the cells are made here in one.
 */
#include <R.h>
#include <Rinternals.h>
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
