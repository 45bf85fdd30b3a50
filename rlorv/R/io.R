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
# whole grids, and block by block otherwise: in io mode 2 straight from the
# grid IO library into the vector, row by row, in io mode 1 in blocks.
read_cells <- function(name, type, w, s) {
  n <- w$nrow * w$ncol
  missing <- missing_for(type)
  # Against a grid server the window may change between our look at it and
  # the read; blocks copy exactly the cells asked for, whole grids whatever
  # the server sends. So io mode 1 reads blocks.
  if (s$io_mode == 2L && !w$block_only) {
    op <- typed_op("R_readgrid", type)
    r <- .Call(C_lorv_read_grid_cells, lorv_symbol(op)$address, name, type == "integer", n)
    if (r[[1]] == 1L) return(r[[2]])
    if (r[[1]] != -10016L) lorv_fail("readgrid", r[[1]])
  }
  if (s$io_mode == 2L) return(read_rows_direct(name, type, w, layout = 0L))
  read_cells_by_block(name, type, w, 1L, w$nrow, missing)
}

# Rows per band of a block-by-block transfer, and the progress bar over the
# bands (shown when there is more than one). `tick()` advances it.
band_rows <- function(w) max(1L, block_cells() %/% w$ncol)

progress_over <- function(label, nrows, band, envir) {
  bands <- ceiling(nrows / band)
  if (bands <= 1) return(list(tick = NULL, done = function() invisible()))
  cli::cli_progress_bar(label, total = bands, .envir = envir)
  list(tick = function() cli::cli_progress_update(.envir = envir),
       done = function() cli::cli_progress_done(.envir = envir))
}

# The whole window of grid `name` in io mode 2, straight from the grid IO
# library, as an R matrix in R's orientation (layout 1) or row-major cells
# (layout 0); NA for missing cells.
read_rows_direct <- function(name, type, w, layout) {
  band <- band_rows(w)
  p <- progress_over(sprintf("Reading %s", name), w$nrow, band, environment())
  r <- .Call(C_lorv_fast_read, lorv_symbol("lorv_read_rows")$address, name, type == "integer", 1L,
             as.integer(w$nrow), as.integer(w$ncol), as.integer(layout), p$tick, as.integer(band))
  if (r[[1]] != 1L) lorv_fail("readgrid", r[[1]])
  p$done()
  r[[2]]
}

# A whole grid read in io mode 2 as a matrix in R's orientation carrying the
# window's geometry; NULL where the service serves whole grids (read_grid
# takes those whole) or in io mode 1.
read_matrix_direct <- function(name, type, w, s, proj = NULL) {
  if (s$io_mode != 2L || !w$block_only) return(NULL)
  m <- read_rows_direct(name, type, w, layout = 1L)
  with_geometry(m, w$xmin, w$xmax, w$ymin, w$ymax, w$cellsize, proj)
}

# The matrix m (R's orientation, integer, logical or double) as the window's
# grid `name` in io mode 2, straight into the grid IO library row by row; the
# grid is replaced whole, as a whole-grid write does. Refuses doubles a float
# grid cannot hold.
write_matrix_direct <- function(m, name, w, what = "x") {
  if (is.double(m) && !.Call(C_lorv_fits_float, m))
    arg_error(sprintf("%s holds infinite values or values beyond the range of single precision", what),
              sys.call(-1))
  band <- band_rows(w)
  p <- progress_over(sprintf("Writing %s", name), w$nrow, band, environment())
  code <- .Call(C_lorv_fast_write, lorv_symbol("lorv_write_rows")$address, name, m, as.integer(w$nrow),
                as.integer(w$ncol), 1L, p$tick, as.integer(band))
  if (code != 1L) lorv_fail("writegrid", code)
  p$done()
  invisible(name)
}

read_cells_by_block <- function(name, type, w, first_row, nrows, missing) {
  band <- band_rows(w)
  p <- progress_over(sprintf("Reading %s", name), nrows, band, environment())
  op <- typed_op("R_readblock", type)
  r <- .Call(C_lorv_blocks_read, lorv_symbol(op)$address, name, type == "integer", as.integer(first_row),
             as.integer(nrows), as.integer(w$ncol), as.integer(band), missing, p$tick)
  if (r[[1]] != 1L) lorv_fail("readblock", r[[1]])
  p$done()
  r[[2]]
}

# A row-major buffer as an R matrix in R's orientation, NA for missing.
cells_to_matrix <- function(cells, nrow, ncol) from_rows(cells, nrow, ncol, if (is.double(cells)) 1L else 0L)

# A grid matrix: the cells with the geometry and projection of the grid, of
# class "lorv_grid" (printed like a raster, see format.lorv_grid). `proj` is
# what grid_projection() found: the projection as WKT goes to attribute "crs";
# an ESRI grid's prj.adf text goes along in attribute "prj" (with the WKT it
# was read as), so that writing the matrix gives the new grid that very file.
with_geometry <- function(m, xmin, xmax, ymin, ymax, cellsize, proj = NULL) {
  attr(m, "extent") <- c(xmin = xmin, xmax = xmax, ymin = ymin, ymax = ymax)
  attr(m, "cellsize") <- cellsize
  if (!is.null(proj) && nzchar(proj$crs)) attr(m, "crs") <- proj$crs
  if (!is.null(proj) && nzchar(proj$prj)) attr(m, "prj") <- c(text = proj$prj, crs = proj$crs)
  class(m) <- c("lorv_grid", "matrix", "array")
  m
}

# The folder holding the session's grids when this process sees it: the root
# in io mode 2, in io mode 1 the root given to lorv_open() if it exists here.
visible_root <- function(s) {
  root <- s$root
  if (is.null(root) || !nzchar(root) || !dir.exists(root)) return(NULL)
  root
}

# Where grid or file `name` of session `s` lies in this process.
session_path <- function(s, name) if (startsWith(name, "/")) name else file.path(s$root, name)

# The projection of grid `name`: `crs`, WKT as GDAL (terra) reads it from the
# grid, and `prj`, the text of an ESRI grid's prj.adf; "" when unknown.
grid_projection <- function(name, s) {
  none <- list(crs = "", prj = "")
  root <- visible_root(s)
  if (is.null(root)) return(none)
  path <- session_path(s, name)
  prj_file <- file.path(path, "prj.adf")
  prj <- if (dir.exists(path) && file.exists(prj_file))
    tryCatch(readChar(prj_file, file.size(prj_file), useBytes = TRUE), error = function(e) "") else ""
  if (length(prj) != 1L || is.na(prj)) prj <- ""  # an empty prj.adf
  crs <- prj
  if (requireNamespace("terra", quietly = TRUE)) {
    crs <- tryCatch(suppressWarnings(terra::crs(terra::rast(path))), error = function(e) "")
    if (length(crs) != 1L || is.na(crs)) crs <- ""
  }
  list(crs = crs, prj = prj)
}

read_grid <- function(name, as = c("matrix", "SpatRaster"), window = NULL) {
  check_grid_name(name, "name")
  as <- match.arg(as)
  if (as == "SpatRaster") need_terra()
  s <- need_session()
  # A grid server may serve other clients: its grids are described afresh,
  # once, for their cell type and geometry.
  info <- if (s$io_mode == 1L) grid_info(name)
  type <- grid_type(name, info)
  w <- if (is.null(window)) grid_own_window(name, info) else window_in_force(window_arg(window), "the window given")
  if (as.double(w$nrow) * w$ncol > max_cells)
    arg_error(sprintf(paste0("the window of %s has %d x %d cells, more than the %d a matrix or a read can hold; ",
                             "read it in parts with read_block()"), name, w$nrow, w$ncol, max_cells))
  proj <- grid_projection(name, s)
  if (as == "matrix" && s$io_mode == 2L && !w$block_only) {
    # Straight from the library's buffer into the matrix, in one pass.
    op <- typed_op("R_readgrid", type)
    r <- .Call(C_lorv_read_whole, lorv_symbol(op)$address, name, type == "integer", w$nrow, w$ncol)
    if (r[[1]] == 1L) return(with_geometry(r[[2]], w$xmin, w$xmax, w$ymin, w$ymax, w$cellsize, proj))
    if (r[[1]] != -10016L) lorv_fail("readgrid", r[[1]])
    w$block_only <- TRUE
  }
  if (as == "matrix" && !is.null(m <- read_matrix_direct(name, type, w, s, proj))) return(m)
  cells <- read_cells(name, type, w, s)
  if (as == "SpatRaster") return(raster_from_cells(cells, w, proj$crs, basename(name)))
  with_geometry(cells_to_matrix(cells, w$nrow, w$ncol), w$xmin, w$xmax, w$ymin, w$ymax, w$cellsize, proj)
}

# The cells of `m` (R orientation) row-major for the library, missing cells
# marked; refuses values a float grid cannot hold. One pass in C.
matrix_to_cells <- function(m, type, what) {
  if (type == "double") {
    if (!is.double(m)) storage.mode(m) <- "double"
    cells <- .Call(C_lorv_cells_for_grid, m)
    if (is.null(cells))
      arg_error(sprintf("%s holds infinite values or values beyond the range of single precision", what),
                sys.call(-1))
    return(cells)
  }
  to_rows(m)
}

grid_exists <- function(name) {
  tryCatch({ grid_info(name); TRUE },
           lorv_error = function(e) if (e$code == -10007L) FALSE else stop(e))
}

# The cell type a grid gets: `datatype` as terra names it, else integer for
# integer, logical and factor rasters and matrices, float for the rest.
datatypes <- c(INT4S = "integer", FLT4S = "double")

cell_type_of <- function(x, m, datatype) {
  if (!is.null(datatype)) {
    if (!is.character(datatype) || length(datatype) != 1L || !datatype %in% names(datatypes))
      arg_error(sprintf("datatype must be \"INT4S\" (integer cells) or \"FLT4S\" (float cells), not %s",
                        describe_value(datatype)), sys.call(-1))
    return(datatypes[[datatype]])
  }
  if (is_raster(x)) {
    int <- isTRUE(terra::is.int(x)) || isTRUE(terra::is.bool(x)) || isTRUE(terra::is.factor(x))
    # terra keeps a raster's cells as doubles and does not always flag whole
    # numbers (classify() output): whole values within the integer range are
    # classes, written exactly as integers.
    if (!int && is.double(m)) {
      v <- m[!is.na(m)]
      int <- length(v) > 0L && all(is.finite(v)) && all(abs(v) <= .Machine$integer.max) && all(v == trunc(v))
    }
    return(if (int) "integer" else "double")
  }
  if (is.integer(m) || is.logical(m)) "integer" else "double"
}

matrix_type <- function(m) if (is.integer(m) || is.logical(m)) "integer" else "double"

# The projection x carries: a raster's, or the "crs" attribute of a matrix;
# a matrix read from an ESRI grid carries that grid's prj.adf text, used as it
# is while "crs" is still what it was read as.
crs_of <- function(x) {
  crs <- if (is_raster(x)) terra::crs(x) else attr(x, "crs", exact = TRUE)
  if (!is.character(crs) || length(crs) != 1L || is.na(crs)) return("")
  prj <- if (is_raster(x)) NULL else attr(x, "prj", exact = TRUE)
  if (is.character(prj) && length(prj) == 2L && identical(unname(prj["crs"]), crs) && nzchar(prj["text"]))
    return(unname(prj["text"]))
  crs
}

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

# Codes of lorv_write_projection and of the grid IO library behind it.
projection_failures <- c("-1" = "the projection is not one GDAL reads", "-2" = "the grid is not there",
                         "-4" = "the grid is not an ESRI grid of ours", "-5" = "prj.adf could not be written",
                         "-6" = "no window is set", "-9" = "the grid is being written", "-901" = "the grid name is missing",
                         "-902" = "the projection is missing", "-903" = "no in-process session is open",
                         "-904" = "the grid IO library cannot write projections")

projection_fail <- function(name, code, operation, call) {
  why <- projection_failures[as.character(code)]
  stop(lorv_condition(sprintf("the projection of grid %s was not written (code %d: %s)", name, code,
                              if (is.na(why)) "unexpected failure" else why),
                      "lorv_error", call = call, operation = operation, code = code))
}

# The projection the grids written next get with their cells.
window_projection <- function(name, crs) {
  r <- lorv_c("lorv_set_window_projection", crs)
  if (r$result != 1L) projection_fail(name, r$result, "set_window_projection", sys.call(-1))
  invisible(TRUE)
}

# The projection of an existing grid (a grid rewritten in place keeps its own).
write_projection <- function(name, crs) {
  r <- lorv_c("lorv_write_projection", name, crs)
  if (r$result != 1L) projection_fail(name, r$result, "write_projection", sys.call(-1))
  invisible(TRUE)
}

write_grid <- function(x, name, overwrite = FALSE, datatype = NULL) {
  check_new_grid_name(name, "name")
  check_flag(overwrite, "overwrite")
  s <- need_session()
  g <- cells_arg(x, "grid")
  m <- g$m
  type <- cell_type_of(x, m, datatype)
  src <- if (is.null(g$template)) x else g$template
  geometry <- grid_geometry(src)
  if (!is.null(geometry)) {
    w <- window_in_force(info_window(geometry), "x")
  } else {
    w <- current_window()
    if (is.null(w))
      arg_error("x carries no extent and no window is set: set one with grid_window() or pass a raster")
    if (nrow(m) != w$nrow || ncol(m) != w$ncol)
      arg_error(sprintf("x has %d x %d cells but the window in force has %d x %d", nrow(m), ncol(m), w$nrow, w$ncol))
  }
  if (!overwrite && grid_exists(name))
    arg_error(sprintf("grid %s exists already; use overwrite = TRUE to replace it", name))
  if (type == "integer") m <- as_integer_matrix(m, "x") else storage.mode(m) <- "double"
  crs <- crs_of(src)
  own_crs <- s$io_mode == 2L && nzchar(crs)
  # A grid server writes the projection of the grid its window came from; in
  # process, a grid written whole (a new one, or one replaced whole) gets the
  # projection x carries in the same write as its cells, and a projection GDAL
  # cannot read stops the write before it starts.
  if (s$io_mode == 2L && w$block_only) {
    # Straight from the matrix into the grid IO library, row by row, into a new
    # grid that replaces the old one whole, its projection with it.
    if (own_crs) window_projection(name, crs)
    write_matrix_direct(m, name, w)
    remember_type(name, type)
    if (own_crs) write_projection(name, crs)
    return(invisible(name))
  }
  cells <- matrix_to_cells(m, type, "x")
  if (own_crs) window_projection(name, crs)
  missing <- write_missing_for(type)
  written <- FALSE
  if (!w$block_only) {
    op <- typed_op("R_writegrid", type)
    code <- .Call(C_lorv_grid_write1, lorv_symbol(op)$address, name, w$nrow, w$ncol, missing, cells)
    if (code == 1L) written <- TRUE
    else if (code != -10016L) lorv_fail("writegrid", code)
  }
  if (!written) write_cells_by_block(cells, name, type, w, missing)
  remember_type(name, type)
  # An existing grid written block by block keeps its prj.adf: it is replaced
  # after the cells (nothing is done when it is the projection already).
  if (own_crs) write_projection(name, crs)
  # A grid server gives its grids the projection of the grid its window was
  # taken from; where its folder is visible, a projection lost is said.
  if (s$io_mode == 1L && nzchar(crs) && !is.null(visible_root(s)) &&
      !same_projection(grid_projection(name, s)$crs, crs))
    warning(sprintf(paste0("the grid server wrote grid %s without the projection of x: a grid server gives a grid ",
                           "the projection of the grid its window was taken from"), name), call. = FALSE)
  invisible(name)
}

# Whether two projection texts name the same projection (as terra reads them).
same_projection <- function(a, b) {
  if (!nzchar(a) || !nzchar(b)) return(nzchar(a) == nzchar(b))
  if (identical(a, b) || !requireNamespace("terra", quietly = TRUE)) return(identical(a, b))
  as_crs <- function(x, proj) tryCatch(terra::crs(terra::rast(crs = x), proj = proj), error = function(e) "")
  pa <- as_crs(a, TRUE)
  pb <- as_crs(b, TRUE)
  if (nzchar(pa) && nzchar(pb)) return(identical(pa, pb))
  identical(as_crs(a, FALSE), as_crs(b, FALSE))
}

write_cells_by_block <- function(cells, name, type, w, missing) {
  # An existing grid keeps its cell type; the service converts the blocks
  # into it. The blocks go in the type of the cells, with their missing value.
  r <- lorv_c("R_gridcreate", name, cell_types[[type]])
  if (!(r$result %in% c(1L, -10017L))) lorv_fail("gridcreate", r$result)
  op <- if (is.integer(cells)) "R_writeblock_int" else "R_writeblock_dbl"
  band <- band_rows(w)
  p <- progress_over(sprintf("Writing %s", name), w$nrow, band, environment())
  code <- .Call(C_lorv_blocks_write, lorv_symbol(op)$address, name, cells, as.integer(w$nrow),
                as.integer(w$ncol), as.integer(band), missing, p$tick)
  if (code != 1L) lorv_fail("writeblock", code)
  p$done()
}

read_block <- function(name, row, col, nrow, ncol, buffer = 0, as = c("matrix", "SpatRaster")) {
  check_grid_name(name, "name")
  row <- check_count(row, "row", 1)
  col <- check_count(col, "col", 1)
  nrow <- check_count(nrow, "nrow", 1)
  ncol <- check_count(ncol, "ncol", 1)
  buffer <- check_count(buffer, "buffer", 0, 1e6)
  as <- match.arg(as)
  if (as == "SpatRaster") need_terra()
  check_cells(nrow + 2 * buffer, ncol + 2 * buffer, "the block")
  # Positions as doubles: the sums may pass the integer range.
  if (as.double(row) + nrow + buffer - 1 > .Machine$integer.max ||
      as.double(col) + ncol + buffer - 1 > .Machine$integer.max)
    arg_error("the block reaches beyond the positions the library can address")
  s <- need_session()
  type <- grid_type(name)
  w <- current_window()
  if (is.null(w)) arg_error("no access window is set: set one with grid_window()")
  h <- nrow + 2L * buffer
  k <- ncol + 2L * buffer
  op <- typed_op("R_readblock", type)
  r <- .Call(C_lorv_block_read1, lorv_symbol(op)$address, name, type == "integer", row, col, nrow, ncol, buffer,
             missing_for(type))
  if (r[[1]] != 1L) lorv_fail("readblock", r[[1]])
  r <- list(m = r[[2]])
  xmin <- w$xmin + (col - 1 - buffer) * w$cellsize
  ymax <- w$ymax - (row - 1 - buffer) * w$cellsize
  geo <- list(nrow = h, ncol = k, xmin = xmin, xmax = xmin + k * w$cellsize, ymin = ymax - h * w$cellsize,
              ymax = ymax)
  proj <- grid_projection(name, s)
  if (as == "SpatRaster") return(raster_from_cells(r$m, geo, proj$crs, basename(name)))
  with_geometry(cells_to_matrix(r$m, h, k), geo$xmin, geo$xmax, geo$ymin, geo$ymax, w$cellsize, proj)
}

transparency_modes <- c(opaque = 0L, transparent = 1L, add = 2L)

write_block <- function(x, name, row, col, transparency = c("opaque", "transparent", "add")) {
  check_grid_name(name, "name")
  row <- check_count(row, "row", 1)
  col <- check_count(col, "col", 1)
  transparency <- match.arg(transparency)
  m <- cells_arg(x, "block")$m
  if (as.double(row) + nrow(m) - 1 > .Machine$integer.max || as.double(col) + ncol(m) - 1 > .Machine$integer.max)
    arg_error("the block reaches beyond the positions the library can address")
  need_session()
  type <- matrix_type(m)
  if (type == "integer") storage.mode(m) <- "integer"
  cells <- matrix_to_cells(m, type, "x")
  op <- typed_op("R_writeblock", type)
  code <- .Call(C_lorv_block_write1, lorv_symbol(op)$address, name, row, col, nrow(m), ncol(m),
                write_missing_for(type), cells, transparency_modes[[transparency]])
  if (code != 1L) lorv_fail("writeblock", code)
  invisible(name)
}
