test_that("eudist on both cell types", {
  e <- eudist("dbl", c(0, 0), list(matrix(3), matrix(4)), -9)
  expect_equal(e$code, 1L)
  expect_equal(e$result, matrix(5))
  expect_equal(eudist("dbl", c(0, 0), list(matrix(3), matrix(-9)), -9, 1L)$result, matrix(3))
  expect_equal(eudist("dbl", c(0, 0), list(matrix(3), matrix(-9)), -9, 0L)$result, matrix(sqrt(90)))
  expect_equal(eudist("int", 1L, list(matrix(4L)), -1L)$result, matrix(3))

  # A 3 x 4 grid of 3 layers against R's own arithmetic.
  set.seed(1)
  layers <- lapply(1:3, function(k) matrix(round(runif(12, -5, 5), 2), 3, 4))
  layers[[2]][2, 3] <- -99
  ref <- c(1, -2, 0.5)
  want <- sqrt((ref[1] - layers[[1]])^2 + (ref[2] - layers[[2]])^2 + (ref[3] - layers[[3]])^2)
  expect_equal(eudist("dbl", ref, layers, -99)$result, want)
  skipped <- want
  skipped[2, 3] <- sqrt((ref[1] - layers[[1]][2, 3])^2 + (ref[3] - layers[[3]][2, 3])^2)
  expect_equal(eudist("dbl", ref, layers, -99, 1L)$result, skipped)
})

test_that("eudist codes leave the result untouched", {
  call <- function(layers, rows, cols) {
    r <- lorv_call("R_eudist_dbl", as.integer(layers), as.integer(rows), as.integer(cols), -9, 0, 1,
                   c(-7, -7), 0L)
    c(r$result, r[[8]])
  }
  expect_equal(call(0, 1, 1), c(-101, -7, -7))
  expect_equal(call(1, 0, 1), c(-102, -7, -7))
  expect_equal(call(1, 1, -2), c(-103, -7, -7))
})

test_that("floyd_warshall closes paths in both modes", {
  fw <- function(D, mode) {
    r <- lorv_call("R_floyd_warshall", nrow(D), as.double(rowmajor(D)), as.integer(mode))
    list(code = r$result, D = from_rowmajor(r[[3]], nrow(D), ncol(D)))
  }
  D <- matrix(c(0, 2, 0, 0, 0, 3, 0, 0, 0), 3, byrow = TRUE)
  f <- fw(D, 1)
  expect_equal(f$code, 1L)
  D[1, 3] <- 5
  expect_equal(f$D, D)
  expect_equal(fw(matrix(c(0, 10, 1, 0, 0, 0, 0, 1, 0), 3, byrow = TRUE), 1)$D[1, 2], 2)
  p <- fw(matrix(c(0, 0.5, 0, 0, 0, 0.5, 0, 0, 0), 3, byrow = TRUE), 0)
  expect_equal(p$D[1, 3], 0.25)
  # The in-place order shows through a negative diagonal.
  expect_equal(fw(matrix(c(-1, 0, 3, 2, 0, 0, 0, 0, 0), 3, byrow = TRUE), 1)$D,
               matrix(c(-1, 0, 2, 1, 0, 3, 0, 0, 0), 3, byrow = TRUE))

  above <- matrix(c(0, 1.5, 0, 0, 0, 0.5, 0.25, 0, 0), 3, byrow = TRUE)
  f <- fw(above, 0)
  expect_equal(f$code, -844L)
  expect_identical(f$D, above)
  expect_equal(fw(matrix(0, 1, 1), 1)$code, -841L)
  f <- fw(above, 2)
  expect_equal(f$code, -843L)
  expect_identical(f$D, above)

  # A random graph against all-pairs shortest paths computed in R.
  set.seed(3)
  n <- 40
  D <- matrix(0, n, n)
  D[cbind(sample(n, 150, TRUE), sample(n, 150, TRUE))] <- sample(1:9, 150, TRUE)
  diag(D) <- 0
  best <- ifelse(D == 0, Inf, D)
  diag(best) <- 0
  for (k in 1:n) best <- pmin(best, outer(best[, k], best[k, ], "+"))
  best[is.infinite(best)] <- 0
  diag(best) <- 0
  expect_equal(fw(D, 1)$D, best)
})

test_that("distance log lines", {
  lines <- logged_lines({
    eudist("dbl", c(0, 0), list(matrix(3), matrix(4)), -9)
    eudist("int", 1L, list(matrix(4L)), -1L)
    lorv_call("R_eudist_dbl", 0L, 1L, 1L, -9, 0, 1, 0, 0L)
    lorv_call("R_floyd_warshall", 2L, c(0, 1, 1, 0), 1L)
    lorv_call("R_floyd_warshall", 2L, c(0, 2, 1, 0), 0L)
    lorv_call("R_floyd_warshall", 2L, c(0, 1, 1, 0), 5L)
  })
  expect_equal(lines, c("Entering eudist", "Entering eudist", "Entering eudist", "eudist returned with code: -101",
                        "Entering floyd_warshall", "Entering floyd_warshall", "Entering floyd_warshall",
                        "floyd_warshall returned with code: -843"))
})
