test_that("sparseget and sparseput reach the cells at 1-based (row, col) pairs", {
  m <- matrix(1:12, nrow = 3, ncol = 4)  # m[i, j]
  # Passed unchanged, buffer cell (r, c) is m[c, r].
  pos <- c(4L, 3L, 1L, 1L, 2L, 1L)
  r <- lorv_call("R_sparseget_int", ncol(m), nrow(m), 3L, m, pos, values = integer(3))
  expect_equal(r$result, 1L)
  expect_equal(r$values, c(m[3, 4], m[1, 1], m[1, 2]))
  r <- lorv_call("R_sparseput_dbl", 3L, 4L, 2L, data = double(12), c(3L, 4L, 1L, 2L), c(2.5, -1))
  expect_equal(r$result, 1L)
  expect_equal(r$data, c(0, -1, rep(0, 9), 2.5))
  r <- lorv_call("R_sparseget_dbl", 3L, 4L, 2L, r$data, c(3L, 4L, 1L, 2L), values = double(2))
  expect_equal(r$values, c(2.5, -1))
  r <- lorv_call("R_sparseput_int", 2L, 2L, 3L, data = integer(4), c(1L, 2L, 2L, 1L, 1L, 2L), c(5L, 6L, 7L))
  expect_equal(r$data, c(0L, 7L, 6L, 0L))  # a repeated position keeps the last value
})

test_that("an outside position stops after the earlier pairs", {
  r <- lorv_call("R_sparseget_int", 2L, 3L, 2L, 1:6, c(1L, 1L, 0L, 5L), values = c(-1L, -1L))
  expect_equal(r$result, -167L)
  expect_equal(r$values, c(1L, -1L))
  r <- lorv_call("R_sparseput_int", 2L, 3L, 2L, data = 1:6, c(1L, 1L, 0L, 5L), c(8L, 9L))
  expect_equal(r$result, -147L)
  expect_equal(r$data, c(8L, 2:6))
  for (p in list(c(3L, 1L), c(1L, 4L), c(-1L, 2L))) {
    r <- lorv_call("R_sparseget_dbl", 2L, 3L, 1L, as.double(1:6), p, values = 0)
    expect_equal(r$result, -167L)
    expect_equal(r$values, 0)
    r <- lorv_call("R_sparseput_dbl", 2L, 3L, 1L, data = as.double(1:6), p, 9)
    expect_equal(r$result, -147L)
    expect_equal(r$data, as.double(1:6))
  }
})

test_that("sparse codes test the column extent before the row extent", {
  cases <- list(list(0L, 0L, 1L, 1L), list(2L, 0L, 1L, 1L), list(0L, 2L, 1L, 2L),
                list(2L, 2L, 0L, 3L), list(2L, 2L, -3L, 3L))
  for (cs in cases) {
    r <- lorv_call("R_sparseget_int", cs[[1]], cs[[2]], cs[[3]], 1:4, c(1L, 1L), values = 0L)
    expect_equal(r$result, -160L - cs[[4]])
    expect_equal(r$values, 0L)
    r <- lorv_call("R_sparseput_dbl", cs[[1]], cs[[2]], cs[[3]], data = c(1, 2, 3, 4), c(1L, 1L), 9)
    expect_equal(r$result, -140L - cs[[4]])
    expect_equal(r$data, c(1, 2, 3, 4))
  }
})
