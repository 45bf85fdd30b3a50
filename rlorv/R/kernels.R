# Kernel smoothing and upscaling through vorkel. vorkel skips NA only (a
# NaN spreads into every sum it enters), so NaN counts as NA here: the running
# sums are told so, the direct sum gets a copy with NaN made NA.
#
# A SpatRaster keeps its cells row by row, which R reads as the transpose of
# the grid: a square kernel of equal weights over that transpose is the same
# mean, and block means can be taken in the grid's own order from it, so
# rasters go in and out without a transpose (matrix(...) and t() would copy
# the grid twice more).

kernel_methods <- c("auto", "running", "direct")

# The kernel as a double matrix of weights, from an odd window size or a matrix.
kernel_weights <- function(size) {
  if (is.matrix(size)) {
    if (!(is.numeric(size) || is.logical(size)) || length(size) == 0L)
      arg_error("size must be a numeric matrix of weights or an odd window size", sys.call(-1))
    if (nrow(size) %% 2L != 1L || ncol(size) %% 2L != 1L)
      arg_error(sprintf("size must have an odd number of rows and columns, not %d x %d", nrow(size),
                        ncol(size)), sys.call(-1))
    if (anyNA(size) || any(!is.finite(size))) arg_error("size: kernel weights must be finite", sys.call(-1))
    w <- size
    storage.mode(w) <- "double"
    return(w)
  }
  n <- check_count(size, "size", 1, 10001)
  if (n %% 2L != 1L) arg_error(sprintf("size must be an odd window size, not %d", n), sys.call(-1))
  matrix(1, n, n)
}

# Whether every non-zero weight is the same (a box, a circle, a 0/1 mask).
equal_weights <- function(w) {
  nz <- w[w != 0]
  length(nz) > 0L && all(nz == nz[1L])
}

kernel_smooth <- function(x, size = 3, method = c("auto", "running", "direct"), out = NULL, ...) {
  if (is_grid_name(x) || !is.null(out)) return(tiled_kernel_smooth(x, size, out, method = method, ...))
  if (!is.character(method) || length(method) < 1L || anyNA(method) || !all(method %in% kernel_methods))
    arg_error(sprintf("method must be one of %s, not %s", paste0('"', kernel_methods, '"', collapse = ", "),
                      describe_value(method)))
  method <- method[1L]
  w <- kernel_weights(size)
  equal <- equal_weights(w)
  if (method == "running" && !equal)
    arg_error("method = \"running\" needs a kernel whose non-zero weights are all equal; use \"direct\"")
  running <- method != "direct" && equal
  if (is_raster(x) && running && nrow(w) == ncol(w)) return(smooth_raster_rows(x, w))
  g <- grid_arg(x, "x")
  m <- as_double_matrix(g$m, "x")
  if (length(m) == 0L) return(like_arg(m, g$template))
  if (running) {
    out <- with_interrupt_of("kernel_smooth", vorkel::runningsmoothc(m, w, TRUE, TRUE))
  } else {
    out <- with_interrupt_of("kernel_smooth", vorkel::kernelsmoothc(nan_to_na(m), w))
    out[is.nan(out)] <- NA
  }
  like_arg(keep_geometry(out, m), g$template, "smoothed")
}

# A one-layer raster's cells, row by row, as terra keeps them.
raster_cells <- function(x, what) {
  need_terra()
  if (terra::nlyr(x) != 1L)
    arg_error(sprintf("%s must be a one-layer SpatRaster, not one of %d layers", what, terra::nlyr(x)),
              sys.call(-1))
  check_cells(terra::nrow(x), terra::ncol(x), what)
  v <- terra::values(x, mat = FALSE)
  if (!is.double(v)) storage.mode(v) <- "double"
  v
}

smooth_raster_rows <- function(x, w) {
  v <- raster_cells(x, "x")
  out <- if (length(v) == 0L) v else
    with_interrupt_of("kernel_smooth",
                      vorkel::runningsmoothrowsc(v, terra::nrow(x), terra::ncol(x), w, TRUE, TRUE))
  rm(v)
  terra::rast(x, nlyrs = 1, names = "smoothed", vals = out)
}

upscale <- function(x, factor, max_missing = 1, out = NULL, ...) {
  if (is_grid_name(x) || !is.null(out)) return(tiled_upscale(x, factor, max_missing, out, ...))
  factor <- check_count(factor, "factor", 1, 1e6)
  max_missing <- check_number(max_missing, "max_missing", 0, 1)
  if (is_raster(x)) return(upscale_raster_rows(x, factor, max_missing))
  g <- grid_arg(x, "x")
  m <- nan_to_na(as_double_matrix(g$m, "x"))
  nr <- ceiling(nrow(m) / factor)
  nc <- ceiling(ncol(m) / factor)
  out <- if (length(m) == 0L) matrix(NA_real_, nr, nc) else
    with_interrupt_of("upscale", vorkel::upscalec(m, factor, max_missing))
  geo <- grid_geometry(m)
  if (!is.null(geo)) {
    cs <- geo$cellsize * factor
    ymax <- geo$ymin + nrow(m) * geo$cellsize
    out <- with_geometry(out, geo$xmin, geo$xmin + nc * cs, ymax - nr * cs, ymax, cs)
    # Coarser cells of the same map: the projection stays.
    for (a in c("crs", "prj")) attr(out, a) <- attr(g$m, a, exact = TRUE)
  }
  out
}

# Block means of a raster from its rows, each block summed in the same order
# as upscalec sums the block of the matrix (column by column): the same bits.
upscale_raster_rows <- function(x, factor, max_missing) {
  v <- raster_cells(x, "x")
  nr <- ceiling(terra::nrow(x) / factor)
  nc <- ceiling(terra::ncol(x) / factor)
  out <- if (length(v) == 0L) rep(NA_real_, nr * nc) else
    with_interrupt_of("upscale",
                      vorkel::upscalerowsc(v, terra::nrow(x), terra::ncol(x), factor, max_missing, TRUE))
  rm(v)
  e <- as.vector(terra::ext(x))
  cs <- terra::res(x) * factor
  terra::rast(nrows = nr, ncols = nc, xmin = e[["xmin"]], xmax = e[["xmin"]] + nc * cs[1], ymax = e[["ymax"]],
              ymin = e[["ymax"]] - nr * cs[2], crs = terra::crs(x), nlyrs = 1, names = names(x), vals = out)
}
