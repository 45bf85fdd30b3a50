# kernel_smooth and upscale as users call them: running sums against the
# direct sum within its rounding bound, the direct method's exact bits,
# rasters without a transpose, thread counts.

# Runs code with LORV_THREADS set to n.
withr_threads <- function(n, code) {
  old <- Sys.getenv("LORV_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("LORV_THREADS") else Sys.setenv(LORV_THREADS = old))
  Sys.setenv(LORV_THREADS = as.character(n))
  force(code)
}

direct_ref <- function(x, w) {
  y <- x
  y[is.nan(y)] <- NA
  out <- vorkel::kernelsmoothc(y, w)
  out[is.nan(out)] <- NA
  out
}

# (2 n + 4) eps times the mean |x| over the window's n cells: how far two
# orders of the same additions may drift apart.
smooth_bound <- function(x, w) {
  y <- abs(x)
  y[is.nan(y)] <- NA
  on <- (w != 0) + 0
  (2 * sum(on) + 4) * .Machine$double.eps * vorkel::kernelsmoothc(y, on)
}

table_x <- function(nr, nc, case, seed) {
  set.seed(seed)
  n <- nr * nc
  x <- switch(case$scale,
              unit = rnorm(n), huge = abs(rnorm(n)) * 1e300, tiny = abs(rnorm(n)) * 1e-300,
              mixed = rnorm(n) * 10^sample(-200:200, n, replace = TRUE))
  x <- matrix(x, nr, nc)
  if (case$na == "random") x[sample(n, n %/% 6)] <- NA
  if (case$na == "nan") x[sample(n, n %/% 6)] <- NaN
  if (case$na == "band") x[, seq_len(min(nc, 12))] <- NA
  x
}

test_that("kernel_smooth's running sums stay within rounding of the direct sum, sizes 1 to 101", {
  cases <- expand.grid(scale = c("unit", "huge", "tiny", "mixed"), na = c("none", "random", "nan", "band"),
                       stringsAsFactors = FALSE)
  for (size in c(1, 3, 9, 31, 101)) {
    for (i in seq_len(nrow(cases))) {
      dims <- if (size == 101) c(131, 118) else c(67 + i, 45 + 2 * i)
      x <- table_x(dims[1], dims[2], cases[i, ], seed = size * 100 + i)
      label <- paste("size", size, cases$scale[i], cases$na[i])
      a <- kernel_smooth(x, size)
      d <- direct_ref(x, matrix(1, size, size))
      expect_identical(is.na(a), is.na(d), label = label)
      expect_false(any(is.nan(a)), label = label)
      ok <- !is.na(d)
      excess <- abs(a[ok] - d[ok]) - smooth_bound(x, matrix(1, size, size))[ok]
      expect(all(excess <= 0), sprintf("%s: beyond the bound by %g", label, max(excess)))
    }
  }
})

test_that("method = \"direct\" gives kernelsmoothc's bits; \"running\" runningsmoothc's", {
  x <- table_x(83, 71, list(scale = "mixed", na = "random"), seed = 3)
  x[5:9, 5:9] <- NaN
  circle <- outer(-4:4, -4:4, function(a, b) (a^2 + b^2 <= 16) + 0)
  for (w in list(matrix(1, 9, 9), circle, matrix(c(1, 2, 1, 2, 4, 2, 1, 2, 1), 3))) {
    expect_identical(kernel_smooth(x, w, method = "direct"), direct_ref(x, w))
  }
  for (w in list(matrix(1, 9, 9), circle)) {
    r <- vorkel::runningsmoothc(x, w, TRUE, TRUE)
    expect_identical(kernel_smooth(x, w, method = "running"), r)
    expect_identical(kernel_smooth(x, w), r)
  }
  # Unequal weights: auto takes the direct sum.
  w <- matrix(c(1, 2, 1, 2, 4, 2, 1, 2, 1), 3)
  expect_identical(kernel_smooth(x, w), direct_ref(x, w))
  expect_identical(kernel_smooth(x, 9, method = "direct"), direct_ref(x, matrix(1, 9, 9)))
})

test_that("kernel_smooth refuses unknown methods and running sums of unequal weights", {
  m <- matrix(1, 5, 5)
  expect_error(kernel_smooth(m, 3, method = "fast"), "method must be one of")
  expect_error(kernel_smooth(m, matrix(c(1, 2, 1, 2, 4, 2, 1, 2, 1), 3), method = "running"),
               "non-zero weights are all equal")
  expect_error(kernel_smooth(m, 4), "odd window size")
  expect_error(kernel_smooth(m, matrix(Inf, 3, 3)), "finite")
})

test_that("kernel_smooth and upscale give the same bits on 1 and many threads", {
  # Large enough for several threads each: kernel_smooth starts one per 128 K
  # cells, upscale one per 1 M.
  set.seed(8)
  x <- matrix(rnorm(2600 * 1700) * 1e3, 2600, 1700)
  x[sample(length(x), 400000)] <- NA
  one <- withr_threads(1, list(kernel_smooth(x, 31), upscale(x, 4, 0.5), kernel_smooth(x, 9, method = "direct")))
  many <- withr_threads(12, list(kernel_smooth(x, 31), upscale(x, 4, 0.5), kernel_smooth(x, 9, method = "direct")))
  expect_identical(one, many)
})

test_that("a raster is smoothed and upscaled from terra's cells, with its matrix's results", {
  skip_if_not(has_terra)
  set.seed(9)
  m <- matrix(round(rnorm(230 * 190) * 50, 2), 230, 190)
  m[sample(length(m), 4000)] <- NA
  m[50:60, 20:90] <- NaN
  r <- terra::rast(m, extent = terra::ext(1000, 1000 + 190 * 30, 5000, 5000 + 230 * 30), crs = "EPSG:32633")
  s <- kernel_smooth(r, 9)
  expect_s4_class(s, "SpatRaster")
  expect_identical(names(s), "smoothed")
  sm <- terra::as.matrix(s, wide = TRUE)
  d <- direct_ref(m, matrix(1, 9, 9))
  expect_identical(is.na(sm), is.na(d))
  ok <- !is.na(d)
  expect_true(all(abs(sm[ok] - d[ok]) <= smooth_bound(m, matrix(1, 9, 9))[ok]))
  expect_identical(as.vector(terra::ext(s)), as.vector(terra::ext(r)))
  # The direct method on a raster is the direct sum of its matrix.
  expect_identical(terra::as.matrix(kernel_smooth(r, 9, method = "direct"), wide = TRUE), d)
  for (f in c(2, 3, 7)) {
    u <- upscale(r, f, 0.5)
    expect_s4_class(u, "SpatRaster")
    um <- terra::as.matrix(u, wide = TRUE)
    expect_identical(um, unname(upscale(m, f, 0.5)[, ]), label = paste("factor", f))
    expect_equal(terra::res(u), terra::res(r) * f)
    expect_equal(terra::ext(u)[c(1, 4)], terra::ext(r)[c(1, 4)])
  }
})
