# The row-by-row entries (a raster's cell order) against the matrix ones: the
# same bits for block means, the transposed problem's bits for running sums.

as_rows <- function(m) as.vector(t(m))
from_rows <- function(v, nr, nc) matrix(v, nr, nc, byrow = TRUE)

test_that("upscalerowsc gives upscalec's bits on the grid as a matrix, on every thread count", {
  x <- upscale_fixture_input()
  v <- as_rows(x)
  for (cs in upscale_fixture_cases) {
    f <- as.integer(cs[1])
    expect_identical(from_rows(upscalerowsc(v, nrow(x), ncol(x), f, cs[2]), ceiling(nrow(x) / f), ceiling(ncol(x) / f)),
                     upscalec(x, f, cs[2]), label = paste(cs, collapse = "/"))
  }
  results <- over_threads(c(1, 3, 16), function() upscalerowsc(v, nrow(x), ncol(x), 3L, 0.5))
  expect_identical(results[["3"]], results[["1"]])
  expect_identical(results[["16"]], results[["1"]])
})

test_that("upscalerowsc can count NaN as missing, and checks its extents", {
  x <- matrix(c(1, NaN, 3, 4, NA, 6, 7, 8, 9), 3)
  y <- x
  y[is.nan(y)] <- NA
  got <- from_rows(upscalerowsc(as_rows(x), 3L, 3L, 2L, 1, nan_missing = TRUE), 2, 2)
  expect_identical(got, upscalec(y, 2L, 1))
  expect_true(is.nan(upscalerowsc(as_rows(x), 3L, 3L, 2L, 1)[1]))
  expect_error(upscalerowsc(1:5 + 0, 2L, 3L, 2L, 1), "nrow x ncol")
  expect_error(upscalerowsc(1:6 + 0, 2L, 3L, 0L, 1), "positive")
  expect_identical(upscalerowsc(numeric(0), 0L, 3L, 2L, 1), numeric(0))
})

test_that("runningsmoothrowsc is runningsmoothc on the transposed grid, square kernels only", {
  set.seed(12)
  x <- matrix(rnorm(230 * 170) * 10^sample(-50:50, 230 * 170, replace = TRUE), 230, 170)
  x[sample(length(x), 5000)] <- NA
  x[3:9, 100] <- NaN
  circle <- outer(-6:6, -6:6, function(a, b) (a^2 + b^2 <= 36) + 0)
  wedge <- circle
  wedge[1:6, ] <- 0
  for (w in list(matrix(1, 9, 9), circle, wedge)) {
    got <- runningsmoothrowsc(as_rows(x), nrow(x), ncol(x), w, TRUE, TRUE)
    expect_identical(got, as.vector(runningsmoothc(t(x), t(w), TRUE, TRUE)))
    # The same means as the grid's own, within rounding.
    direct <- kernelsmoothc(ifelse(is.nan(x), NA, x), w)
    d <- as_rows(direct)
    ok <- !is.nan(d)
    expect_identical(is.na(got), !ok)
    scale <- as_rows(kernelsmoothc(abs(ifelse(is.nan(x), NA, x)), (w != 0) + 0))
    expect_true(all(abs(got[ok] - d[ok]) <= (2 * sum(w != 0) + 4) * .Machine$double.eps * scale[ok]))
  }
  expect_error(runningsmoothrowsc(as_rows(x), nrow(x), ncol(x), matrix(1, 3, 5)), "square")
  expect_error(runningsmoothrowsc(1:3 + 0, 2L, 2L, matrix(1, 3, 3)), "nrow x ncol")
})
