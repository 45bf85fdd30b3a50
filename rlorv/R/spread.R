# Cost spread, flow (wet) spread and patch labelling: the algorithms that walk
# between neighbouring cells. Their buffers are row-major with north first, so
# the matrix goes in transposed and comes back transposed: the library then
# sees the grid as it lies on the map, and its neighbour order and labels are
# those of the map.

# One blocked pass each way (src/lorv_native.c). to_rows() can put `na` into
# missing cells; from_rows() maps cells (`map`: 0 none, 1 NaN to NA, 2 labels
# from 0 to labels from 1 with NA for unlabelled cells) and puts NA where
# `na_mask` (a matrix of the same size) is NA.
to_rows <- function(m, na = NULL) .Call(C_lorv_to_rows, m, na)
from_rows <- function(cells, nrow, ncol, map = 0L, na_mask = NULL) {
  .Call(C_lorv_from_rows, cells, as.integer(nrow), as.integer(ncol), as.integer(map), na_mask)
}

keep_geometry <- function(out, m) {
  for (a in c("extent", "cellsize")) attr(out, a) <- attr(m, a, exact = TRUE)
  out
}

# A start cell: c(row, col) for a matrix, c(x, y) for a raster.
start_cell <- function(start, g, m) {
  if (!is.null(g$template)) return(raster_cell(g$template, start, "start"))
  if (!is.numeric(start) || length(start) != 2L)
    arg_error("start must be c(row, col) for a matrix (or c(x, y) for a raster)", sys.call(-1))
  c(check_count(start[1], "start row", 1, nrow(m)), check_count(start[2], "start column", 1, ncol(m)))
}

cost_spread <- function(cost, start, budget, diagonal = TRUE) {
  g <- grid_arg(cost, "cost")
  # NaN and NA alike are barriers, and NA in the result.
  m <- as_double_matrix(g$m, "cost")
  budget <- check_number(budget, "budget", above = 0)
  check_flag(diagonal, "diagonal")
  rc <- start_cell(start, g, m)
  if (length(m) == 0L) arg_error("cost has no cells")
  # Missing cells are barriers, as negative costs are; they stay NA. The
  # library works in a buffer of ours, transposed in one pass each way.
  r <- .Call(C_lorv_spread, lorv_symbol("R_spread")$address, m, budget, rc[1], rc[2], as.integer(diagonal))
  if (r[[1]] < 1L) lorv_fail("spread", r[[1]])
  out <- keep_geometry(r[[2]], m)
  attr(out, "reached") <- r[[1]]
  like_arg(out, g$template, "budget_left")
}

wet_spread <- function(direction, cost, start, amount) {
  g <- grid_arg(direction, "direction")
  d <- as_integer_matrix(g$m, "direction")
  if (is.numeric(cost) && length(cost) == 1L && !is.matrix(cost) && !is_raster(cost)) {
    cost <- check_number(cost, "cost")
    cm <- matrix(cost, nrow(d), ncol(d))
  } else {
    cm <- nan_to_na(as_double_matrix(grid_arg(cost, "cost")$m, "cost"))
    if (!identical(dim(cm), dim(d)))
      arg_error(sprintf("cost is %d x %d but direction is %d x %d", nrow(cm), ncol(cm), nrow(d), ncol(d)))
  }
  amount <- check_number(amount, "amount", above = 0)
  rc <- start_cell(start, g, d)
  # A missing direction is no flow; a missing cost (NaN) stops the walk.
  r <- lorv_c("R_wetspread", amount, rc[1], rc[2], nrow(d), ncol(d), to_rows(cm), to_rows(d, 0L),
              res = double(length(d)))
  if (r$result != 1L) lorv_fail("wetspread", r$result)
  out <- from_rows(r$res, nrow(d), ncol(d), 0L, d)
  if (anyNA(cm)) out[is.na(cm)] <- NA
  like_arg(keep_geometry(out, d), g$template, "amount_left")
}

label_patches <- function(x, directions = 8, out = NULL, ...) {
  if (is_grid_name(x) || !is.null(out)) return(tiled_label_patches(x, directions, out, ...))
  g <- grid_arg(x, "x")
  m <- as_integer_matrix(g$m, "x")
  directions <- check_count(directions, "directions", 4, 8)
  if (!directions %in% c(4L, 8L)) arg_error(sprintf("directions must be 4 or 8, not %d", directions))
  if (length(m) == 0L) {
    out <- m
    attr(out, "count") <- 0L
    return(like_arg(out, g$template, "patch"))
  }
  # Cells the scan does not label (missing and negative ones) keep their
  # values, which become NA; labels count from 0 and become labels from 1.
  r <- .Call(C_lorv_patches, lorv_symbol("R_patch_scan")$address, m, directions)
  if (r[[1]] != 1L) lorv_fail("patch_scan", r[[1]])
  out <- keep_geometry(r[[2]], m)
  attr(out, "count") <- r[[3]]
  like_arg(out, g$template, "patch")
}
