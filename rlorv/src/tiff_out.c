/* GeoTIFF outputs of tiled work (R/tiles_tiff.R), through GDAL's C API.
 *
 * An ESRI grid addresses its tiles with 32-bit offsets, so a float grid of
 * more than about a billion cells cannot be one; a tiled call whose output
 * name ends in .tif writes a tiled GeoTIFF (BigTIFF where needed) instead.
 *
 * - lorv_tiff_create: an empty tiled GeoTIFF of 256 x 256 blocks, sparse (a
 *   block never written reads as nodata and costs no disk), with the
 *   geometry, projection (another raster's) and nodata given.
 * - lorv_tiff_cells, lorv_tiff_write: one tile, an R matrix, laid out for
 *   GDAL, then written at (row, col): opened for update, written, closed, so
 *   that processes taking turns under a lock each see what the others
 *   wrote. Doubles go to float with NA and NaN as nodata (-FLT_MAX, the
 *   library's float missing value); integers and logicals as they are, NA
 *   being Int32's nodata (INT_MIN, R's NA).
 * - lorv_tiff_info: size, corner, cell size and whether the cells are whole
 *   numbers, read from the header alone (no pass over the cells).
 * - lorv_tiff_read: a tile and its halo of a raster file as an R matrix, in
 *   one read of band 1 as float or 32-bit integer cells (cells outside the
 *   raster, nodata, NaN and -FLT_MAX are NA), as the grid IO library reads
 *   such files, without its pass through rows.
 * - lorv_tiff_commit: the finished file synced, renamed over its final name
 *   (readers see the old file or the new one), the folder synced.
 * Failures answer GDAL's message as a string; "" means success.
 */
#define _GNU_SOURCE
#include <R.h>
#include <Rinternals.h>
#include <errno.h>
#include <fcntl.h>
#include <float.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>

static const char* arg_path(SEXP s, const char* what) {
    if (TYPEOF(s) != STRSXP || LENGTH(s) != 1 || STRING_ELT(s, 0) == NA_STRING) error("%s: one path expected", what);
    return CHAR(STRING_ELT(s, 0));
}

static SEXP fail_text(const char* what) {
    const char* msg = CPLGetLastErrorMsg();
    char buf[1024];
    snprintf(buf, sizeof buf, "%s%s%s", what, (msg && *msg) ? ": " : "", (msg && *msg) ? msg : "");
    return mkString(buf);
}

/* GDAL reports through the quiet handler: its message is answered, not printed. */
static void gdal_begin(void) {
    GDALAllRegister();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
}

static void gdal_end(void) { CPLPopErrorHandler(); }

/* geom: nrow, ncol, xmin, ymax, cellsize. like: a raster whose projection
 * the output takes ("" for none). */
SEXP lorv_tiff_create(SEXP path, SEXP geom, SEXP like, SEXP integer) {
    const char* p = arg_path(path, "lorv_tiff_create");
    const char* lk = arg_path(like, "lorv_tiff_create");
    if (TYPEOF(geom) != REALSXP || LENGTH(geom) != 5) error("lorv_tiff_create: five numbers of geometry expected");
    const double* g = REAL(geom);
    const int is_int = asLogical(integer) == TRUE;
    if (!(g[0] >= 1 && g[0] <= INT_MAX && g[1] >= 1 && g[1] <= INT_MAX && g[4] > 0 && isfinite(g[2]) &&
          isfinite(g[3])))
        error("lorv_tiff_create: a geometry of at least one cell expected");
    gdal_begin();
    SEXP res = R_NilValue;
    GDALDriverH drv = GDALGetDriverByName("GTiff");
    if (!drv) {
        gdal_end();
        return mkString("GDAL has no GTiff driver");
    }
    char** opts = NULL;
    opts = CSLSetNameValue(opts, "TILED", "YES");
    opts = CSLSetNameValue(opts, "BLOCKXSIZE", "256");
    opts = CSLSetNameValue(opts, "BLOCKYSIZE", "256");
    opts = CSLSetNameValue(opts, "BIGTIFF", "IF_SAFER");
    opts = CSLSetNameValue(opts, "SPARSE_OK", "TRUE");
    GDALDatasetH ds = GDALCreate(drv, p, (int)g[1], (int)g[0], 1, is_int ? GDT_Int32 : GDT_Float32, opts);
    CSLDestroy(opts);
    if (!ds) {
        res = fail_text("cannot create the GeoTIFF");
        gdal_end();
        return res;
    }
    double gt[6] = {g[2], g[4], 0.0, g[3], 0.0, -g[4]};
    int ok = GDALSetGeoTransform(ds, gt) == CE_None;
    if (ok && *lk) {
        GDALDatasetH src = GDALOpenEx(lk, GDAL_OF_RASTER | GDAL_OF_READONLY, NULL, NULL, NULL);
        if (src) {
            const char* ref = GDALGetProjectionRef(src);
            if (ref && *ref) ok = GDALSetProjection(ds, ref) == CE_None;
            GDALClose(src);
        }
        CPLErrorReset();  /* a source without a projection leaves none */
    }
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    if (ok) ok = GDALSetRasterNoDataValue(band, is_int ? (double)INT_MIN : -FLT_MAX) == CE_None;
    if (!ok) {
        res = fail_text("cannot describe the GeoTIFF");
        GDALClose(ds);
        gdal_end();
        return res;
    }
    GDALClose(ds);
    res = CPLGetLastErrorType() >= CE_Failure ? fail_text("cannot write the GeoTIFF") : mkString("");
    gdal_end();
    return res;
}

/* The cells of matrix m (R's orientation) as GDAL takes them: a raw vector
 * of row-major float or Int32 cells with attributes "rows", "cols" and
 * "integer"; a message when a double does not fit single precision. Done
 * before the lock is taken, so that writers wait only for the write. */
SEXP lorv_tiff_cells(SEXP m) {
    SEXP dim = getAttrib(m, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || LENGTH(dim) != 2) error("lorv_tiff_cells: a matrix expected");
    const int yc = INTEGER(dim)[0], xc = INTEGER(dim)[1];
    if (yc <= 0 || xc <= 0) error("lorv_tiff_cells: a block of at least one cell expected");
    const R_xlen_t nr = yc, nc = xc;
    const int is_int = TYPEOF(m) == INTSXP || TYPEOF(m) == LGLSXP;
    if (!is_int && TYPEOF(m) != REALSXP) error("lorv_tiff_cells: integer, logical or double cells expected");
    SEXP out = PROTECT(allocVector(RAWSXP, nr * nc * 4));
    void* buf = RAW(out);
    /* Transposed in squares that stay in cache. */
    const R_xlen_t S = 64;
    int bad = 0;
    for (R_xlen_t r0 = 0; r0 < nr && !bad; r0 += S)
        for (R_xlen_t c0 = 0; c0 < nc && !bad; c0 += S) {
            const R_xlen_t r1 = r0 + S < nr ? r0 + S : nr, c1 = c0 + S < nc ? c0 + S : nc;
            if (is_int) {
                const int* v = TYPEOF(m) == INTSXP ? INTEGER(m) : LOGICAL(m);
                int* b = (int*)buf;
                for (R_xlen_t c = c0; c < c1; ++c)
                    for (R_xlen_t r = r0; r < r1; ++r) b[r * nc + c] = v[r + c * nr];
            } else {
                const double* v = REAL(m);
                float* b = (float*)buf;
                for (R_xlen_t c = c0; c < c1; ++c)
                    for (R_xlen_t r = r0; r < r1; ++r) {
                        const double z = v[r + c * nr];
                        if (isnan(z)) b[r * nc + c] = -FLT_MAX;
                        else if (!(fabs(z) <= FLT_MAX)) bad = 1;
                        else b[r * nc + c] = (float)z;
                    }
            }
        }
    if (bad) {
        UNPROTECT(1);
        return mkString("the tile holds infinite values or values beyond single precision");
    }
    setAttrib(out, install("rows"), ScalarInteger(yc));
    setAttrib(out, install("cols"), ScalarInteger(xc));
    setAttrib(out, install("integer"), ScalarLogical(is_int));
    UNPROTECT(1);
    return out;
}

/* Cells from lorv_tiff_cells at rows row.., columns col.. (1-based). */
SEXP lorv_tiff_write(SEXP path, SEXP cells, SEXP row, SEXP col) {
    const char* p = arg_path(path, "lorv_tiff_write");
    if (TYPEOF(cells) != RAWSXP) error("lorv_tiff_write: cells from lorv_tiff_cells expected");
    const int yc = asInteger(getAttrib(cells, install("rows"))), xc = asInteger(getAttrib(cells, install("cols")));
    const int is_int = asLogical(getAttrib(cells, install("integer"))) == TRUE, y = asInteger(row), x = asInteger(col);
    if (yc <= 0 || xc <= 0 || y < 1 || x < 1 || (double)XLENGTH(cells) != 4.0 * yc * xc)
        error("lorv_tiff_write: a block of at least one cell expected");
    gdal_begin();
    const char* const drivers[] = {"GTiff", NULL};
    GDALDatasetH ds = GDALOpenEx(p, GDAL_OF_RASTER | GDAL_OF_UPDATE, drivers, NULL, NULL);
    SEXP res;
    if (!ds) {
        res = fail_text("cannot open the GeoTIFF for writing");
        gdal_end();
        return res;
    }
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    const int fits = (double)x - 1 + xc <= GDALGetRasterXSize(ds) && (double)y - 1 + yc <= GDALGetRasterYSize(ds);
    CPLErr e = fits ? GDALRasterIO(band, GF_Write, x - 1, y - 1, xc, yc, RAW(cells), xc, yc,
                                   is_int ? GDT_Int32 : GDT_Float32, 0, 0)
                    : CE_Failure;
    GDALClose(ds);
    if (!fits) res = mkString("the tile lies outside the GeoTIFF");
    else if (e != CE_None || CPLGetLastErrorType() >= CE_Failure) res = fail_text("cannot write the tile");
    else res = mkString("");
    gdal_end();
    return res;
}

/* Rows row..row+nrow-1, columns col..col+ncol-1 (1-based) widened by halo
 * on every side; answers list("" or GDAL's message, matrix). */
SEXP lorv_tiff_read(SEXP path, SEXP is_int, SEXP row, SEXP col, SEXP nrow, SEXP ncol, SEXP halo) {
    const char* p = arg_path(path, "lorv_tiff_read");
    const int y = asInteger(row), x = asInteger(col), yc = asInteger(nrow), xc = asInteger(ncol), h = asInteger(halo);
    const int want_int = asLogical(is_int) == TRUE;
    if (yc <= 0 || xc <= 0 || h < 0) error("lorv_tiff_read: a block of at least one cell expected");
    const R_xlen_t nr = (R_xlen_t)yc + 2 * (R_xlen_t)h, nc = (R_xlen_t)xc + 2 * (R_xlen_t)h;
    if ((double)nr * (double)nc > (double)INT_MAX) error("lorv_tiff_read: block too large");
    SEXP res = PROTECT(allocVector(VECSXP, 2));
    SEXP m = PROTECT(allocMatrix(want_int ? INTSXP : REALSXP, (int)nr, (int)nc));
    gdal_begin();
    GDALDatasetH ds = GDALOpenEx(p, GDAL_OF_RASTER | GDAL_OF_READONLY, NULL, NULL, NULL);
    if (!ds || GDALGetRasterCount(ds) < 1) {
        SET_VECTOR_ELT(res, 0, fail_text("cannot open the raster"));
        if (ds) GDALClose(ds);
        gdal_end();
        UNPROTECT(2);
        return res;
    }
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    int has_nd = 0;
    const double nd = GDALGetRasterNoDataValue(band, &has_nd);
    /* The part of the widened block inside the raster, in 0-based raster cells. */
    const long r0 = (long)y - 1 - h, c0 = (long)x - 1 - h;
    const long ra = r0 < 0 ? 0 : r0, ca = c0 < 0 ? 0 : c0;
    const long rb = r0 + (long)nr < GDALGetRasterYSize(ds) ? r0 + (long)nr : GDALGetRasterYSize(ds);
    const long cb = c0 + (long)nc < GDALGetRasterXSize(ds) ? c0 + (long)nc : GDALGetRasterXSize(ds);
    CPLErr e = CE_None;
    /* Cells outside the raster are missing. */
    if (!(ra == r0 && ca == c0 && rb - ra == (long)nr && cb - ca == (long)nc)) {
        if (want_int) for (R_xlen_t i = 0; i < nr * nc; ++i) INTEGER(m)[i] = NA_INTEGER;
        else for (R_xlen_t i = 0; i < nr * nc; ++i) REAL(m)[i] = NA_REAL;
    }
    if (ra < rb && ca < cb) {
        const long kr = rb - ra, kc = cb - ca, dr = ra - r0, dc = ca - c0;
        /* Straight into the matrix: a raster row runs along R's rows, so the
         * step between cells is a column of the matrix. */
        const size_t w = want_int ? sizeof(int) : sizeof(double);
        char* at = (want_int ? (char*)INTEGER(m) : (char*)REAL(m)) + ((size_t)dr + (size_t)dc * (size_t)nr) * w;
        e = GDALRasterIOEx(band, GF_Read, (int)ca, (int)ra, (int)kc, (int)kr, at, (int)kc, (int)kr,
                           want_int ? GDT_Int32 : GDT_Float64, (GSpacing)(nr * (R_xlen_t)w), (GSpacing)w, NULL);
        if (e == CE_None && want_int) {
            int* o = INTEGER(m);
            if (has_nd && nd == (double)(int)nd && (int)nd != NA_INTEGER) {
                const int ndi = (int)nd;
                for (long j = 0; j < kc; ++j) {
                    int* col = o + (dr + (j + dc) * nr);
                    for (long i = 0; i < kr; ++i)
                        if (col[i] == ndi) col[i] = NA_INTEGER;
                }
            }
        } else if (e == CE_None) {
            /* The cells are single precision: widened exactly, nodata as NA. */
            const double ndf = has_nd ? (double)(float)nd : NAN;
            double* o = REAL(m);
            for (long j = 0; j < kc; ++j) {
                double* col = o + (dr + (j + dc) * nr);
                for (long i = 0; i < kr; ++i) {
                    const double v = (double)(float)col[i];
                    col[i] = (isnan(v) || v == -FLT_MAX || v == ndf) ? NA_REAL : v;
                }
            }
        }
    }
    GDALClose(ds);
    SET_VECTOR_ELT(res, 0, e == CE_None ? mkString("") : fail_text("cannot read the raster"));
    SET_VECTOR_ELT(res, 1, m);
    gdal_end();
    UNPROTECT(2);
    return res;
}

/* list(nrow, ncol, xmin, ymin, cellsize, integer) of a raster GDAL reads,
 * or NULL when GDAL does not read it as a north-up raster of square cells. */
SEXP lorv_tiff_info(SEXP path) {
    const char* p = arg_path(path, "lorv_tiff_info");
    gdal_begin();
    GDALDatasetH ds = GDALOpenEx(p, GDAL_OF_RASTER | GDAL_OF_READONLY, NULL, NULL, NULL);
    double gt[6];
    if (!ds || GDALGetRasterCount(ds) < 1 || GDALGetGeoTransform(ds, gt) != CE_None || gt[2] != 0 || gt[4] != 0 ||
        !(gt[1] > 0) || fabs(gt[1] + gt[5]) > 1e-9 * gt[1]) {
        if (ds) GDALClose(ds);
        gdal_end();
        return R_NilValue;
    }
    const int ny = GDALGetRasterYSize(ds), nx = GDALGetRasterXSize(ds);
    const GDALDataType t = GDALGetRasterDataType(GDALGetRasterBand(ds, 1));
    GDALClose(ds);
    gdal_end();
    const int whole = t == GDT_Byte || t == GDT_Int16 || t == GDT_UInt16 || t == GDT_Int32 || t == GDT_UInt32;
    SEXP res = PROTECT(allocVector(VECSXP, 6));
    SET_VECTOR_ELT(res, 0, ScalarInteger(ny));
    SET_VECTOR_ELT(res, 1, ScalarInteger(nx));
    SET_VECTOR_ELT(res, 2, ScalarReal(gt[0]));
    SET_VECTOR_ELT(res, 3, ScalarReal(gt[3] + gt[5] * ny));
    SET_VECTOR_ELT(res, 4, ScalarReal(gt[1]));
    SET_VECTOR_ELT(res, 5, ScalarLogical(whole));
    SEXP nm = PROTECT(allocVector(STRSXP, 6));
    const char* names[] = {"nrow", "ncol", "xmin", "ymin", "cellsize", "integer"};
    for (int i = 0; i < 6; ++i) SET_STRING_ELT(nm, i, mkChar(names[i]));
    setAttrib(res, R_NamesSymbol, nm);
    UNPROTECT(2);
    return res;
}

static int sync_path(const char* p, int flags) {
    int fd = open(p, flags | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return rc;
}

/* Answers 0, or the errno of the step that failed (nothing renamed then). */
SEXP lorv_tiff_commit(SEXP from, SEXP to) {
    const char* a = arg_path(from, "lorv_tiff_commit");
    const char* b = arg_path(to, "lorv_tiff_commit");
    int rc = sync_path(a, O_RDONLY);
    if (rc == 0 && rename(a, b) != 0) rc = errno;
    if (rc == 0) {
        const char* slash = strrchr(b, '/');
        char* dir = R_alloc(strlen(b) + 2, 1);
        if (slash) {
            memcpy(dir, b, (size_t)(slash - b) + 1);
            dir[slash - b + 1] = 0;
        } else strcpy(dir, ".");
        rc = sync_path(dir, O_RDONLY | O_DIRECTORY);
    }
    return ScalarInteger(rc);
}
