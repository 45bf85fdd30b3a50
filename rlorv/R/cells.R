# Cell-by-cell computations: distances over layer stacks, path closure,
# normal densities, connectivity rescaling, bounding boxes and filling.

# The cells of a one-layer raster as terra holds them: row-major, north row
# first, the libraries' own order; with its rows and columns.
raster_rows <- function(x, what) {
  need_terra()
  if (terra::nlyr(x) != 1L)
    arg_error(sprintf("%s must be a one-layer SpatRaster, not one of %d layers", what, terra::nlyr(x)), sys.call(-1))
  if (as.double(terra::nrow(x)) * terra::ncol(x) > max_cells)
    arg_error(sprintf("%s has more cells than the library handles", what), sys.call(-1))
  list(v = terra::values(x, mat = FALSE), nrow = terra::nrow(x), ncol = terra::ncol(x))
}

# A one-layer raster on the geometry of `template` holding the row-major
# cells v. Named before its values are set: renaming a raster that holds
# values copies them.
raster_like <- function(template, v, name = NULL) {
  out <- terra::rast(template, nlyrs = 1)
  if (!is.null(name)) names(out) <- name
  terra::values(out) <- v
  out
}

# A stack of layers as an nrow x ncol x layers array: a 3-d array, a list of
# equal matrices, or a SpatRaster.
stack_arg <- function(stack) {
  if (is_raster(stack)) {
    need_terra()
    a <- terra::as.array(stack)
    return(list(a = a, template = stack))
  }
  if (is.list(stack) && !is.data.frame(stack)) {
    if (!length(stack) || !all(vapply(stack, is.matrix, TRUE)))
      arg_error("stack must be a list of matrices, a 3-d array or a SpatRaster", sys.call(-1))
    d <- dim(stack[[1]])
    if (!all(vapply(stack, function(m) identical(dim(m), d), TRUE)))
      arg_error("the matrices of stack differ in size", sys.call(-1))
    a <- array(unlist(stack, use.names = FALSE), c(d, length(stack)))
    return(list(a = a, template = NULL))
  }
  if (is.array(stack) && length(dim(stack)) == 3L) return(list(a = stack, template = NULL))
  if (is.matrix(stack)) return(list(a = array(stack, c(dim(stack), 1L)), template = NULL))
  arg_error(sprintf("stack must be a 3-d array, a list of matrices or a SpatRaster, not %s", describe_value(stack)),
            sys.call(-1))
}

eudist <- function(stack, reference, skip_missing = TRUE, out = NULL, ...) {
  if (is_grid_names(stack) || !is.null(out)) return(tiled_eudist(stack, reference, skip_missing, out, ...))
  check_flag(skip_missing, "skip_missing")
  if (is_raster(stack)) {
    out <- eudist_raster(stack, reference, skip_missing)
    if (!is.null(out)) return(out)
  }
  s <- stack_arg(stack)
  a <- s$a
  if (!(is.numeric(a) || is.logical(a))) arg_error("stack must hold numbers")
  d <- dim(a)
  layers <- d[3]
  if (!(is.numeric(reference) || is.logical(reference)) || length(reference) != layers)
    arg_error(sprintf("reference must hold one number per layer (%d), not %s", layers, describe_value(reference)))
  check_cells(d[1] * d[2], layers, "stack")
  template <- if (is.null(s$template)) NULL else s$template[[1]]
  if (d[1] == 0L || d[2] == 0L || layers == 0L)
    return(like_arg(matrix(NA_real_, d[1], d[2]), template, "distance"))
  # One cell at a time, layer after layer: the library's layer-major stack
  # with rows and columns swapped is R's column-major array as it is, and
  # the library reads it in place.
  op_dbl <- lorv_symbol("R_eudist_dbl")$address
  if (is.double(a) && is.numeric(reference) && all(is.finite(reference))) {
    # Known and finite everywhere (the common case) is told by the distances:
    # a missing or infinite cell makes its distance NaN or infinite.
    r <- .Call(C_lorv_eudist, op_dbl, a, as.double(reference), layers, d[2], d[1], as.integer(skip_missing),
               d[1], d[2])
    if (r[[1]] != 1L) lorv_fail("eudist", r[[1]])
    if (r[[3]]) return(like_arg(r[[2]], template, "distance"))
  }
  a <- nan_to_na(a)
  reference <- nan_to_na(reference)
  use_int <- (is.integer(a) || is.logical(a)) &&
    (is.integer(reference) || is.logical(reference) || all(is.na(reference) | reference == round(reference)))
  if (use_int) {
    if (!is.integer(a)) storage.mode(a) <- "integer"
    reference <- as.integer(reference)
    r <- .Call(C_lorv_eudist, lorv_symbol("R_eudist_int")$address, a, reference, layers, d[2], d[1],
               as.integer(skip_missing), d[1], d[2])
    if (r[[1]] != 1L) lorv_fail("eudist", r[[1]])
    out <- r[[2]]
    if (!anyNA(a) && !anyNA(reference)) return(like_arg(out, template, "distance"))
  } else {
    if (any(is.infinite(a)) || any(is.infinite(reference))) arg_error("stack and reference must be finite or NA")
    storage.mode(a) <- "double"
    reference <- as.double(reference)
    missing <- -Inf
    a[is.na(a)] <- missing
    reference[is.na(reference)] <- missing
    r <- lorv_c("R_eudist_dbl", layers, d[2], d[1], missing, reference, a, res = double(d[1] * d[2]),
                as.integer(skip_missing))
    if (r$result != 1L) lorv_fail("eudist", r$result)
    out <- matrix(r$res, d[1], d[2])
  }
  # A cell has no distance when a layer it needs is missing (skip_missing =
  # FALSE) or when every layer was skipped.
  miss <- is.na(s$a)
  dim(miss) <- c(d[1] * d[2], layers)
  ref_miss <- is.na(reference)
  if (skip_missing) {
    used <- rowSums(!miss[, !ref_miss, drop = FALSE])
    out[used == 0] <- NA
  } else {
    out[rowSums(miss) > 0 | any(ref_miss)] <- NA
  }
  like_arg(out, template, "distance")
}

# eudist of a SpatRaster stack on its values as terra holds them (row-major
# cells, layer after layer: the library's stack as it is), the distances set
# as the values of a one-layer raster; NULL when a value is missing or not
# finite (eudist then takes its careful path) or the reference is not finite.
eudist_raster <- function(stack, reference, skip_missing) {
  need_terra()
  layers <- terra::nlyr(stack)
  if (!is.numeric(reference) || length(reference) != layers || !all(is.finite(reference))) return(NULL)
  nr <- terra::nrow(stack)
  nc <- terra::ncol(stack)
  if (nr == 0L || nc == 0L || layers == 0L) return(NULL)
  check_cells(as.double(nr) * nc, layers, "stack")
  v <- terra::values(stack, mat = TRUE)
  if (!is.double(v)) storage.mode(v) <- "double"
  r <- .Call(C_lorv_eudist, lorv_symbol("R_eudist_dbl")$address, v, as.double(reference), layers, nr, nc,
             as.integer(skip_missing), 0L, -1L)
  if (r[[1]] != 1L) lorv_fail("eudist", r[[1]])
  if (!r[[3]]) return(NULL)
  raster_like(stack, r[[2]], "distance")
}

all_pairs <- function(d, mode = c("sum", "product")) {
  mode <- match.arg(mode)
  if (!is.matrix(d) || !(is.numeric(d) || is.logical(d)) || nrow(d) != ncol(d))
    arg_error(sprintf("d must be a square numeric matrix, not %s", describe_value(d)))
  n <- nrow(d)
  check_cells(n, n, "d")
  # One pass in C checks the links and makes the library's buffer; the
  # library works on it in place.
  r <- .Call(C_lorv_all_pairs_call, lorv_symbol("R_floyd_warshall")$address, d, if (mode == "sum") 1L else 0L)
  if (identical(r, -1L)) arg_error("d must hold finite link values or NA (no link)")
  if (identical(r, -2L)) arg_error("d must not hold negative links in mode \"sum\"")
  if (identical(r, -3L)) arg_error("d must hold values within 0..1 in mode \"product\"")
  if (r[[1]] != 1L) lorv_fail("floyd_warshall", r[[1]])
  r[[2]]
}

zdensity <- function(x, mean = 0, sd = 1, out = NULL, ...) {
  if (!is.null(out)) return(tiled_zdensity(x, mean, sd, out, ...))
  # A raster's values are taken and given back as terra holds them.
  g <- if (is_raster(x)) list(m = raster_rows(x, "x")$v, template = x) else grid_arg(x, "x")
  v <- g$m
  if (!(is.numeric(v) || is.logical(v))) arg_error(sprintf("x must be numeric, not %s", describe_value(x)))
  mean <- check_number(mean, "mean")
  sd <- check_number(sd, "sd", above = 0)
  if (length(v) > max_cells) arg_error("x has more values than the library handles")
  if (length(v) == 0L) {
    storage.mode(v) <- "double"
    return(like_arg(v, g$template))
  }
  r <- .Call(C_lorv_zdensity_call, lorv_symbol("R_zdensity")$address, v, mean, sd)
  if (r[[1]] != 1L) lorv_fail("zdensity", r[[1]])
  if (!is.null(g$template)) return(raster_like(g$template, r[[2]], "density"))
  r[[2]]
}

connect_rescale <- function(values, weights = 1, mask = NULL, scale = 1, offset = 0, sum = FALSE, out = NULL, ...) {
  if (is_grid_name(values) || !is.null(out)) return(tiled_connect_rescale(values, weights, mask, scale, offset, sum, out, ...))
  if (is_raster(values)) return(connect_rescale_raster(values, weights, mask, scale, offset, sum))
  g <- grid_arg(values, "values")
  m <- as_double_matrix(g$m, "values")
  w <- if (is.numeric(weights) && length(weights) == 1L && !is.matrix(weights)) {
    check_number(weights, "weights")
  } else as_double_matrix(grid_arg(weights, "weights")$m, "weights")
  if (is.matrix(w) && !identical(dim(w), dim(m)))
    arg_error("weights must be one number or a matrix of the size of values")
  k <- if (is.null(mask)) NULL else grid_arg(mask, "mask")$m
  if (!is.null(k) && (!is.matrix(k) || !(is.logical(k) || is.numeric(k)) || !identical(dim(k), dim(m))))
    arg_error("mask must be a logical matrix of the size of values")
  scale <- check_number(scale, "scale")
  if (scale == 0) arg_error("scale must not be 0")
  offset <- check_number(offset, "offset")
  check_flag(sum, "sum")
  if (length(m) == 0L) {
    if (sum) arg_error("values has no cells: there is nothing to sum")
    return(like_arg(m, g$template))
  }
  # Cells take part where the mask holds and value and weight are known; one
  # pass in C marks the others and makes the library's buffers.
  op <- if (sum) "R_connect_rescale_scalar" else "R_connect_rescale_matrix"
  r <- .Call(C_lorv_connect_call, lorv_symbol(op)$address, m, as.double(w), k, scale, offset, sum, NULL)
  if (identical(r, NA)) arg_error("weights must be finite or NA")
  if (r[[1]] != 1L) lorv_fail(sub("^R_", "", op), r[[1]])
  if (sum) return(r[[2]])
  like_arg(keep_geometry(r[[2]], m), g$template, "connectivity")
}

# connect_rescale of a raster on its values as terra holds them (row-major,
# the library's order): weights and mask, rasters or matrices of its size,
# are taken row-major too, and the result is a raster of its geometry.
connect_rescale_raster <- function(values, weights, mask, scale, offset, sum) {
  r <- raster_rows(values, "values")
  as_rows <- function(x, what) {
    if (is_raster(x)) {
      v <- raster_rows(x, what)
      if (v$nrow != r$nrow || v$ncol != r$ncol) return(NULL)
      return(v$v)
    }
    if (!is.matrix(x) || nrow(x) != r$nrow || ncol(x) != r$ncol) return(NULL)
    to_rows(x)
  }
  w <- if (is.numeric(weights) && length(weights) == 1L && !is.matrix(weights)) {
    check_number(weights, "weights")
  } else {
    if (!(is_raster(weights) || is.numeric(weights) || is.logical(weights)))
      arg_error(sprintf("weights must be one number, a matrix or a SpatRaster, not %s", describe_value(weights)))
    as_rows(weights, "weights")
  }
  if (is.null(w)) arg_error("weights must be one number or a matrix of the size of values")
  k <- NULL
  if (!is.null(mask)) {
    k <- as_rows(mask, "mask")
    if (is.null(k) || !(is.logical(k) || is.numeric(k))) arg_error("mask must be a logical matrix of the size of values")
  }
  scale <- check_number(scale, "scale")
  if (scale == 0) arg_error("scale must not be 0")
  offset <- check_number(offset, "offset")
  check_flag(sum, "sum")
  v <- r$v
  if (!length(v)) {
    if (sum) arg_error("values has no cells: there is nothing to sum")
    return(values)
  }
  if (!(is.numeric(v) || is.logical(v))) arg_error("values must hold numbers")
  op <- if (sum) "R_connect_rescale_scalar" else "R_connect_rescale_matrix"
  out <- .Call(C_lorv_connect_call, lorv_symbol(op)$address, v, as.double(w), k, scale, offset, sum,
               as.integer(c(r$nrow, r$ncol)))
  if (identical(out, NA)) arg_error("weights must be finite or NA")
  if (out[[1]] != 1L) lorv_fail(sub("^R_", "", op), out[[1]])
  if (sum) return(out[[2]])
  raster_like(values, out[[2]], "connectivity")
}

clip_box <- function(x) {
  if (is_raster(x)) return(clip_box_raster(x))
  g <- grid_arg(x, "x")
  m <- g$m
  if (!is.matrix(m) || !(is.numeric(m) || is.logical(m)))
    arg_error(sprintf("x must be a numeric matrix or a one-layer SpatRaster, not %s", describe_value(x)))
  if (length(m) == 0L) arg_error("x has no cells")
  check_cells(nrow(m), ncol(m), "x")
  # The box does not depend on the scan order: R's column-major matrix goes
  # in as it is, its columns being the library's rows; missing cells hold
  # nothing.
  r <- .Call(C_lorv_clip_call, lorv_symbol("R_clip_int")$address, lorv_symbol("R_clip_dbl")$address, m)
  if (r[[1]] != 1L) lorv_fail("clip", r[[1]])
  r <- list(box = r[[2]])
  box <- c(row_min = r$box[3], row_max = r$box[4], col_min = r$box[1], col_max = r$box[2])
  rows <- box[["row_min"]]:box[["row_max"]]
  cols <- box[["col_min"]]:box[["col_max"]]
  if (!is.null(g$template)) {
    out <- g$template[rows, cols, drop = FALSE]
    attr(out, "box") <- box
    return(out)
  }
  out <- m[rows, cols, drop = FALSE]
  geo <- grid_geometry(m)
  if (!is.null(geo)) {
    xmin <- geo$xmin + (box[["col_min"]] - 1) * geo$cellsize
    ymax <- geo$ymin + nrow(m) * geo$cellsize - (box[["row_min"]] - 1) * geo$cellsize
    out <- with_geometry(out, xmin, xmin + ncol(out) * geo$cellsize, ymax - nrow(out) * geo$cellsize, ymax,
                         geo$cellsize)
  }
  attr(out, "box") <- box
  out
}

# clip_box of a raster on its values as terra holds them: row-major, seen by
# the library as rows and columns of the map.
clip_box_raster <- function(x) {
  r <- raster_rows(x, "x")
  v <- r$v
  if (!length(v)) arg_error("x has no cells")
  if (!(is.numeric(v) || is.logical(v))) arg_error("x must hold numbers")
  dim(v) <- c(r$ncol, r$nrow)
  b <- .Call(C_lorv_clip_call, lorv_symbol("R_clip_int")$address, lorv_symbol("R_clip_dbl")$address, v)
  if (b[[1]] != 1L) lorv_fail("clip", b[[1]])
  box <- c(row_min = b[[2]][1], row_max = b[[2]][2], col_min = b[[2]][3], col_max = b[[2]][4])
  out <- x[box[["row_min"]]:box[["row_max"]], box[["col_min"]]:box[["col_max"]], drop = FALSE]
  attr(out, "box") <- box
  out
}

fill_missing <- function(x, value, mask = NULL, out = NULL, ...) {
  if (is_grid_name(x) || !is.null(out)) return(tiled_fill_missing(x, value, mask, out, ...))
  if (is_raster(x) && is.null(mask)) {
    # Cell by cell on the raster's values as terra holds them.
    value <- check_number(value, "value")
    r <- raster_rows(x, "x")
    v <- r$v
    if (!length(v)) return(x)
    dim(v) <- c(r$ncol, r$nrow)
    int <- (is.integer(v) || is.logical(v)) && value == round(value) && abs(value) <= .Machine$integer.max
    out <- .Call(C_lorv_fill_call, lorv_symbol("R_mvrep_int")$address, lorv_symbol("R_mvrep_dbl")$address, v,
                 NULL, value, int)
    if (out[[1]] != 1L) lorv_fail("mvrep", out[[1]])
    cells <- out[[2]]
    dim(cells) <- NULL
    return(raster_like(x, cells))
  }
  g <- grid_arg(x, "x")
  m <- g$m
  if (!is.matrix(m) || !(is.numeric(m) || is.logical(m)))
    arg_error(sprintf("x must be a numeric matrix or a one-layer SpatRaster, not %s", describe_value(x)))
  check_cells(nrow(m), ncol(m), "x")
  value <- check_number(value, "value")
  k <- if (is.null(mask)) NULL else grid_arg(mask, "mask")$m
  if (!is.null(k) && (!is.matrix(k) || !is.logical(k) || !identical(dim(k), dim(m))))
    arg_error("mask must be a logical matrix of the size of x")
  if (!is.null(k) && anyNA(k)) arg_error("mask must not hold NA")
  if (length(m) == 0L) return(like_arg(nan_to_na(m), g$template))
  int <- (is.integer(m) || is.logical(m)) && value == round(value) && abs(value) <= .Machine$integer.max
  # Cell by cell: R's column-major matrix goes in as it is, with the mask
  # packed in the same order, in one pass in C (the mask of missing cells
  # when none is given).
  r <- .Call(C_lorv_fill_call, lorv_symbol("R_mvrep_int")$address, lorv_symbol("R_mvrep_dbl")$address, m, k,
             value, int)
  if (r[[1]] != 1L) lorv_fail("mvrep", r[[1]])
  like_arg(r[[2]], g$template)
}
