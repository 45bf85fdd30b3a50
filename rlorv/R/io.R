# Reading and writing grids and blocks of grids as R matrices.
#
# The library moves cells in row-major order, north row first; an R matrix is
# column-major. A row-major buffer of an nrow x ncol grid is therefore the R
# matrix of its transpose: one t() turns it into R's orientation, and
# rasters (row-major like the library) take it unchanged.
#
# Missing cells: integer grids are read with NA_integer_ itself as the
# missing value, so they arrive as NA; float grids are read with NaN, which
# becomes NA. On writing, NA_integer_ and -FLT_MAX (the float grids' own
# missing value) mark missing cells.

flt_max <- 3.4028234663852886e38

missing_for <- function(type) if (type == "integer") NA_integer_ else NaN
write_missing_for <- function(type) if (type == "integer") NA_integer_ else -flt_max
# The library's twin of entry point `op` for cells of `type`.
typed_op <- function(op, type) paste0(op, if (type == "integer") "_int" else "_dbl")

block_cells <- function() {
  n <- getOption("lorv.block_cells", 4194304)
  check_count(n, "option lorv.block_cells", 1)
}

# Row-major cells of the whole window, read whole where the service serves
# whole grids and block by block otherwise.
read_cells <- function(name, type, w, s) {
  n <- w$nrow * w$ncol
  missing <- missing_for(type)
  # Against a grid server the window may change between our look at it and
  # the read; blocks copy exactly the cells asked for, whole grids whatever
  # the server sends. So io mode 1 reads blocks.
  if (s$io_mode == 2L && !w$block_only) {
    op <- typed_op("R_readgrid", type)
    buf <- vector(type, n)
    r <- lorv_c(op, name, missing, m = buf)
    if (r$result == 1L) return(r$m)
    if (r$result != -10016L) lorv_fail("readgrid", r$result)
  }
  read_cells_by_block(name, type, w, 1L, w$nrow, missing)
}

read_cells_by_block <- function(name, type, w, first_row, nrows, missing) {
  band <- max(1L, block_cells() %/% w$ncol)
  starts <- seq.int(first_row, first_row + nrows - 1L, by = band)
  op <- typed_op("R_readblock", type)
  out <- vector(type, nrows * w$ncol)
  bar <- length(starts) > 1L
  if (bar) cli::cli_progress_bar(sprintf("Reading %s", name), total = length(starts), .envir = environment())
  for (y in starts) {
    k <- min(band, first_row + nrows - y)
    buf <- vector(type, k * w$ncol)
    r <- lorv_c(op, name, y, 1L, k, w$ncol, 0L, missing, m = buf)
    if (r$result != 1L) lorv_fail("readblock", r$result)
    off <- (y - first_row) * w$ncol
    out[off + seq_len(k * w$ncol)] <- r$m
    if (bar) cli::cli_progress_update(.envir = environment())
  }
  if (bar) cli::cli_progress_done(.envir = environment())
  out
}

# A row-major buffer as an R matrix in R's orientation, NA for missing.
cells_to_matrix <- function(cells, nrow, ncol) from_rows(cells, nrow, ncol, if (is.double(cells)) 1L else 0L)

with_geometry <- function(m, xmin, xmax, ymin, ymax, cellsize) {
  attr(m, "extent") <- c(xmin = xmin, xmax = xmax, ymin = ymin, ymax = ymax)
  attr(m, "cellsize") <- cellsize
  m
}

grid_crs <- function(name, s) {
  if (s$io_mode != 2L) return("")
  path <- file.path(s$root, name)
  tryCatch(terra::crs(terra::rast(path)), error = function(e) "", warning = function(w) "")
}

read_grid <- function(name, as = c("matrix", "SpatRaster")) {
  check_string(name, "name")
  as <- match.arg(as)
  if (as == "SpatRaster") need_terra()
  s <- need_session()
  type <- grid_type(name)
  w <- current_window()
  if (is.null(w)) w <- grid_window(name)
  if (as == "matrix" && s$io_mode == 2L && !w$block_only) {
    # Straight from the library's buffer into the matrix, in one pass.
    op <- typed_op("R_readgrid", type)
    r <- .Call(C_lorv_read_whole, lorv_symbol(op)$address, name, type == "integer", w$nrow, w$ncol)
    if (r[[1]] == 1L) return(with_geometry(r[[2]], w$xmin, w$xmax, w$ymin, w$ymax, w$cellsize))
    if (r[[1]] != -10016L) lorv_fail("readgrid", r[[1]])
    w$block_only <- TRUE
  }
  cells <- read_cells(name, type, w, s)
  if (as == "SpatRaster") return(raster_from_cells(cells, w, grid_crs(name, s), basename(name)))
  with_geometry(cells_to_matrix(cells, w$nrow, w$ncol), w$xmin, w$xmax, w$ymin, w$ymax, w$cellsize)
}

# The cells of `m` (R orientation) row-major for the library, missing cells
# marked; refuses values a float grid cannot hold.
matrix_to_cells <- function(m, type, what) {
  if (type == "double") {
    m <- nan_to_na(m)
    v <- suppressWarnings(range(m, na.rm = TRUE))
    if (any(is.infinite(m[!is.na(m)])) || (all(is.finite(v)) && max(abs(v)) > flt_max))
      arg_error(sprintf("%s holds infinite values or values beyond the range of single precision", what),
                sys.call(-1))
    return(to_rows(m, -flt_max))
  }
  to_rows(m)
}

grid_exists <- function(name) {
  tryCatch({ grid_info(name); TRUE },
           lorv_error = function(e) if (e$code == -10007L) FALSE else stop(e))
}

matrix_type <- function(m) if (is.integer(m) || is.logical(m)) "integer" else "double"

# The cells to write: a numeric or logical matrix of at least one cell (or
# the matrix of a one-layer raster), with the raster it came from.
cells_arg <- function(x, what) {
  g <- grid_arg(x, "x")
  m <- g$m
  if (!is.matrix(m) || !(is.numeric(m) || is.logical(m)))
    arg_error(sprintf("x must be a numeric matrix or a one-layer SpatRaster, not %s", describe_value(x)),
              sys.call(-1))
  if (nrow(m) == 0L || ncol(m) == 0L) arg_error(sprintf("x has no cells; a %s needs at least one", what),
                                                sys.call(-1))
  check_cells(nrow(m), ncol(m), "x")
  g
}

write_grid <- function(x, name, overwrite = FALSE) {
  check_string(name, "name")
  check_flag(overwrite, "overwrite")
  s <- need_session()
  g <- cells_arg(x, "grid")
  m <- g$m
  geometry <- grid_geometry(if (is.null(g$template)) x else g$template)
  w <- current_window()
  if (!is.null(geometry) && (is.null(w) || !same_window(w, geometry)))
    w <- make_window(geometry$xmin, geometry$ymin, geometry$cellsize, geometry$nrow, geometry$ncol)
  if (is.null(w))
    arg_error("x carries no extent and no window is set: set one with grid_window() or pass a raster")
  if (nrow(m) != w$nrow || ncol(m) != w$ncol)
    arg_error(sprintf("x has %d x %d cells but the window in force has %d x %d", nrow(m), ncol(m), w$nrow, w$ncol))
  if (!overwrite && grid_exists(name))
    arg_error(sprintf("grid %s exists already; use overwrite = TRUE to replace it", name))
  type <- matrix_type(m)
  if (type == "integer") storage.mode(m) <- "integer"
  cells <- matrix_to_cells(m, type, "x")
  missing <- write_missing_for(type)
  if (!w$block_only) {
    op <- typed_op("R_writegrid", type)
    r <- lorv_c(op, name, w$nrow, w$ncol, missing, cells)
    if (r$result == 1L) {
      remember_type(name, type)
      return(invisible(name))
    }
    if (r$result != -10016L) lorv_fail("writegrid", r$result)
  }
  write_cells_by_block(cells, name, type, w, missing)
  remember_type(name, type)
  invisible(name)
}

write_cells_by_block <- function(cells, name, type, w, missing) {
  # An existing grid keeps its cell type; blocks are converted into it.
  r <- lorv_c("R_gridcreate", name, cell_types[[type]])
  if (!(r$result %in% c(1L, -10017L))) lorv_fail("gridcreate", r$result)
  if (r$result == -10017L) type <- grid_type(name)
  band <- max(1L, block_cells() %/% w$ncol)
  starts <- seq.int(1L, w$nrow, by = band)
  op <- typed_op("R_writeblock", type)
  bar <- length(starts) > 1L
  if (bar) cli::cli_progress_bar(sprintf("Writing %s", name), total = length(starts), .envir = environment())
  for (y in starts) {
    k <- min(band, w$nrow - y + 1L)
    off <- (y - 1L) * w$ncol
    r <- lorv_c(op, name, y, 1L, k, w$ncol, missing, cells[off + seq_len(k * w$ncol)], 0L)
    if (r$result != 1L) lorv_fail("writeblock", r$result)
    if (bar) cli::cli_progress_update(.envir = environment())
  }
  if (bar) cli::cli_progress_done(.envir = environment())
}

read_block <- function(name, row, col, nrow, ncol, buffer = 0, as = c("matrix", "SpatRaster")) {
  check_string(name, "name")
  row <- check_count(row, "row", 1)
  col <- check_count(col, "col", 1)
  nrow <- check_count(nrow, "nrow", 1)
  ncol <- check_count(ncol, "ncol", 1)
  buffer <- check_count(buffer, "buffer", 0, 1e6)
  as <- match.arg(as)
  if (as == "SpatRaster") need_terra()
  check_cells(nrow + 2 * buffer, ncol + 2 * buffer, "the block")
  if (row - buffer - 1 < -.Machine$integer.max || row + nrow + buffer > .Machine$integer.max ||
      col + ncol + buffer > .Machine$integer.max)
    arg_error("the block reaches beyond the positions the library can address")
  s <- need_session()
  type <- grid_type(name)
  w <- current_window()
  if (is.null(w)) arg_error("no access window is set: set one with grid_window()")
  h <- nrow + 2L * buffer
  k <- ncol + 2L * buffer
  op <- typed_op("R_readblock", type)
  buf <- vector(type, h * k)
  r <- lorv_c(op, name, row, col, nrow, ncol, buffer, missing_for(type), m = buf)
  if (r$result != 1L) lorv_fail("readblock", r$result)
  xmin <- w$xmin + (col - 1 - buffer) * w$cellsize
  ymax <- w$ymax - (row - 1 - buffer) * w$cellsize
  geo <- list(nrow = h, ncol = k, xmin = xmin, xmax = xmin + k * w$cellsize, ymin = ymax - h * w$cellsize,
              ymax = ymax)
  if (as == "SpatRaster") return(raster_from_cells(r$m, geo, grid_crs(name, s), basename(name)))
  with_geometry(cells_to_matrix(r$m, h, k), geo$xmin, geo$xmax, geo$ymin, geo$ymax, w$cellsize)
}

transparency_modes <- c(opaque = 0L, transparent = 1L, add = 2L)

write_block <- function(x, name, row, col, transparency = c("opaque", "transparent", "add")) {
  check_string(name, "name")
  row <- check_count(row, "row", 1)
  col <- check_count(col, "col", 1)
  transparency <- match.arg(transparency)
  m <- cells_arg(x, "block")$m
  if (row + nrow(m) > .Machine$integer.max || col + ncol(m) > .Machine$integer.max)
    arg_error("the block reaches beyond the positions the library can address")
  need_session()
  type <- matrix_type(m)
  if (type == "integer") storage.mode(m) <- "integer"
  cells <- matrix_to_cells(m, type, "x")
  op <- typed_op("R_writeblock", type)
  lorv_c_ok("writeblock", op, name, row, col, nrow(m), ncol(m), write_missing_for(type), cells,
            transparency_modes[[transparency]])
  invisible(name)
}
