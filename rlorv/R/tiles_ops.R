# The tiled forms of the cell-by-cell and neighbourhood functions (see
# tiles.R for how a tiled call runs). Each tile_do_* runs in a worker on one
# tile and calls the matrix form of the function on the tile (and its halo),
# so that every cell gets exactly what the whole-grid call gives it.

tile_grid_arg <- function(x, what, call = sys.call(-1)) {
  if (!is_grid_name(x))
    arg_error(sprintf("out = is for grid names: %s must then be the name of a grid, not %s", what, describe_value(x)),
              call)
  x
}

# The budget of one of k grids read together (cell sizes stay as given).
tile_share <- function(tile, k) if (length(tile) == 1L) tile / k else tile

tile_out_arg <- function(out, call = sys.call(-1)) {
  if (is.null(out)) arg_error("with a grid name, give the name of the output grid as out =", call)
  check_string(out, "out")
  out
}

# ---- kernel_smooth ----

tile_do_smooth <- function(item, job) {
  h <- job$halo
  m <- tile_read(job$input, job$in_type, item, h)
  r <- kernel_smooth(m, job$kernel, job$method)
  rm(m)
  tile_write(job, r[h + seq_len(item$nrow), h + seq_len(item$ncol), drop = FALSE], item$row, item$col)
}

tiled_kernel_smooth <- function(x, kernel, out, method = "auto", ...) {
  x <- tile_grid_arg(x, "x")
  out <- tile_out_arg(out)
  o <- tile_options(list(...))
  # The weights, checked by the matrix form on a one-cell matrix.
  kernel_smooth(matrix(0), kernel, method)
  w <- if (is.matrix(kernel)) kernel else matrix(1, kernel, kernel)
  e <- (nrow(w) - 1L) %/% 2L
  job <- tile_job("kernel_smooth", x, tile_do_smooth)
  job$in_type <- tile_grid_type(x, .lorv$session)
  job$kernel <- kernel
  job$method <- method[1L]
  job$halo <- as.integer(max(e, ncol(w) - 1L - e))
  # Running sums of a box add in blocks of its side aligned on the matrix: tiles
  # whose halo starts on a block's first cell give the whole grid's bits.
  box <- !is.matrix(kernel) && job$method != "direct"
  items <- tile_layout(job$window$nrow, job$window$ncol, o$tile, job$halo,
                       align = if (box) as.integer(kernel) else 1L, shift = if (box) job$halo else 0L)
  tiled_to_grid(job, items, out, o$overwrite, "double")
  invisible(out)
}

# ---- upscale ----

tile_do_upscale <- function(item, job) {
  m <- tile_read(job$input, job$in_type, item)
  r <- upscale(m, job$factor, job$max_missing)
  rm(m)
  f <- job$factor
  if (is.null(job$tmp)) return(r)
  tile_write(job, r, (item$row - 1L) %/% f + 1L, (item$col - 1L) %/% f + 1L)
}

tiled_upscale <- function(x, factor, max_missing, out, ...) {
  x <- tile_grid_arg(x, "x")
  o <- tile_options(list(...))
  factor <- check_count(factor, "factor", 1, 1e6)
  max_missing <- check_number(max_missing, "max_missing", 0, 1)
  s <- need_session()
  if (!is.null(out)) {
    check_string(out, "out")
    if (s$io_mode == 1L)
      arg_error(paste0("upscale() into a grid needs io mode 2: a grid server keeps one access window for every ",
                       "grid, and the upscaled grid needs a coarser one; leave out = NULL for the upscaled matrix"))
  }
  job <- tile_job("upscale", x, tile_do_upscale)
  job$in_type <- tile_grid_type(x, s)
  job$factor <- factor
  job$max_missing <- max_missing
  w <- job$window
  nr <- as.integer(ceiling(w$nrow / factor))
  nc <- as.integer(ceiling(w$ncol / factor))
  cs <- w$cellsize * factor
  win_out <- list(nrow = nr, ncol = nc, xmin = w$xmin, ymin = w$ymax - nr * cs, cellsize = cs)
  items <- tile_layout(w$nrow, w$ncol, o$tile, 0L, align = factor)
  if (is.null(out)) {
    res <- run_tiles(items, job)
    m <- matrix(NA_real_, nr, nc)
    for (k in seq_along(items)) {
      it <- items[[k]]
      r0 <- (it$row - 1L) %/% factor
      c0 <- (it$col - 1L) %/% factor
      m[r0 + seq_len(nrow(res[[k]])), c0 + seq_len(ncol(res[[k]]))] <- res[[k]]
    }
    return(with_geometry(m, win_out$xmin, win_out$xmin + nc * cs, win_out$ymin, w$ymax, cs))
  }
  job$win_out <- win_out
  tiled_to_grid(job, items, out, o$overwrite, "double", win_out = win_out, prj_from = x)
  invisible(out)
}

# ---- fill_missing ----

tile_do_fill <- function(item, job) {
  m <- tile_read(job$input, job$in_type, item)
  k <- if (is.null(job$mask)) NULL else {
    mk <- tile_read(job$mask, job$mask_type, item)
    !is.na(mk) & mk != 0
  }
  r <- fill_missing(m, job$value, k)
  if (job$out_type == "integer") storage.mode(r) <- "integer"
  tile_write(job, r, item$row, item$col)
}

tiled_fill_missing <- function(x, value, mask, out, ...) {
  x <- tile_grid_arg(x, "x")
  out <- tile_out_arg(out)
  o <- tile_options(list(...))
  value <- check_number(value, "value")
  if (!is.null(mask) && !is_grid_name(mask))
    arg_error("with a grid name for x, mask must be NULL or the name of a grid (cells not 0 and not missing are filled)")
  job <- tile_job("fill_missing", x, tile_do_fill)
  s <- .lorv$session
  job$in_type <- tile_grid_type(x, s)
  job$mask <- mask
  if (!is.null(mask)) job$mask_type <- tile_grid_type(mask, s)
  job$value <- value
  job$out_type <- if (job$in_type == "integer" && value == round(value) && abs(value) <= .Machine$integer.max)
    "integer" else "double"
  items <- tile_layout(job$window$nrow, job$window$ncol, o$tile)
  tiled_to_grid(job, items, out, o$overwrite, job$out_type)
  invisible(out)
}

# ---- zdensity ----

tile_do_zdensity <- function(item, job) {
  m <- tile_read(job$input, job$in_type, item)
  tile_write(job, zdensity(m, job$mean, job$sd), item$row, item$col)
}

tiled_zdensity <- function(x, mean, sd, out, ...) {
  x <- tile_grid_arg(x, "x")
  out <- tile_out_arg(out)
  o <- tile_options(list(...))
  mean <- check_number(mean, "mean")
  sd <- check_number(sd, "sd", above = 0)
  job <- tile_job("zdensity", x, tile_do_zdensity)
  job$in_type <- tile_grid_type(x, .lorv$session)
  job$mean <- mean
  job$sd <- sd
  items <- tile_layout(job$window$nrow, job$window$ncol, o$tile)
  tiled_to_grid(job, items, out, o$overwrite, "double")
  invisible(out)
}

# ---- eudist ----

tile_do_eudist <- function(item, job) {
  layers <- lapply(seq_along(job$input), function(k) tile_read(job$input[[k]], job$in_types[[k]], item))
  tile_write(job, eudist(layers, job$reference, job$skip_missing), item$row, item$col)
}

tiled_eudist <- function(stack, reference, skip_missing, out, ...) {
  names <- unlist(stack, use.names = FALSE)
  out <- tile_out_arg(out)
  o <- tile_options(list(...))
  check_flag(skip_missing, "skip_missing")
  if (!(is.numeric(reference) || is.logical(reference)) || length(reference) != length(names))
    arg_error(sprintf("reference must hold one number per grid of stack (%d), not %s", length(names),
                      describe_value(reference)))
  job <- tile_job("eudist", names, tile_do_eudist)
  s <- .lorv$session
  if (s$io_mode == 2L) {
    for (g in names[-1]) {
      if (!file.exists(file.path(s$root, g))) arg_error(sprintf("grid %s of stack does not exist", g))
      info <- raster_file_info(g, s) %||% grid_info(g)
      if (!same_window(info_window(info), job$window))
        arg_error(sprintf("grid %s of stack (%s) does not cover the window of %s (%s)", g,
                          format(info_window(info)), names[1], format(job$window)))
    }
  }
  job$in_types <- lapply(names, tile_grid_type, s = s)
  job$reference <- reference
  job$skip_missing <- skip_missing
  # One tile of every grid at a time.
  items <- tile_layout(job$window$nrow, job$window$ncol, tile_share(o$tile, length(names)))
  tiled_to_grid(job, items, out, o$overwrite, "double")
  invisible(out)
}

# ---- grid_apply ----

tile_do_apply <- function(item, job) {
  h <- job$halo
  m <- tile_read(job$input, job$in_type, item, h)
  f <- job$user_fun
  r <- do.call(function(...) f(m, ...), job$args)
  inner <- c(item$nrow, item$ncol)
  if (!is.matrix(r) || !(is.numeric(r) || is.logical(r)))
    stop(sprintf("fun returned %s, not a numeric matrix", describe_value(r)))
  if (identical(dim(r), dim(m))) {
    r <- r[h + seq_len(item$nrow), h + seq_len(item$ncol), drop = FALSE]
  } else if (!identical(as.integer(dim(r)), as.integer(inner))) {
    stop(sprintf("fun returned a %d x %d matrix for a tile of %d x %d cells (%d x %d with its halo)", nrow(r), ncol(r),
                 inner[1], inner[2], nrow(m), ncol(m)))
  }
  if (job$type == "integer") {
    if (!is.integer(r)) r <- as_integer_matrix(r, "the result of fun")
  } else storage.mode(r) <- "double"
  tile_write(job, r, item$row, item$col)
}

# The functions and values `fun` reaches outside itself travel with it to the
# workers in an environment of their own.
carry_globals <- function(fun) {
  env <- environment(fun)
  if (is.null(env) || isNamespace(env)) return(list(fun = fun, packages = character(0)))
  gp <- future::getGlobalsAndPackages(quote(fun()), envir = list2env(list(fun = fun), parent = env))
  list(fun = fun, globals = gp$globals, packages = gp$packages)
}

grid_apply <- function(x, fun, ..., out, halo = 0, type = c("double", "integer"), tile = NULL, overwrite = FALSE) {
  x <- tile_grid_arg(x, "x")
  if (!is.function(fun)) arg_error(sprintf("fun must be a function, not %s", describe_value(fun)))
  out <- tile_out_arg(if (missing(out)) NULL else out)
  halo <- check_count(halo, "halo", 0, 1e5)
  type <- match.arg(type)
  o <- tile_options(Filter(Negate(is.null), list(tile = tile, overwrite = overwrite)))
  job <- tile_job("grid_apply", x, tile_do_apply)
  job$in_type <- tile_grid_type(x, .lorv$session)
  g <- carry_globals(fun)
  if (!is.null(g$globals)) {
    e <- new.env(parent = globalenv())
    for (n in setdiff(names(g$globals), "fun")) assign(n, g$globals[[n]], envir = e)
    environment(fun) <- e
  }
  job$user_fun <- fun
  job$args <- list(...)
  job$halo <- halo
  job$type <- type
  items <- tile_layout(job$window$nrow, job$window$ncol, o$tile, halo)
  tiled_to_grid(job, items, out, o$overwrite, type, packages = g$packages, seed = TRUE)
  invisible(out)
}

# ---- label_patches ----
#
# Full-width bands, so that the row-major order of the whole grid is the
# order of the bands and, inside a band, its own row-major order. Pass 1
# labels every band and returns its patch count and its top and bottom rows
# (labels and values); the main process unites the patches that meet across
# band borders (src/tiles.c) and numbers every patch by its first cell; pass
# 2 labels every band again and writes the final labels.

tile_do_label1 <- function(item, job) {
  m <- as_integer_matrix(tile_read(job$input, job$in_type, item), "x")
  l <- label_patches(m, job$directions)
  n <- nrow(m)
  list(count = attr(l, "count"), top = l[1L, ], bottom = l[n, ], top_v = m[1L, ], bottom_v = m[n, ])
}

tile_do_label2 <- function(item, job) {
  m <- as_integer_matrix(tile_read(job$input, job$in_type, item), "x")
  l <- label_patches(m, job$directions)
  rm(m)
  r <- .Call(C_lorv_tile_relabel, l, attr(l, "count"), item$base, item$nonfirst, item$global)
  rm(l)
  tile_write(job, r, item$row, item$col)
}

tiled_label_patches <- function(x, directions, out, ...) {
  x <- tile_grid_arg(x, "x")
  out <- tile_out_arg(out)
  o <- tile_options(list(...))
  directions <- check_count(directions, "directions", 4, 8)
  if (!directions %in% c(4L, 8L)) arg_error(sprintf("directions must be 4 or 8, not %d", directions))
  job <- tile_job("label_patches", x, tile_do_label1)
  job$in_type <- tile_grid_type(x, .lorv$session)
  job$directions <- directions
  items <- tile_layout(job$window$nrow, job$window$ncol, o$tile, bands = TRUE)
  first <- run_tiles(items, job)
  merged <- .Call(C_lorv_tile_merge, vapply(first, function(b) as.integer(b$count), 1L),
                  lapply(first, `[[`, "top"), lapply(first, `[[`, "bottom"),
                  lapply(first, `[[`, "top_v"), lapply(first, `[[`, "bottom_v"), directions)
  rm(first)
  for (k in seq_along(items)) {
    items[[k]]$base <- merged[[1]][k]
    items[[k]]$nonfirst <- merged[[2]][[k]]
    items[[k]]$global <- merged[[3]][[k]]
  }
  job$fun <- tile_do_label2
  tiled_to_grid(job, items, out, o$overwrite, "integer")
  invisible(structure(out, count = as.integer(merged[[4]])))
}

# ---- connect_rescale ----
#
# The normalising weight sum (and, for sum = TRUE, the sum of the densities)
# is the library's walk over the whole grid cell by cell in row-major order;
# to give its bits, the main process continues that walk band after band in
# the same order. With one weight for every cell the bands only count their
# cells, in parallel, and the walk adds the weight that many times. The
# densities themselves are cell by cell and run on the tiles in parallel.

# Densities of one band through the library, as the whole-grid call forms
# them: list(values = row-major densities, -9999 where missing; inside).
band_densities <- function(m, w, k, scale, offset) {
  inside <- !is.na(k) & k != 0 & !is.na(m) & !is.na(w)
  missing <- -9999
  vals <- m
  vals[!inside] <- missing
  w[!inside] <- 0
  mk <- ifelse(inside, 1L, as.integer(missing))
  storage.mode(mk) <- "integer"
  r <- lorv_c("R_connect_rescale_matrix", scale, offset, nrow(m), ncol(m), missing, values = to_rows(vals),
              to_rows(w), to_rows(mk), res = double(length(m)))
  if (r$result != 1L) lorv_fail("connect_rescale_matrix", r$result)
  list(values = r$values, inside = inside)
}

tile_band_inputs <- function(item, job) {
  m <- nan_to_na(as_double_matrix(tile_read(job$input, job$in_type, item), "values"))
  w <- if (is.null(job$weights_grid)) matrix(job$weight, nrow(m), ncol(m)) else
    nan_to_na(as_double_matrix(tile_read(job$weights_grid, job$weights_type, item), "weights"))
  if (any(is.infinite(w))) stop("weights must be finite or NA")
  k <- if (is.null(job$mask)) matrix(TRUE, nrow(m), ncol(m)) else tile_read(job$mask, job$mask_type, item)
  list(m = m, w = w, k = k)
}

tile_do_count <- function(item, job) {
  b <- tile_band_inputs(item, job)
  sum(!is.na(b$k) & b$k != 0 & !is.na(b$m) & !is.na(b$w))
}

tile_do_rescale <- function(item, job) {
  b <- tile_band_inputs(item, job)
  d <- band_densities(b$m, b$w, b$k, job$scale, job$offset)
  dens <- from_rows(d$values, nrow(b$m), ncol(b$m))
  out <- if (job$weight_sum == 0) matrix(0, nrow(dens), ncol(dens)) else ifelse(dens == -9999, 0, dens / job$weight_sum)
  out[!d$inside] <- NA
  tile_write(job, out, item$row, item$col)
}

tiled_connect_rescale <- function(values, weights, mask, scale, offset, sum, out, ...) {
  values <- tile_grid_arg(values, "values")
  o <- tile_options(list(...))
  check_flag(sum, "sum")
  if (!sum) out <- tile_out_arg(out) else if (!is.null(out)) arg_error("sum = TRUE answers one number: leave out out =")
  scale <- check_number(scale, "scale")
  if (scale == 0) arg_error("scale must not be 0")
  offset <- check_number(offset, "offset")
  s <- need_session()
  job <- tile_job("connect_rescale", values, tile_do_count)
  job$in_type <- tile_grid_type(values, s)
  if (is_grid_name(weights)) {
    job$weights_grid <- weights
    job$weights_type <- tile_grid_type(weights, s)
  } else if (is.numeric(weights) && length(weights) == 1L && !is.matrix(weights)) {
    job$weight <- check_number(weights, "weights")
  } else arg_error("with a grid name for values, weights must be one number or the name of a grid")
  if (!is.null(mask) && !is_grid_name(mask))
    arg_error("with a grid name for values, mask must be NULL or the name of a grid (cells not 0 and not missing take part)")
  job$mask <- mask
  if (!is.null(mask)) job$mask_type <- tile_grid_type(mask, s)
  job$scale <- scale
  job$offset <- offset
  items <- tile_layout(job$window$nrow, job$window$ncol, tile_share(o$tile, 3), bands = TRUE)
  ws <- 0
  total <- 0
  if (!sum && is.null(job$weights_grid)) {
    counts <- run_tiles(items, job)
    for (n in counts) ws <- .Call(C_lorv_tile_seqadd, ws, job$weight, as.double(n))
  } else {
    # In this process, band after band: the walk is one sequence.
    tile_window(job, job$win_in)
    for (it in items) {
      b <- tile_band_inputs(it, job)
      keep <- to_rows(!is.na(b$k) & b$k != 0 & !is.na(b$m) & !is.na(b$w))
      ws <- .Call(C_lorv_tile_seqsum, ws, to_rows(b$w), keep)
      if (sum) {
        d <- band_densities(b$m, b$w, b$k, scale, offset)
        total <- .Call(C_lorv_tile_seqsum, total, d$values, d$values != -9999)
      }
    }
  }
  if (sum) {
    if (!any(vapply(items, function(it) TRUE, TRUE))) arg_error("values has no cells: there is nothing to sum")
    return(total / ws)
  }
  job$weight_sum <- ws
  job$fun <- tile_do_rescale
  tiled_to_grid(job, items, out, o$overwrite, "double")
  invisible(out)
}
