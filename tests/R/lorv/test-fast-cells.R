# The cell-by-cell functions read R's vectors in place and check their cells
# in one pass: their results against the raw .C calls on buffers prepared the
# long way (bit for bit) and against plain R, for inputs with and without
# missing, NaN and infinite cells.

row_major <- function(m) as.vector(t(m))
from_row_major <- function(v, nr, nc) matrix(v, nr, nc, byrow = TRUE)

# eudist in plain R: per cell, the layers whose value and reference are known
# (all layers when skip is FALSE, where any missing value makes NA).
eudist_plain <- function(a, ref, skip) {
  d <- dim(a)
  m <- matrix(a, d[1] * d[2], d[3])
  out <- vapply(seq_len(nrow(m)), function(i) {
    v <- m[i, ]
    known <- !is.na(v) & !is.na(ref)
    if (!skip) return(if (all(known)) sqrt(sum((ref - v)^2)) else NA_real_)
    if (!any(!is.na(v))) return(NA_real_)
    sqrt(sum((ref[known] - v[known])^2))
  }, 0)
  matrix(out, d[1], d[2])
}

test_that("eudist is the library's distance on the array as it lies, and plain R's with missing cells", {
  set.seed(5)
  a <- array(runif(30 * 20 * 4, -5, 5), c(30, 20, 4))
  ref <- c(1, -2, 0.5, 3)
  for (skip in c(TRUE, FALSE)) {
    raw <- lib_call("R_eudist_dbl", 4L, 20L, 30L, -Inf, ref, a, res = double(600), as.integer(skip))
    expect_identical(eudist(a, ref, skip), matrix(raw$res, 30, 20))
    expect_equal(eudist(a, ref, skip), eudist_plain(a, ref, skip))
  }
  holes <- a
  holes[1, 1, 2] <- NA
  holes[2, 3, ] <- NA
  holes[4, 4, 1] <- NaN
  for (skip in c(TRUE, FALSE)) expect_equal(eudist(holes, ref, skip), eudist_plain(holes, ref, skip))
  ints <- array(sample(-9:9, 30 * 20 * 4, TRUE), c(30, 20, 4))
  ints[5, 6, 3] <- NA
  for (skip in c(TRUE, FALSE))
    expect_equal(eudist(ints, c(1L, 2L, 3L, 4L), skip), eudist_plain(ints, c(1, 2, 3, 4), skip))
  bad <- a
  bad[3, 3, 3] <- Inf
  expect_error(eudist(bad, ref), "finite or NA")
  expect_error(eudist(a, c(1, 2, Inf, 0)), "finite or NA")
  # A list of matrices is the same stack.
  expect_identical(eudist(lapply(1:4, function(k) a[, , k]), ref), eudist(a, ref))
})

test_that("eudist of a raster stack reads terra's values as they are", {
  skip_if_not(has_terra)
  set.seed(6)
  a <- array(runif(12 * 9 * 3), c(12, 9, 3))
  r <- terra::rast(a, extent = terra::ext(0, 9, 0, 12))
  ref <- c(0.2, 0.4, 0.6)
  d <- eudist(r, ref)
  expect_s4_class(d, "SpatRaster")
  expect_identical(names(d), "distance")
  expect_equal(terra::as.matrix(d, wide = TRUE), eudist(a, ref))
  r2 <- r
  r2[2, 3] <- NA
  a2 <- terra::as.array(r2)
  expect_equal(terra::as.matrix(eudist(r2, ref), wide = TRUE), eudist_plain(a2, ref, TRUE))
})

test_that("all_pairs is the closure of the transposed buffer, bit for bit, with the checks of before", {
  set.seed(7)
  for (mode in c("sum", "product")) {
    d <- matrix(runif(40 * 40, 0.05, if (mode == "sum") 10 else 1), 40, 40)
    d[sample(1600, 900)] <- NA
    diag(d) <- 0
    dimnames(d) <- list(paste0("a", 1:40), paste0("b", 1:40))
    buf <- row_major(d)
    buf[is.na(buf)] <- 0
    raw <- lib_call("R_floyd_warshall", 40L, D = buf, if (mode == "sum") 1L else 0L)
    want <- from_row_major(raw$D, 40, 40)
    want[want == 0 & row(want) != col(want)] <- NA
    dimnames(want) <- dimnames(d)
    expect_identical(all_pairs(d, mode), want)
  }
  expect_error(all_pairs(matrix(c(0, Inf, 1, 0), 2)), "finite link values")
  expect_error(all_pairs(matrix(c(0, -1, 1, 0), 2)), "negative links")
  expect_error(all_pairs(matrix(c(0, 2, 1, 0), 2), "product"), "within 0..1")
  expect_identical(all_pairs(matrix(5, 1)), matrix(5, 1))
  expect_identical(all_pairs(matrix(c(0L, NA, 2L, 0L), 2)), matrix(c(0, NA, 2, 0), 2))
})

test_that("zdensity, connect_rescale, clip_box and fill_missing agree with the library and with plain R", {
  set.seed(8)
  x <- matrix(rnorm(50 * 40), 50, 40)
  x[c(3, 77)] <- NA
  x[100] <- NaN
  attr(x, "extent") <- c(xmin = 0, xmax = 40, ymin = 0, ymax = 50)
  z <- zdensity(x, 0.5, 2)
  want <- exp(-(x - 0.5)^2 / 8) / (2 * sqrt(2 * 3.1415))
  want[is.na(x)] <- NA
  expect_equal(z, want)
  expect_true(is.na(z[100]) && !is.nan(z[100]))
  expect_identical(attr(z, "extent"), attr(x, "extent"))
  expect_equal(zdensity(1:3), exp(-(1:3)^2 / 2) / sqrt(2 * 3.1415))

  # connect_rescale: the buffers prepared the long way, as before.
  v <- matrix(runif(50 * 40, 0, 3), 50, 40)
  v[5, 5] <- NA
  v[6, 6] <- 0
  w <- matrix(runif(50 * 40), 50, 40)
  w[7, 7] <- NA
  k <- matrix(runif(50 * 40) > 0.2, 50, 40)
  k[8, 8] <- NA
  inside <- !is.na(k) & k & !is.na(v) & !is.na(w)
  vals <- v
  vals[!inside] <- -9999
  ww <- w
  ww[!inside] <- 0
  mk <- ifelse(inside, 1L, -9999L)
  raw <- lib_call("R_connect_rescale_matrix", 2, 1, 50L, 40L, -9999, row_major(vals), row_major(ww), row_major(mk),
                  res = double(2000))
  want <- from_row_major(raw$res, 50, 40)
  want[!inside] <- NA
  expect_identical(connect_rescale(v, w, k, scale = 2, offset = 1), want)
  raw <- lib_call("R_connect_rescale_scalar", 2, 1, 50L, 40L, -9999, row_major(vals), row_major(ww), row_major(mk),
                  res = double(1))
  expect_identical(connect_rescale(v, w, k, scale = 2, offset = 1, sum = TRUE), raw$res)
  expect_error(connect_rescale(v, replace(w, 9, Inf)), "weights must be finite or NA")
  one <- connect_rescale(v, 3)
  expect_equal(one, connect_rescale(v, matrix(3, 50, 40), matrix(TRUE, 50, 40)))

  # clip_box: missing cells hold nothing, NaN included.
  m <- matrix(0, 20, 30)
  m[4, 7] <- 1
  m[15, 22] <- -2
  m[1, 1] <- NA
  m[20, 30] <- NaN
  expect_equal(attr(clip_box(m), "box"), c(row_min = 4, row_max = 15, col_min = 7, col_max = 22))
  li <- matrix(FALSE, 20, 30)
  li[2, 3] <- TRUE
  li[19, 29] <- NA
  expect_equal(attr(clip_box(li), "box"), c(row_min = 2, row_max = 2, col_min = 3, col_max = 3))
  expect_equal(attr(clip_box(m > 0), "box"), c(row_min = 4, row_max = 4, col_min = 7, col_max = 7))

  # fill_missing: the mask of missing cells, or the caller's, packed in cell order.
  f <- fill_missing(x, -1)
  want <- x
  want[is.na(x)] <- -1
  expect_identical(f, want)
  sel <- matrix(FALSE, 50, 40)
  sel[c(1, 2000, 999)] <- TRUE
  f2 <- fill_missing(x, 9, sel)
  want2 <- x
  want2[100] <- NA
  want2[sel] <- 9
  expect_identical(f2, want2)
  iv <- matrix(c(1L, NA, 3L, NA), 2)
  expect_identical(fill_missing(iv, 7), matrix(c(1L, 7L, 3L, 7L), 2))
  expect_identical(fill_missing(iv, 0.5), matrix(c(1, 0.5, 3, 0.5), 2))
  expect_identical(fill_missing(matrix(c(TRUE, NA), 1), 0), matrix(c(1L, 0L), 1))
})

test_that("label_patches and cost_spread move a large grid through the library once each way", {
  set.seed(9)
  x <- matrix(sample(1:3, 700 * 500, TRUE), 700, 500)
  x[10, 10] <- NA
  p <- label_patches(x)
  raw <- lib_call("R_patch_scan", data = row_major(x), 700L, 500L, 8L, NA_integer_, count = integer(1))
  lab <- raw$data
  lab[lab < 0L] <- NA
  expect_identical(unname(p[, ]), from_row_major(lab + 1L, 700, 500))
  expect_identical(attr(p, "count"), raw$count)
  # Labels count in map order: the first patch holds the north-west cell.
  expect_identical(p[1, 1], 1L)
})

test_that("label_patches gives the same labels on any number of threads, on wide, tall and ragged grids", {
  old <- Sys.getenv("LORV_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("LORV_THREADS") else Sys.setenv(LORV_THREADS = old))
  set.seed(11)
  # Shapes large enough for several threads, with sides that are no multiple
  # of the passes' tiles; a tall grid of three columns; one of a single row.
  for (shape in list(c(777L, 1201L), c(200001L, 3L), c(1L, 5000L), c(65L, 4097L))) {
    x <- matrix(sample(c(1:3, -1L), shape[1] * shape[2], TRUE, prob = c(0.3, 0.3, 0.3, 0.1)), shape[1], shape[2])
    x[sample(length(x), 50)] <- NA
    raw <- lib_call("R_patch_scan", data = row_major(x), shape[1], shape[2], 8L, NA_integer_, count = integer(1))
    lab <- raw$data
    lab[lab < 0L] <- NA
    want <- from_row_major(lab + 1L, shape[1], shape[2])
    for (threads in c("1", "2", "5", "15")) {
      Sys.setenv(LORV_THREADS = threads)
      p <- label_patches(x)
      expect_identical(unname(p[, , drop = FALSE]), want, info = sprintf("%d x %d on %s threads", shape[1], shape[2], threads))
      expect_identical(attr(p, "count"), raw$count)
    }
  }
})

test_that("label_patches and cost_spread of a raster work on terra's values without a layout change", {
  skip_if_not(has_terra)
  set.seed(10)
  m <- matrix(sample(c(1, 2, 3), 60 * 80, TRUE), 60, 80)
  m[5, 6] <- NA
  m[7, 8] <- -1
  r <- terra::rast(m, extent = terra::ext(0, 80, 0, 60))
  p <- label_patches(r, 4)
  expect_s4_class(p, "SpatRaster")
  expect_identical(names(p), "patch")
  want <- label_patches(m, 4)
  attr(want, "count") <- NULL
  expect_identical(terra::as.matrix(p, wide = TRUE), unname(want[, ]) + 0)
  expect_error(label_patches(terra::rast(m + 0.5, extent = terra::ext(0, 80, 0, 60))), "whole numbers")
  cost <- matrix(runif(60 * 80, 0.5, 2), 60, 80)
  cost[30, 1:70] <- NA
  rc <- terra::rast(cost, extent = terra::ext(0, 80, 0, 60))
  s <- cost_spread(rc, c(10.5, 49.5), 25)
  expect_identical(names(s), "budget_left")
  ref <- cost_spread(cost, c(11, 11), 25)
  attr(ref, "reached") <- NULL
  expect_identical(terra::as.matrix(s, wide = TRUE), unname(ref[, ]))
})

test_that("zdensity, fill_missing and clip_box of a raster agree with their matrix results", {
  skip_if_not(has_terra)
  m <- matrix(0, 30, 40)
  m[6:9, 11:13] <- 2.5
  m[3, 4] <- NA
  r <- terra::rast(m, extent = terra::ext(0, 40, 0, 30))
  z <- zdensity(r, 1, 2)
  expect_identical(names(z), "density")
  expect_equal(terra::as.matrix(z, wide = TRUE), unname(zdensity(m, 1, 2)))
  f <- fill_missing(r, -7)
  expect_identical(terra::as.matrix(f, wide = TRUE), unname(fill_missing(m, -7)))
  cb <- clip_box(r)
  expect_identical(attr(cb, "box"), attr(clip_box(m), "box"))
  expect_identical(attr(cb, "box"), c(row_min = 6L, row_max = 9L, col_min = 11L, col_max = 13L))
  expect_equal(terra::as.matrix(cb, wide = TRUE), matrix(2.5, 4, 3))
})

test_that("connect_rescale of a raster takes terra's values as they are and gives the matrix results", {
  skip_if_not(has_terra)
  set.seed(12)
  v <- matrix(runif(30 * 20, 0, 3), 30, 20)
  v[2, 3] <- NA
  w <- matrix(runif(30 * 20), 30, 20)
  k <- matrix(runif(30 * 20) > 0.3, 30, 20)
  e <- terra::ext(0, 20, 0, 30)
  rv <- terra::rast(v, extent = e)
  rw <- terra::rast(w, extent = e)
  rk <- terra::rast(k + 0, extent = e)
  out <- connect_rescale(rv, rw, rk, scale = 2, offset = 1)
  expect_identical(names(out), "connectivity")
  want <- connect_rescale(v, w, k, scale = 2, offset = 1)
  expect_identical(terra::as.matrix(out, wide = TRUE), unname(want))
  expect_identical(connect_rescale(rv, w, k, 2, 1, sum = TRUE), connect_rescale(v, w, k, 2, 1, sum = TRUE))
  expect_identical(terra::as.matrix(connect_rescale(rv, 2), wide = TRUE), unname(connect_rescale(v, 2)))
  expect_error(connect_rescale(rv, matrix(1, 3, 3)), "size of values")
})
