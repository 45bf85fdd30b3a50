# Cost spread, flow (wet) spread and patch labelling: the algorithms that walk
# between neighbouring cells. Their buffers are row-major with north first, so
# the matrix goes in transposed and comes back transposed: the library then
# sees the grid as it lies on the map, and its neighbour order and labels are
# those of the map.

to_rows <- function(m) as.vector(t(m))
from_rows <- function(cells, nrow, ncol) t(matrix(cells, nrow = ncol, ncol = nrow))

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
  m <- nan_to_na(as_double_matrix(g$m, "cost"))
  budget <- check_number(budget, "budget", above = 0)
  check_flag(diagonal, "diagonal")
  rc <- start_cell(start, g, m)
  cells <- to_rows(m)
  # Missing cells are barriers, as negative costs are.
  cells[is.na(cells)] <- -1
  r <- lorv_c("R_spread", budget, rc[1], rc[2], nrow(m), ncol(m), cost = cells, as.integer(diagonal))
  if (r$result < 1L) lorv_fail("spread", r$result)
  out <- from_rows(r$cost, nrow(m), ncol(m))
  out[is.na(m)] <- NA
  out <- keep_geometry(out, m)
  attr(out, "reached") <- r$result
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
  dir_cells <- to_rows(d)
  dir_cells[is.na(dir_cells)] <- 0L  # no flow
  n <- length(dir_cells)
  r <- lorv_c("R_wetspread", amount, rc[1], rc[2], nrow(d), ncol(d), to_rows(cm), dir_cells, res = double(n))
  if (r$result != 1L) lorv_fail("wetspread", r$result)
  out <- from_rows(r$res, nrow(d), ncol(d))
  out[is.na(d) | is.na(cm)] <- NA
  like_arg(keep_geometry(out, d), g$template, "amount_left")
}

label_patches <- function(x, directions = 8) {
  g <- grid_arg(x, "x")
  m <- as_integer_matrix(g$m, "x")
  directions <- check_count(directions, "directions", 4, 8)
  if (!directions %in% c(4L, 8L)) arg_error(sprintf("directions must be 4 or 8, not %d", directions))
  if (length(m) == 0L) {
    out <- m
    attr(out, "count") <- 0L
    return(like_arg(out, g$template, "patch"))
  }
  r <- lorv_c("R_patch_scan", data = to_rows(m), nrow(m), ncol(m), directions, NA_integer_, count = integer(1))
  if (r$result != 1L) lorv_fail("patch_scan", r$result)
  labels <- r$data
  # Cells the scan does not label (missing and negative ones) keep their
  # values; labels count from 0.
  labels[which(labels < 0L)] <- NA_integer_
  out <- from_rows(labels + 1L, nrow(m), ncol(m))
  out <- keep_geometry(out, m)
  attr(out, "count") <- r$count
  like_arg(out, g$template, "patch")
}
