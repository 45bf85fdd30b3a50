# Cost spread, flow (wet) spread and patch labelling: the algorithms that walk
# between neighbouring cells. Their buffers are row-major with north first, so
# a matrix goes in transposed and comes back transposed: the library then
# sees the grid as it lies on the map, and its neighbour order and labels are
# those of the map. A raster's values are in that order already and go in and
# out as terra holds them.

# One blocked pass each way (src/lorv_native.c). to_rows() can put `na` into
# missing cells; from_rows() maps cells (`map`: 0 none, 1 NaN to NA, 2 labels
# from 0 to labels from 1 with NA for unlabelled cells) and puts NA where
# `na_mask` (a matrix of the same size) is NA.
to_rows <- function(m, na = NULL) .Call(C_lorv_to_rows, m, na)
from_rows <- function(cells, nrow, ncol, map = 0L, na_mask = NULL) {
  .Call(C_lorv_from_rows, cells, as.integer(nrow), as.integer(ncol), as.integer(map), na_mask)
}

# A result on the geometry of `m`: its extent, cell size and projection, and
# the grid matrix class when `m` had it.
keep_geometry <- function(out, m) {
  for (a in c("extent", "cellsize", "crs", "prj")) attr(out, a) <- attr(m, a, exact = TRUE)
  if (inherits(m, "lorv_grid")) class(out) <- c("lorv_grid", "matrix", "array")
  out
}

# A count the result keeps: an attribute, on a matrix as on a SpatRaster.
with_count <- function(out, what, n) {
  attr(out, what) <- n
  out
}

# The coordinates of one point given as a SpatVector, an sf or sfc object, or
# NULL when `start` is none of these.
point_xy <- function(start, what) {
  if (inherits(start, "SpatVector")) {
    need_terra()
    if (terra::geomtype(start) != "points" || nrow(start) != 1L)
      arg_error(sprintf("%s must be one point; this SpatVector holds %d %s", what, nrow(start),
                        terra::geomtype(start)), sys.call(-1))
    xy <- terra::crds(start)
  } else if (inherits(start, c("sf", "sfc", "sfg"))) {
    if (!requireNamespace("sf", quietly = TRUE))
      arg_error(sprintf("%s is an sf object, but the sf package is not installed", what), sys.call(-1))
    geom <- if (inherits(start, "sf")) sf::st_geometry(start) else start
    types <- as.character(sf::st_geometry_type(geom))
    if (length(types) != 1L || types != "POINT")
      arg_error(sprintf("%s must be one POINT; this sf object holds %d geometries (%s)", what, length(types),
                        paste(unique(types), collapse = ", ")), sys.call(-1))
    xy <- sf::st_coordinates(geom)
  } else return(NULL)
  xy <- as.double(xy[1, 1:2])
  if (anyNA(xy)) arg_error(sprintf("%s is an empty point", what), sys.call(-1))
  xy
}

# A start cell: c(row, col) for a matrix, c(x, y) for a raster, or a point
# (SpatVector or sf) for a raster or a matrix that carries its extent.
start_cell <- function(start, g, m) {
  xy <- point_xy(start, "start")
  if (!is.null(g$template)) return(raster_cell(g$template, if (is.null(xy)) start else xy, "start"))
  if (!is.null(xy)) {
    geo <- grid_geometry(m)
    if (is.null(geo))
      arg_error("start is a point, but the matrix carries no extent: give start as c(row, col)", sys.call(-1))
    col <- floor((xy[1] - geo$xmin) / geo$cellsize) + 1
    row <- floor((geo$ymin + geo$nrow * geo$cellsize - xy[2]) / geo$cellsize) + 1
    if (!(row >= 1 && row <= nrow(m) && col >= 1 && col <= ncol(m)))
      arg_error(sprintf("start (%s) lies outside the grid", paste(format(xy), collapse = ", ")), sys.call(-1))
    return(as.integer(c(row, col)))
  }
  if (!is.numeric(start) || length(start) != 2L)
    arg_error("start must be c(row, col) for a matrix (or c(x, y) for a raster, or a point)", sys.call(-1))
  c(check_count(start[1], "start row", 1, nrow(m)), check_count(start[2], "start column", 1, ncol(m)))
}

# Row and column steps of the eight flow codes (1 east, then clockwise).
flow_codes <- c(1L, 2L, 4L, 8L, 16L, 32L, 64L, 128L)
flow_drow <- c(0L, 1L, 1L, 1L, 0L, -1L, -1L, -1L)
flow_dcol <- c(1L, 1L, 0L, -1L, -1L, -1L, 0L, 1L)

# The first cell at which the downstream walk from `rc` with `amount` enters
# a cell it entered before (a cycle of flow codes), or NULL. Follows the
# library's rule: a cell is entered with what is left after its cost, while
# that is > 0 and the cell has a flow code. Cost: one step per path cell, and
# memory for the path only (a hashed set of its cells), never for the grid.
flow_cycle <- function(d, cost, rc, amount) {
  nr <- nrow(d)
  seen <- new.env(hash = TRUE, parent = emptyenv())
  key <- function(r, c) format((c - 1) * nr + r, scientific = FALSE)
  r <- rc[1]
  c <- rc[2]
  x <- amount
  repeat {
    k <- match(d[r, c], flow_codes)
    if (is.na(k)) return(NULL)
    assign(key(r, c), TRUE, envir = seen)
    r <- r + flow_drow[k]
    c <- c + flow_dcol[k]
    if (r < 1L || r > nr || c < 1L || c > ncol(d)) return(NULL)
    x <- x - cost[r, c]
    if (!isTRUE(x > 0) || is.na(d[r, c]) || d[r, c] <= 0L) return(NULL)
    if (exists(key(r, c), envir = seen, inherits = FALSE)) return(c(r, c))
  }
}

cost_spread <- function(cost, start, budget, diagonal = TRUE) {
  if (is_raster(cost)) return(cost_spread_raster(cost, start, budget, diagonal))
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
  with_count(like_arg(out, g$template, "budget_left"), "reached", r[[1]])
}

# cost_spread of a raster on its values as terra holds them: row-major, the
# library's order, so neither way is transposed.
cost_spread_raster <- function(cost, start, budget, diagonal) {
  r <- raster_rows(cost, "cost")
  budget <- check_number(budget, "budget", above = 0)
  check_flag(diagonal, "diagonal")
  xy <- point_xy(start, "start")
  rc <- raster_cell(cost, if (is.null(xy)) start else xy, "start")
  v <- r$v
  if (!is.double(v)) storage.mode(v) <- "double"
  out <- .Call(C_lorv_spread_rows, lorv_symbol("R_spread")$address, v, r$nrow, r$ncol, budget, rc[1], rc[2],
               as.integer(diagonal))
  if (out[[1]] < 1L) lorv_fail("spread", out[[1]])
  with_count(raster_like(cost, out[[2]], "budget_left"), "reached", out[[1]])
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
  cycle <- flow_cycle(d, cm, rc, amount)
  r <- lorv_c("R_wetspread", amount, rc[1], rc[2], nrow(d), ncol(d), to_rows(cm), to_rows(d, 0L),
              res = double(length(d)))
  if (r$result != 1L) lorv_fail("wetspread", r$result)
  if (!is.null(cycle))
    warning(sprintf(paste0("the flow path from the start cell runs into a cycle of flow directions at row %d, ",
                           "column %d: the walk went round it until the amount was used up, so the cells of the ",
                           "cycle (the start cell too, when it lies on it) hold what was left on the last lap"),
                    cycle[1], cycle[2]), call. = FALSE)
  out <- from_rows(r$res, nrow(d), ncol(d), 0L, d)
  if (anyNA(cm)) out[is.na(cm)] <- NA
  like_arg(keep_geometry(out, d), g$template, "amount_left")
}

label_patches <- function(x, directions = 8, out = NULL, ...) {
  if (is_grid_name(x) || !is.null(out)) return(tiled_label_patches(x, directions, out, ...))
  if (is_raster(x)) return(label_patches_raster(x, directions))
  g <- grid_arg(x, "x")
  m <- as_integer_matrix(g$m, "x")
  directions <- check_count(directions, "directions", 4, 8)
  if (!directions %in% c(4L, 8L)) arg_error(sprintf("directions must be 4 or 8, not %d", directions))
  if (length(m) == 0L) {
    out <- m
    attr(out, "count") <- 0L
    return(with_count(like_arg(out, g$template, "patch"), "count", 0L))
  }
  # Cells the scan does not label (missing and negative ones) keep their
  # values, which become NA; labels count from 0 and become labels from 1.
  r <- .Call(C_lorv_patches, lorv_symbol("R_patch_scan")$address, m, directions)
  if (r[[1]] != 1L) lorv_fail("patch_scan", r[[1]])
  out <- keep_geometry(r[[2]], m)
  attr(out, "count") <- r[[3]]
  with_count(like_arg(out, g$template, "patch"), "count", r[[3]])
}

# label_patches of a raster on its values as terra holds them (row-major, the
# library's order): labels count in the map's order with no layout change.
label_patches_raster <- function(x, directions) {
  r <- raster_rows(x, "x")
  directions <- check_count(directions, "directions", 4, 8)
  if (!directions %in% c(4L, 8L)) arg_error(sprintf("directions must be 4 or 8, not %d", directions))
  out <- .Call(C_lorv_patches_rows, lorv_symbol("R_patch_scan")$address, r$v, r$nrow, r$ncol, directions)
  if (identical(out, NA))
    arg_error("x must hold whole numbers (or NA); it holds fractions or values beyond the integer range")
  if (out[[1]] != 1L) lorv_fail("patch_scan", out[[1]])
  with_count(raster_like(x, out[[2]], "patch"), "count", out[[3]])
}
