# runningsmoothc against the direct sum of kernelsmoothc. The running sums add
# the same cells in another order, never subtracting, so the two may differ
# by rounding only: at most (2 n + 4) eps times the mean of |x| over the
# window's n cells (each sum is within n eps of the exact one, relative to the
# sum of |x|), whatever the magnitudes and signs. Empty windows are NaN in both.

running_bound <- function(x, w) {
  on <- (w != 0) & !is.na(w)
  n <- sum(on)
  mean_abs <- kernelsmoothc(abs(x), on + 0)
  (2 * n + 4) * .Machine$double.eps * mean_abs
}

expect_within_bound <- function(x, w, label) {
  a <- runningsmoothc(x, w)
  d <- kernelsmoothc(x, w)
  expect_identical(dim(a), dim(d), label = label)
  expect_identical(is.nan(a), is.nan(d), label = paste(label, "empty windows"))
  ok <- !is.nan(d)
  bound <- running_bound(x, w)[ok]
  diff <- abs(a[ok] - d[ok])
  worst <- if (any(ok)) max(diff - bound) else -1
  expect(worst <= 0, sprintf("%s: a cell differs from the direct sum by %g beyond the bound", label, worst))
  invisible(max(c(0, diff / pmax(bound, .Machine$double.xmin))))
}

circle <- function(r) outer(-r:r, -r:r, function(a, b) (a^2 + b^2 <= r^2) + 0)

kernels <- list(
  box1 = matrix(1, 1, 1), box3 = matrix(1, 3, 3), box9 = matrix(1, 9, 9), box31 = matrix(1, 31, 31),
  box101 = matrix(1, 101, 101), box_weight_quarter = matrix(0.25, 9, 9), box2x2 = matrix(1, 2, 2),
  box3x9 = matrix(1, 3, 9), box9x3 = matrix(1, 9, 3), circle7 = circle(7), circle_weight3 = 3 * circle(4),
  ring = { w <- circle(6); w[abs(row(w) - 7) + abs(col(w) - 7) < 3] <- 0; w },
  cross_na = { w <- matrix(NA_real_, 7, 7); w[4, ] <- 2; w[, 4] <- 2; w }
)

make_x <- function(nr, nc, pattern, scale, seed) {
  set.seed(seed)
  x <- switch(scale,
    unit = matrix(rnorm(nr * nc), nr, nc),
    huge = matrix(abs(rnorm(nr * nc)) * 1e300, nr, nc),
    tiny = matrix(abs(rnorm(nr * nc)) * 1e-300, nr, nc),
    mixed_signs = matrix(rnorm(nr * nc) * 1e6, nr, nc),
    any_magnitude = matrix(rnorm(nr * nc) * 10^sample(-250:250, nr * nc, replace = TRUE), nr, nc))
  switch(pattern,
    none = x,
    random = { x[sample(length(x), length(x) %/% 5)] <- NA; x },
    blocks = { x[seq_len(min(nr, 40)), ] <- NA; x[, seq(1, nc, by = 3)] <- NA; x },
    all = { x[] <- NA; x },
    edges = { x[c(1, nr), ] <- NA; x[, c(1, nc)] <- NA; x })
}

test_that("running sums stay within the rounding bound of the direct sum, over a table of cases", {
  cases <- expand.grid(pattern = c("none", "random", "blocks", "all", "edges"),
                       scale = c("unit", "huge", "tiny", "mixed_signs", "any_magnitude"),
                       stringsAsFactors = FALSE)
  shapes <- list(c(57, 43), c(1, 37), c(29, 1), c(5, 4), c(130, 121))
  worst <- 0
  for (i in seq_len(nrow(cases))) {
    shape <- shapes[[(i - 1) %% length(shapes) + 1]]
    x <- make_x(shape[1], shape[2], cases$pattern[i], cases$scale[i], seed = i)
    for (name in names(kernels)) {
      if (name == "box101" && shape[1] > 60) next  # the direct sum is slow; box101 has its own case below
      worst <- max(worst, expect_within_bound(x, kernels[[name]],
                                              paste(cases$pattern[i], cases$scale[i], shape[1], shape[2], name)))
    }
  }
  # A 101 x 101 box on a matrix larger than the box, so that inner cells have full windows.
  x <- make_x(140, 131, "random", "any_magnitude", seed = 99)
  expect_within_bound(x, kernels$box101, "box101 inside")
  expect_lt(worst, 1)
})

test_that("windows taller or wider than 256 cells stay within the bound", {
  x <- make_x(700, 45, "random", "any_magnitude", seed = 7)
  expect_within_bound(x, matrix(1, 301, 3), "301 x 3")
  expect_within_bound(t(x), matrix(1, 3, 301), "3 x 301")
  expect_within_bound(x, matrix(1, 257, 1), "257 x 1")
})

test_that("infinite and NaN cells reach only the windows that hold them", {
  x <- matrix(rnorm(60 * 50), 60, 50)
  x[30, 25] <- Inf
  x[10, 10] <- NaN
  x[50, 40] <- -Inf
  x[50, 41] <- Inf
  for (name in c("box3", "box9", "circle7")) {
    w <- kernels[[name]]
    a <- runningsmoothc(x, w)
    # Cells under a zero weight are outside the window: the direct sum with NA
    # there (which skips them) rather than 0 (which makes 0 * Inf a NaN).
    w_na <- w
    w_na[w_na == 0] <- NA
    d <- kernelsmoothc(x, w_na)
    expect_identical(is.nan(a), is.nan(d), label = name)
    expect_identical(is.infinite(a), is.infinite(d), label = name)
    expect_identical(sign(a[is.infinite(a)]), sign(d[is.infinite(d)]), label = name)
  }
  # No infinity leaks out: a window that has left the infinite cell is finite again.
  a <- runningsmoothc(x, kernels$box3)
  expect_true(is.finite(a[30, 27]) && is.finite(a[32, 25]))
  expect_identical(a[30, 26], Inf)
  # The direct sum over the circle with zeros multiplies the infinite cell in a
  # corner of the window by 0; the running sums leave it out.
  expect_true(is.nan(kernelsmoothc(x, kernels$circle7)[37, 31]))
  expect_true(is.finite(runningsmoothc(x, kernels$circle7)[37, 31]))
})

test_that("NaN can count as missing and empty windows can read NA", {
  x <- matrix(c(1, NaN, 3, NA, 5, 6, 7, 8, 9), 3)
  w <- matrix(1, 3, 3)
  a <- runningsmoothc(x, w, nan_missing = TRUE)
  y <- x
  y[is.nan(y)] <- NA
  expect_equal(a, kernelsmoothc(y, w))
  e <- runningsmoothc(matrix(NA_real_, 2, 2), w, nan_as_na = TRUE)
  expect_true(all(is.na(e) & !is.nan(e)))
  expect_true(all(is.nan(runningsmoothc(matrix(NA_real_, 2, 2), w))))
})

test_that("a 1 x 1 box is the data, and the small fixtures of the direct sum hold", {
  x <- matrix(c(1, 3, 2, NA), 2)
  expect_identical(runningsmoothc(x, matrix(1, 1, 1)), {y <- x; y[is.na(y)] <- NaN; y})
  expect_identical(runningsmoothc(matrix(1:4 + 0, 1), matrix(1, 3, 3)), matrix(c(1.5, 2, 3, 3.5), 1))
  expect_identical(runningsmoothc(matrix(c(1, 3, 2, 4), 2), matrix(1, 2, 2)), matrix(c(2.5, 3.5, 3, 4), 2))
  expect_true(all(is.nan(runningsmoothc(x, matrix(0, 3, 3)))))
})

test_that("kernels with unequal weights are refused, naming the rule", {
  x <- matrix(1, 4, 4)
  expect_error(runningsmoothc(x, matrix(c(1, 2, 1, 2), 2)), "non-zero weights must all be equal")
  expect_error(runningsmoothc(x, matrix(c(1, Inf, 1, 1), 2)), "finite")
  expect_error(runningsmoothc(1:4, matrix(1, 3, 3)), "matrix")
})

test_that("running sums give the same bits for 1, 2, 3, 8 and 16 threads", {
  set.seed(5)
  x <- matrix(rnorm(1500 * 1300) * 10^sample(-20:20, 1500 * 1300, replace = TRUE), 1500, 1300)
  x[sample(length(x), 200000)] <- NA
  x[700:760, ] <- NA
  for (w in list(matrix(1, 31, 31), circle(10), matrix(1, 2, 2))) {
    results <- over_threads(c(1, 2, 3, 8, 16), function() runningsmoothc(x, w))
    for (n in names(results)[-1]) expect_same_cells(results[[n]], results[["1"]], paste(nrow(w), "threads", n))
  }
})
