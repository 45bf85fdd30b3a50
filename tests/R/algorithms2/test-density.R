rescale <- function(variant, scale, offset, values, weights, mask, missing = -9999) {
  rows <- nrow(values); cols <- ncol(values)
  out <- if (variant == "matrix") double(rows * cols) else double(1)
  r <- lorv_call(paste0("R_connect_rescale_", variant), as.double(scale), as.double(offset), rows, cols,
                 as.double(missing), as.double(rowmajor(values)), as.double(rowmajor(weights)),
                 as.integer(rowmajor(mask)), out)
  list(code = r$result, values = from_rowmajor(r[[7]], rows, cols),
       result = if (variant == "matrix") from_rowmajor(r[[10]], rows, cols) else r[[10]])
}

test_that("zdensity uses 3.1415 and keeps missing values", {
  r <- lorv_call("R_zdensity", 0, 1, 3L, c(0, -9999, 1), -9999)
  expect_equal(r$result, 1L)
  expect_equal(r[[5]][1], 1 / sqrt(2 * 3.1415), tolerance = 1e-15)
  expect_gt(abs(r[[5]][1] - dnorm(0)), 5e-6)
  expect_equal(r[[5]][2], -9999)
  expect_equal(r[[5]][3], dnorm(1) * sqrt(2 * pi) / sqrt(2 * 3.1415), tolerance = 1e-12)
  r <- lorv_call("R_zdensity", 0, 1, 0L, c(5, 6), -9999)
  expect_equal(c(r$result, r[[5]]), c(-401, 5, 6))
})

test_that("connect_rescale on one cell, and with zeros and a mask", {
  for (variant in c("matrix", "scalar")) {
    x <- rescale(variant, 1, 0, matrix(0.5), matrix(2), matrix(1L))
    expect_equal(x$code, 1L)
    expect_equal(x$values[1], 0.3520705, tolerance = 1e-6)
    expect_equal(x$result[1], 0.1760352, tolerance = 1e-6)
  }
  values <- matrix(c(0, 2, 4, 6, 8, 1), 2, byrow = TRUE)
  weights <- matrix(c(1, 1, 2, 5, 5, 1), 2, byrow = TRUE)
  mask <- matrix(c(1L, 0L, 3L, -9999L, -9999L, 7L), 2, byrow = TRUE)
  dens <- function(v) exp(-(1 - v / 2)^2 / 2) / sqrt(2 * 3.1415)
  want <- ifelse(mask == -9999L | values == 0, -9999, dens(values))
  m <- rescale("matrix", 2, 1, values, weights, mask)
  expect_equal(m$values, want)
  expect_equal(m$result, ifelse(want == -9999, 0, want / 5))
  s <- rescale("scalar", 2, 1, values, weights, mask)
  expect_equal(s$result, sum(want[want != -9999]) / 5)

  none <- matrix(-9999L, 2, 3)
  expect_equal(rescale("matrix", 2, 1, values, weights, none)$result, matrix(0, 2, 3))
  expect_true(is.nan(rescale("scalar", 2, 1, values, weights, none)$result))
})

test_that("connect_rescale codes touch no buffer", {
  for (variant in c("matrix", "scalar")) {
    base <- if (variant == "matrix") -320L else -300L
    x <- rescale(variant, 0, 0, matrix(0.5), matrix(2), matrix(1L))
    expect_equal(x$code, base - 3L)
    expect_equal(x$values, matrix(0.5))
    expect_equal(x$result[1], 0)
    r <- lorv_call(paste0("R_connect_rescale_", variant), 1, 0, 0L, 1L, -9999, 0.5, 2, 1L, 0)
    expect_equal(r$result, base - 1L)
    r <- lorv_call(paste0("R_connect_rescale_", variant), 1, 0, 1L, 0L, -9999, 0.5, 2, 1L, 0)
    expect_equal(r$result, base - 2L)
  }
})

test_that("interpolate validates and returns -180", {
  bufs <- list(1, 2, 3, 4)
  r <- do.call(lorv_call, c(list("R_interpolate"), bufs, as.list(rep(1L, 6)), list(5)))
  expect_equal(r$result, -180L)
  expect_equal(unname(unlist(r[2:5])), c(1, 2, 3, 4))
  counts <- rep(1L, 6)
  counts[4] <- 0L
  r <- do.call(lorv_call, c(list("R_interpolate"), bufs, as.list(counts), list(5)))
  expect_equal(r$result, -188L)
})

test_that("density log lines: the density step logs its own entry", {
  lines <- logged_lines({
    lorv_call("R_zdensity", 0, 1, 1L, 0, -9999)
    lorv_call("R_zdensity", 0, 1, 0L, 0, -9999)
    rescale("matrix", 1, 0, matrix(0.5), matrix(2), matrix(1L))
    rescale("scalar", 0, 0, matrix(0.5), matrix(2), matrix(1L))
    do.call(lorv_call, c(list("R_interpolate"), list(1, 2, 3, 4), as.list(rep(1L, 6)), list(5)))
    do.call(lorv_call, c(list("R_interpolate"), list(1, 2, 3, 4), as.list(c(1L, 1L, 1L, 1L, 1L, -1L)), list(5)))
  })
  expect_equal(lines, c("Entering zdensity", "Entering zdensity", "zdensity returned with code: -401",
                        "Entering connect_rescale_matrix", "Entering zdensity",
                        "Entering connect_rescale_scalar", "connect_rescale_scalar returned with code: -303",
                        "Entering interpolate", "Entering interpolate", "interpolate returned with code: -190"))
})
