test_that("small cases give the documented results", {
  x22 <- matrix(c(1, 3, 2, 4), 2, 2)
  expect_identical(kernelsmoothc(x22, matrix(1, 3, 3)), matrix(2.5, 2, 2))
  expect_identical(kernelsmoothc(matrix(c(1, 2, 3, 4), 1), matrix(1, 3, 3)), matrix(c(1.5, 2, 3, 3.5), 1))
  expect_identical(kernelsmoothc(x22, matrix(1, 2, 2)), matrix(c(2.5, 3.5, 3, 4), 2, 2))
  expect_identical(kernelsmoothc(x22, matrix(0, 3, 3)), matrix(NaN, 2, 2))
  expect_identical(kernelsmoothc(x22, matrix(numeric(0), 0, 0)), matrix(NaN, 2, 2))
  expect_identical(kernelsmoothc(x22, matrix(numeric(0), 3, 0)), matrix(NaN, 2, 2))
  expect_identical(kernelsmoothc(matrix(numeric(0), 0, 4), matrix(1, 3, 3)), matrix(numeric(0), 0, 4))
  # A 1 x 1 kernel copies x; NA cells become NaN (their only product is NA).
  # Exactly so for a power of two; other weights round w * x / w.
  x <- random_matrix(13, 11, 0.3)
  expected <- x
  expected[is.na(x)] <- NaN
  expect_identical(kernelsmoothc(x, matrix(-4, 1, 1)), expected)
  expect_equal(kernelsmoothc(x, matrix(-2.5, 1, 1)), expected, tolerance = 1e-15)
})

test_that("every cell is bit for bit the plain R formula, for odd, even, wide, tall and NA-laden kernels", {
  # Sizes reach the whole-strip path, its remainders and the edge rows.
  x <- random_matrix(41, 19, 0.15, seed = 2)
  x[5, 7] <- NaN
  x[30, 3] <- Inf
  kernels <- list(
    odd = matrix(runif(25), 5, 5),
    even = matrix(runif(16), 4, 4),
    wide = matrix(runif(14), 2, 7),
    tall = matrix(runif(18), 9, 2),
    signed = matrix(c(-1, 2, -3, 4, 0.5, -0.25, 1, 1, -1), 3, 3),
    na = {w <- matrix(runif(9), 3, 3); w[2, 1] <- NA; w},
    nan = {w <- matrix(runif(9), 3, 3); w[3, 3] <- NaN; w},
    inf = {w <- matrix(1, 3, 3); w[1, 2] <- Inf; w},
    larger_than_x = matrix(runif(50 * 3), 50, 3)
  )
  for (name in names(kernels)) {
    w <- kernels[[name]]
    expect_identical(kernelsmoothc(x, w), ref_smooth(x, w), label = name)
  }
})

test_that("every cell equals calckernelc at that cell, and x is left as it was", {
  x <- random_matrix(23, 9, 0.2, seed = 3)
  keep <- x + 0
  w <- matrix(runif(12), 3, 4)
  s <- kernelsmoothc(x, w)
  expect_identical(dim(s), dim(x))
  at <- outer(seq_len(nrow(x)), seq_len(ncol(x)), Vectorize(function(r, c) calckernelc(x, w, r, c)))
  expect_identical(s, at)
  expect_identical(x, keep)
})

test_that("all kinds of NA bits are skipped, other NaNs spread, in the whole-matrix path too", {
  x <- matrix(1, 20, 6)
  x[10, 3] <- double_from_hex("7FF80000000007A2")
  x[11, 4] <- double_from_hex("FFF00000000007A2")
  x[3, 2] <- double_from_hex("7FF8000000000001")
  s <- kernelsmoothc(x, matrix(1, 3, 3))
  expect_identical(s, ref_smooth(x, matrix(1, 3, 3)))
  expect_true(all(is.nan(s[2:4, 1:3])))
  expect_true(all(s[-(2:4), ] == 1 | is.nan(s[-(2:4), ])))
  expect_identical(s[11, 4], 1)
})

test_that("the entry point is reached by name, and bad arguments raise R errors", {
  x <- random_matrix(12, 10, 0.1, seed = 4)
  w <- matrix(runif(9), 3, 3)
  expect_identical(.Call("vorkel_kernelsmoothc", x, w, PACKAGE = "vorkel"), kernelsmoothc(x, w))
  expect_error(kernelsmoothc(as.vector(x), w), "matrix")
  expect_error(kernelsmoothc(x, as.vector(w)), "matrix")
  expect_error(kernelsmoothc(x, list(1)))
  expect_error(kernelsmoothc(NULL, w))
})

test_that("kernels too wide for whole-column buffers give the same cells", {
  # 50 kernel columns of 100000 rows would need 40 MB of masks: even on one
  # thread the result is then cut into bands of rows whose buffers fit.
  x <- random_matrix(100000, 3, 0.1, seed = 5)
  x[77, 2] <- NaN
  w <- matrix(runif(3 * 50), 3, 50)
  s <- kernelsmoothc(x, w)
  set.seed(6)
  cells <- cbind(c(1, 2, 77, 78, 99999, 100000, sample(nrow(x), 60)), c(1, 3, 2, 1, 3, 2, sample(3, 60, TRUE)))
  for (i in seq_len(nrow(cells))) {
    expect_identical(s[cells[i, 1], cells[i, 2]], calckernelc(x, w, cells[i, 1], cells[i, 2]))
  }
  # Rows 1 to 39 reach no further than row 40.
  expect_identical(s[1:39, ], ref_smooth(x[1:40, ], w)[1:39, ])
})
