/* What the package's C files share. */
#ifndef LORV_NATIVE_H
#define LORV_NATIVE_H

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

/* The library entry point behind the external pointer fn (an error if none). */
DL_FUNC lorv_entry_point(SEXP fn);

/* R matrix -> row-major buffer; NA cells (NaN too, for doubles) become
 * `na_value` unless it is NULL. */
SEXP lorv_to_rows(SEXP x, SEXP na_value);

/* A new vector (nc < 0) or nr x nc matrix of `type` whose cells are about to
 * be written whole, its pages faulted in side by side (see lorv_prefault). */
SEXP lorv_alloc_cells(SEXPTYPE type, R_xlen_t n, int nr, int nc);

/* fast_io.c */
SEXP lorv_fast_read(SEXP fn, SEXP name, SEXP is_int, SEXP first_row, SEXP nrows, SEXP ncols, SEXP layout,
                    SEXP tick, SEXP every);
SEXP lorv_fast_write(SEXP fn, SEXP name, SEXP x, SEXP nrows, SEXP ncols, SEXP layout, SEXP tick, SEXP every);
SEXP lorv_blocks_read(SEXP fn, SEXP name, SEXP is_int, SEXP first_row, SEXP nrows, SEXP ncols, SEXP band,
                      SEXP missing, SEXP tick);
SEXP lorv_blocks_write(SEXP fn, SEXP name, SEXP cells, SEXP nrows, SEXP ncols, SEXP band, SEXP missing,
                       SEXP tick);
SEXP lorv_read_grid_cells(SEXP fn, SEXP name, SEXP is_int, SEXP ncells);
SEXP lorv_fits_float(SEXP x);
SEXP lorv_block_read1(SEXP fn, SEXP name, SEXP is_int, SEXP row, SEXP col, SEXP nrow, SEXP ncol, SEXP buffer,
                      SEXP missing);
SEXP lorv_block_write1(SEXP fn, SEXP name, SEXP row, SEXP col, SEXP nrow, SEXP ncol, SEXP missing, SEXP cells,
                       SEXP transparency);
SEXP lorv_grid_write1(SEXP fn, SEXP name, SEXP nrow, SEXP ncol, SEXP missing, SEXP cells);
SEXP lorv_cells_for_grid(SEXP m);

/* fast_cells.c */
SEXP lorv_eudist(SEXP fn, SEXP a, SEXP reference, SEXP layers, SEXP rows, SEXP cols, SEXP skip, SEXP out_nr,
                 SEXP out_nc);
SEXP lorv_zdensity_call(SEXP fn, SEXP x, SEXP mean, SEXP sd);
SEXP lorv_connect_call(SEXP fn, SEXP m, SEXP w, SEXP k, SEXP scale, SEXP offset, SEXP scalar, SEXP dims);
SEXP lorv_clip_call(SEXP fn_int, SEXP fn_dbl, SEXP m);
SEXP lorv_fill_call(SEXP fn_int, SEXP fn_dbl, SEXP m, SEXP mask, SEXP value, SEXP as_int);
SEXP lorv_all_pairs_call(SEXP fn, SEXP d, SEXP mode);

#endif
