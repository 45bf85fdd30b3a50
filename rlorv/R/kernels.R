# Kernel smoothing and upscaling through vorkel. vorkel skips NA only (a
# NaN spreads into every sum it enters), so NaN becomes NA first.

kernel_smooth <- function(x, kernel = 3, out = NULL, ...) {
  if (is_grid_name(x) || !is.null(out)) return(tiled_kernel_smooth(x, kernel, out, ...))
  g <- grid_arg(x, "x")
  m <- nan_to_na(as_double_matrix(g$m, "x"))
  if (is.matrix(kernel)) {
    if (!(is.numeric(kernel) || is.logical(kernel)) || length(kernel) == 0L)
      arg_error("kernel must be a numeric matrix of weights or an odd window size")
    if (nrow(kernel) %% 2L != 1L || ncol(kernel) %% 2L != 1L)
      arg_error(sprintf("kernel must have an odd number of rows and columns, not %d x %d", nrow(kernel),
                        ncol(kernel)))
    if (anyNA(kernel) || any(!is.finite(kernel))) arg_error("kernel weights must be finite")
    w <- kernel
    storage.mode(w) <- "double"
  } else {
    size <- check_count(kernel, "kernel", 1, 10001)
    if (size %% 2L != 1L) arg_error(sprintf("kernel must be an odd window size, not %d", size))
    w <- matrix(1, size, size)
  }
  if (length(m) == 0L) return(like_arg(m, g$template))
  out <- vorkel::kernelsmoothc(m, w)
  out[is.nan(out)] <- NA
  like_arg(keep_geometry(out, m), g$template, "smoothed")
}

upscale <- function(x, factor, max_missing = 1, out = NULL, ...) {
  if (is_grid_name(x) || !is.null(out)) return(tiled_upscale(x, factor, max_missing, out, ...))
  g <- grid_arg(x, "x")
  m <- nan_to_na(as_double_matrix(g$m, "x"))
  factor <- check_count(factor, "factor", 1, 1e6)
  max_missing <- check_number(max_missing, "max_missing", 0, 1)
  nr <- ceiling(nrow(m) / factor)
  nc <- ceiling(ncol(m) / factor)
  out <- if (length(m) == 0L) matrix(NA_real_, nr, nc) else vorkel::upscalec(m, factor, max_missing)
  if (!is.null(g$template)) {
    t0 <- g$template
    e <- as.vector(terra::ext(t0))
    cs <- terra::res(t0) * factor
    r <- terra::rast(nrows = nr, ncols = nc, xmin = e[["xmin"]], xmax = e[["xmin"]] + nc * cs[1],
                     ymax = e[["ymax"]], ymin = e[["ymax"]] - nr * cs[2], crs = terra::crs(t0), nlyrs = 1)
    terra::values(r) <- to_rows(out)
    names(r) <- names(t0)
    return(r)
  }
  geo <- grid_geometry(m)
  if (!is.null(geo)) {
    cs <- geo$cellsize * factor
    ymax <- geo$ymin + nrow(m) * geo$cellsize
    out <- with_geometry(out, geo$xmin, geo$xmin + nc * cs, ymax - nr * cs, ymax, cs)
  }
  out
}
