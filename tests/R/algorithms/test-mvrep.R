test_that("mvrep sets the first and last cell of a 3 x 3 from bytes 0x80 0x80", {
  r <- lorv_call("R_mvrep_int", 3L, 3L, 0L, 9L, data = rep(1L, 9), mask = as.raw(c(0x80, 0x80)))
  expect_equal(r$result, 1L)
  expect_equal(r$data, c(9L, 1L, 1L, 1L, 1L, 1L, 1L, 1L, 9L))
})

test_that("mvrep replaces the masked cells of an R matrix in buffer order", {
  set.seed(4)
  m <- matrix(as.double(1:35), nrow = 5, ncol = 7)
  sel <- matrix(runif(35) < 0.4, 5, 7)
  # An R matrix passed unchanged: rows = ncol, cols = nrow, cells in R's own order.
  r <- lorv_call("R_mvrep_dbl", ncol(m), nrow(m), -9999, -1.5, data = m, mask = pack_mask(as.vector(sel)))
  expect_equal(r$result, 1L)
  expected <- m
  expected[sel] <- -1.5
  expect_equal(matrix(r$data, 5, 7), expected)
  # The missing argument has no effect: cells equal to it stay unless masked.
  r <- lorv_call("R_mvrep_int", 2L, 4L, 3L, 0L, data = c(3L, 3L, 3L, 3L, 3L, 3L, 3L, 3L),
                 mask = pack_mask(c(FALSE, TRUE, rep(FALSE, 6))))
  expect_equal(r$data, c(3L, 0L, 3L, 3L, 3L, 3L, 3L, 3L))
})

test_that("mvrep codes leave the data untouched", {
  for (cs in list(list(0L, 3L, -201L), list(-2L, 3L, -201L), list(3L, 0L, -202L), list(3L, -4L, -202L))) {
    r <- lorv_call("R_mvrep_dbl", cs[[1]], cs[[2]], 0, 5, data = rep(1, 9), mask = as.raw(c(0xff, 0xff)))
    expect_equal(r$result, cs[[3]])
    expect_equal(r$data, rep(1, 9))
  }
})
