# terra rasters in and out. terra is only suggested: a SpatRaster argument can
# only come from a session where terra is loaded, and read_grid(as =
# "SpatRaster") asks for it explicitly.

is_raster <- function(x) inherits(x, "SpatRaster")

need_terra <- function() {
  if (!requireNamespace("terra", quietly = TRUE))
    arg_error("this needs the terra package, which is not installed", sys.call(-1))
}

# A grid argument as a matrix in R's orientation (row 1 north, column 1
# west), with the raster it came from (NULL for a matrix).
grid_arg <- function(x, what) {
  if (!is_raster(x)) return(list(m = x, template = NULL))
  need_terra()
  if (terra::nlyr(x) != 1L)
    arg_error(sprintf("%s must be a one-layer SpatRaster, not one of %d layers", what, terra::nlyr(x)),
              sys.call(-1))
  # terra's values are row-major; one pass in C (on the worker threads for a
  # large raster) lays them out as the matrix, as terra::as.matrix(x, wide =
  # TRUE) would, at a fraction of its cost.
  if (!terra::hasValues(x)) return(list(m = terra::as.matrix(x, wide = TRUE), template = x))
  list(m = from_rows(terra::values(x, mat = FALSE), terra::nrow(x), terra::ncol(x)), template = x)
}

# The result `m` (a matrix in R's orientation) in the form of the argument:
# a matrix, or a raster on the template's geometry.
like_arg <- function(m, template, name = NULL) {
  if (is.null(template)) return(m)
  r <- terra::rast(template, nlyrs = 1)
  # Named before the values are set: renaming a raster that holds values copies them.
  if (!is.null(name)) names(r) <- name
  terra::values(r) <- to_rows(m)
  r
}

# The geometry a matrix carries from read_grid (or a raster's), else NULL.
grid_geometry <- function(x) {
  if (is_raster(x)) {
    e <- as.vector(terra::ext(x))
    rs <- terra::res(x)
    if (abs(rs[1] - rs[2]) > 1e-9 * max(abs(rs)))
      arg_error("the raster's cells are not square; grids need square cells", sys.call(-1))
    return(list(xmin = e[["xmin"]], ymin = e[["ymin"]], cellsize = rs[1], nrow = terra::nrow(x),
                ncol = terra::ncol(x)))
  }
  ext <- attr(x, "extent", exact = TRUE)
  cs <- attr(x, "cellsize", exact = TRUE)
  if (is.null(ext) || is.null(cs)) return(NULL)
  list(xmin = ext[[1]], ymin = ext[[3]], cellsize = cs, nrow = nrow(x), ncol = ncol(x))
}

# A raster of the window's geometry holding `cells` in row-major order (north
# row first): terra keeps its values in that order, so nothing is transposed.
raster_from_cells <- function(cells, w, crs = "", name = "grid") {
  r <- terra::rast(nrows = w$nrow, ncols = w$ncol, xmin = w$xmin, xmax = w$xmax, ymin = w$ymin,
                   ymax = w$ymax, crs = crs, nlyrs = 1)
  names(r) <- name
  terra::values(r) <- cells
  r
}

# Cell (row, col) of a raster from a point (x, y) in its coordinates.
raster_cell <- function(r, xy, what) {
  if (!is.numeric(xy) || length(xy) != 2L || anyNA(xy) || any(!is.finite(xy)))
    arg_error(sprintf("%s must be two finite coordinates c(x, y) for a raster", what), sys.call(-1))
  cell <- terra::cellFromXY(r, matrix(xy, 1))
  if (is.na(cell)) arg_error(sprintf("%s (%s) lies outside the raster", what, paste(format(xy), collapse = ", ")),
                             sys.call(-1))
  as.integer(terra::rowColFromCell(r, cell))
}

# The name a WKT text gives its coordinate reference system ("" for none).
crs_name <- function(crs) {
  if (is.null(crs) || !nzchar(crs)) return("")
  sub('^\\s*[A-Za-z_]+\\[\\s*"([^"]*)".*$', "\\1", crs)
}

# A grid matrix (as read_grid() returns) shown as terra shows a raster: a few
# lines about it, never its cells.
format.lorv_grid <- function(x, ...) {
  g <- grid_geometry(x)
  v <- unclass(x)
  na <- sum(is.na(v))
  rng <- if (na < length(v)) range(v, na.rm = TRUE) else c(NA, NA)
  crs <- attr(x, "crs", exact = TRUE)
  c(sprintf("class       : lorv_grid (%s matrix)", typeof(v)),
    sprintf("dimensions  : %d, %d  (nrow, ncol)", nrow(x), ncol(x)),
    if (!is.null(g)) c(
      sprintf("resolution  : %s, %s  (x, y)", format(g$cellsize, digits = 10), format(g$cellsize, digits = 10)),
      sprintf("extent      : %s, %s, %s, %s  (xmin, xmax, ymin, ymax)",
              format(g$xmin, digits = 12), format(g$xmin + g$ncol * g$cellsize, digits = 12),
              format(g$ymin, digits = 12), format(g$ymin + g$nrow * g$cellsize, digits = 12))),
    sprintf("coord. ref. : %s", if (is.null(crs) || !nzchar(crs)) "none" else crs_name(crs)),
    sprintf("values      : %s, %s  (min, max); %d missing", format(rng[1], digits = 7), format(rng[2], digits = 7),
            na),
    # The counts results keep (label_patches, cost_spread).
    unlist(lapply(c("count", "reached"), function(a) {
      n <- attr(x, a, exact = TRUE)
      if (is.numeric(n) && length(n) == 1L) sprintf("%-12s: %s  (attr(x, \"%s\"))", a, format(n), a)
    })))
}

print.lorv_grid <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}

summary.lorv_grid <- function(object, ...) summary(as.vector(unclass(object)), ...)

# Grid matrices are matrices to S4 methods too (terra::rast(m) and the like).
methods::setOldClass(c("lorv_grid", "matrix", "array"))
