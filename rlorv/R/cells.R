# Cell-by-cell computations: distances over layer stacks, path closure,
# normal densities, connectivity rescaling, bounding boxes and filling.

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
  s <- stack_arg(stack)
  a <- s$a
  if (!(is.numeric(a) || is.logical(a))) arg_error("stack must hold numbers")
  check_flag(skip_missing, "skip_missing")
  d <- dim(a)
  layers <- d[3]
  if (!(is.numeric(reference) || is.logical(reference)) || length(reference) != layers)
    arg_error(sprintf("reference must hold one number per layer (%d), not %s", layers, describe_value(reference)))
  check_cells(d[1] * d[2], layers, "stack")
  template <- if (is.null(s$template)) NULL else s$template[[1]]
  if (d[1] == 0L || d[2] == 0L || layers == 0L)
    return(like_arg(matrix(NA_real_, d[1], d[2]), template, "distance"))
  a <- nan_to_na(a)
  reference <- nan_to_na(reference)
  use_int <- (is.integer(a) || is.logical(a)) &&
    (is.integer(reference) || is.logical(reference) || all(is.na(reference) | reference == round(reference)))
  if (use_int) {
    storage.mode(a) <- "integer"
    reference <- as.integer(reference)
    missing <- NA_integer_
  } else {
    if (any(is.infinite(a)) || any(is.infinite(reference))) arg_error("stack and reference must be finite or NA")
    storage.mode(a) <- "double"
    reference <- as.double(reference)
    missing <- -Inf
    a[is.na(a)] <- missing
    reference[is.na(reference)] <- missing
  }
  # One cell at a time, layer after layer: the library's layer-major stack
  # with rows and columns swapped is R's column-major array as it is.
  op <- if (use_int) "R_eudist_int" else "R_eudist_dbl"
  r <- lorv_c(op, layers, d[2], d[1], missing, reference, a, res = double(d[1] * d[2]), as.integer(skip_missing))
  if (r$result != 1L) lorv_fail("eudist", r$result)
  out <- matrix(r$res, d[1], d[2])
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

all_pairs <- function(d, mode = c("sum", "product")) {
  mode <- match.arg(mode)
  if (!is.matrix(d) || !(is.numeric(d) || is.logical(d)) || nrow(d) != ncol(d))
    arg_error(sprintf("d must be a square numeric matrix, not %s", describe_value(d)))
  n <- nrow(d)
  check_cells(n, n, "d")
  storage.mode(d) <- "double"
  d <- nan_to_na(d)
  v <- d[!is.na(d)]
  if (any(!is.finite(v))) arg_error("d must hold finite link values or NA (no link)")
  if (mode == "sum" && any(v < 0)) arg_error("d must not hold negative links in mode \"sum\"")
  if (mode == "product" && any(v < 0 | v > 1)) arg_error("d must hold values within 0..1 in mode \"product\"")
  d[is.na(d)] <- 0
  if (n >= 2L) {
    r <- lorv_c("R_floyd_warshall", n, D = to_rows(d), if (mode == "sum") 1L else 0L)
    if (r$result != 1L) lorv_fail("floyd_warshall", r$result)
    out <- from_rows(r$D, n, n)
  } else out <- d
  dimnames(out) <- dimnames(d)
  # 0 off the diagonal: no path.
  out[out == 0 & row(out) != col(out)] <- NA
  out
}

zdensity <- function(x, mean = 0, sd = 1, out = NULL, ...) {
  if (!is.null(out)) return(tiled_zdensity(x, mean, sd, out, ...))
  g <- grid_arg(x, "x")
  v <- g$m
  if (!(is.numeric(v) || is.logical(v))) arg_error(sprintf("x must be numeric, not %s", describe_value(x)))
  mean <- check_number(mean, "mean")
  sd <- check_number(sd, "sd", above = 0)
  if (length(v) > max_cells) arg_error("x has more values than the library handles")
  storage.mode(v) <- "double"
  v <- nan_to_na(v)
  if (length(v) == 0L) return(like_arg(v, g$template))
  r <- lorv_c("R_zdensity", mean, sd, length(v), values = v, NaN)
  if (r$result != 1L) lorv_fail("zdensity", r$result)
  v[] <- r$values
  v[is.na(g$m)] <- NA
  like_arg(v, g$template, "density")
}

connect_rescale <- function(values, weights = 1, mask = NULL, scale = 1, offset = 0, sum = FALSE, out = NULL, ...) {
  if (is_grid_name(values) || !is.null(out)) return(tiled_connect_rescale(values, weights, mask, scale, offset, sum, out, ...))
  g <- grid_arg(values, "values")
  m <- nan_to_na(as_double_matrix(g$m, "values"))
  w <- if (is.numeric(weights) && length(weights) == 1L && !is.matrix(weights)) {
    matrix(check_number(weights, "weights"), nrow(m), ncol(m))
  } else nan_to_na(as_double_matrix(grid_arg(weights, "weights")$m, "weights"))
  if (!identical(dim(w), dim(m))) arg_error("weights must be one number or a matrix of the size of values")
  if (any(is.infinite(w))) arg_error("weights must be finite or NA")
  k <- if (is.null(mask)) matrix(TRUE, nrow(m), ncol(m)) else grid_arg(mask, "mask")$m
  if (!is.matrix(k) || !(is.logical(k) || is.numeric(k)) || !identical(dim(k), dim(m)))
    arg_error("mask must be a logical matrix of the size of values")
  scale <- check_number(scale, "scale")
  if (scale == 0) arg_error("scale must not be 0")
  offset <- check_number(offset, "offset")
  check_flag(sum, "sum")
  if (length(m) == 0L) {
    if (sum) arg_error("values has no cells: there is nothing to sum")
    return(like_arg(m, g$template))
  }
  # Cells take part where the mask holds and value and weight are known.
  inside <- !is.na(k) & k != 0 & !is.na(m) & !is.na(w)
  missing <- -9999
  vals <- m
  vals[!inside] <- missing
  w[!inside] <- 0
  mk <- ifelse(inside, 1L, as.integer(missing))
  n <- length(m)
  if (sum) {
    r <- lorv_c("R_connect_rescale_scalar", scale, offset, nrow(m), ncol(m), missing, to_rows(vals),
                to_rows(w), to_rows(mk), res = double(1))
    if (r$result != 1L) lorv_fail("connect_rescale_scalar", r$result)
    return(r$res)
  }
  r <- lorv_c("R_connect_rescale_matrix", scale, offset, nrow(m), ncol(m), missing, to_rows(vals),
              to_rows(w), to_rows(mk), res = double(n))
  if (r$result != 1L) lorv_fail("connect_rescale_matrix", r$result)
  out <- from_rows(r$res, nrow(m), ncol(m))
  out[!inside] <- NA
  like_arg(keep_geometry(out, m), g$template, "connectivity")
}

clip_box <- function(x) {
  g <- grid_arg(x, "x")
  m <- g$m
  if (!is.matrix(m) || !(is.numeric(m) || is.logical(m)))
    arg_error(sprintf("x must be a numeric matrix or a one-layer SpatRaster, not %s", describe_value(x)))
  if (length(m) == 0L) arg_error("x has no cells")
  check_cells(nrow(m), ncol(m), "x")
  v <- m
  if (is.logical(v)) storage.mode(v) <- "integer"
  v <- nan_to_na(v)
  v[is.na(v)] <- 0L  # missing cells hold nothing
  op <- if (is.integer(v)) "R_clip_int" else "R_clip_dbl"
  # The box does not depend on the scan order: R's column-major matrix goes
  # in as it is, its columns being the library's rows.
  r <- lorv_c(op, ncol(v), nrow(v), v, box = integer(4))
  if (r$result != 1L) lorv_fail("clip", r$result)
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

# The library's packed mask: one bit per cell in buffer order, the first
# cell in the most significant bit of the first byte, and one spare byte.
pack_mask <- function(mask) {
  n <- length(mask)
  bits <- c(as.logical(mask), logical((8L - n %% 8L) %% 8L))
  dim(bits) <- c(8L, length(bits) %/% 8L)
  c(packBits(bits[8:1, , drop = FALSE], type = "raw"), as.raw(0))
}

fill_missing <- function(x, value, mask = NULL, out = NULL, ...) {
  if (is_grid_name(x) || !is.null(out)) return(tiled_fill_missing(x, value, mask, out, ...))
  g <- grid_arg(x, "x")
  m <- g$m
  if (!is.matrix(m) || !(is.numeric(m) || is.logical(m)))
    arg_error(sprintf("x must be a numeric matrix or a one-layer SpatRaster, not %s", describe_value(x)))
  check_cells(nrow(m), ncol(m), "x")
  value <- check_number(value, "value")
  m <- nan_to_na(m)
  k <- if (is.null(mask)) is.na(m) else grid_arg(mask, "mask")$m
  if (!is.matrix(k) || !is.logical(k) || !identical(dim(k), dim(m)))
    arg_error("mask must be a logical matrix of the size of x")
  if (anyNA(k)) arg_error("mask must not hold NA")
  if (length(m) == 0L) return(like_arg(m, g$template))
  int <- (is.integer(m) || is.logical(m)) && value == round(value) && abs(value) <= .Machine$integer.max
  if (int) storage.mode(m) <- "integer" else storage.mode(m) <- "double"
  op <- if (int) "R_mvrep_int" else "R_mvrep_dbl"
  # Cell by cell: R's column-major matrix goes in as it is, with the mask
  # packed in the same order.
  missing <- if (int) NA_integer_ else NaN
  r <- lorv_c(op, ncol(m), nrow(m), missing, if (int) as.integer(value) else value, data = m,
              mask = pack_mask(k))
  if (r$result != 1L) lorv_fail("mvrep", r$result)
  out <- r$data
  attributes(out) <- attributes(m)
  like_arg(out, g$template)
}
