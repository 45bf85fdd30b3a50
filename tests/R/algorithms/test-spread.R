test_that("spread gives the documented results and counts", {
  r <- lorv_call("R_spread", 2, 1L, 1L, 1L, 1L, cost = 7, 1L)
  expect_equal(r$result, 1L)
  expect_equal(r$cost, 2)
  r <- lorv_call("R_spread", 2.5, 1L, 1L, 1L, 3L, cost = c(0, 1, 1), 0L)
  expect_equal(r$result, 3L)
  expect_equal(r$cost, c(2.5, 1.5, 0.5))
  r <- lorv_call("R_spread", 1.5, 1L, 1L, 1L, 3L, cost = c(0, 1, 1), 0L)
  expect_equal(r$result, 2L)
  expect_equal(r$cost, c(1.5, 0.5, 0))
  r <- lorv_call("R_spread", 3, 1L, 1L, 2L, 2L, cost = rep(1, 4), 1L)
  expect_equal(r$result, 4L)
  expect_equal(r$cost, c(3, 2, 2, 3 - 1.4))
  r <- lorv_call("R_spread", 3, 1L, 1L, 2L, 2L, cost = rep(1, 4), 0L)
  expect_equal(r$cost, c(3, 2, 2, 2))
  r <- lorv_call("R_spread", 5, 1L, 1L, 1L, 3L, cost = c(0, -1, 0), 1L)
  expect_equal(r$result, 1L)
  expect_equal(r$cost, c(5, 0, 0))
  r <- lorv_call("R_spread", 5, 1L, 2L, 1L, 3L, cost = c(1, -3, 2), 1L)
  expect_equal(r$cost, c(4, 5, 3))  # a barrier at the start does not stop the spread
})

test_that("spread on an R matrix follows the swapped layout", {
  # A 3 x 5 R matrix of unit costs; start at the matrix's [3, 1], which in the
  # buffer is row 1 (the first matrix column), column 3 (the third matrix row).
  m <- matrix(1, nrow = 3, ncol = 5)
  r <- lorv_call("R_spread", 2.5, 1L, 3L, ncol(m), nrow(m), cost = m, 0L)
  out <- matrix(r$cost, 3, 5)
  expect_equal(out[3, 1], 2.5)
  expect_equal(out[2, 2], 1.5)
  expect_equal(out[1, 3], 0.5)
  expect_equal(out[3, 4], 0)
  expect_equal(r$result, sum(out != 0))
})

test_that("spread codes leave the cost buffer as it was", {
  cost <- as.double(1:6)
  cases <- list(list(0, 1L, 1L, 2L, 3L, -501L), list(-2, 1L, 1L, 2L, 3L, -501L),
                list(NaN, 1L, 1L, 2L, 3L, -501L), list(NA_real_, 1L, 1L, 2L, 3L, -501L),
                list(1, 0L, 1L, 2L, 3L, -502L), list(1, 3L, 1L, 2L, 3L, -502L), list(1, 1L, 1L, 0L, 3L, -502L),
                list(1, 1L, 0L, 2L, 3L, -503L), list(1, 1L, 4L, 2L, 3L, -503L), list(1, 1L, 1L, 2L, -1L, -503L))
  for (cs in cases) {
    r <- lorv_call("R_spread", cs[[1]], cs[[2]], cs[[3]], cs[[4]], cs[[5]], cost = cost, 1L, NAOK = TRUE)
    expect_equal(r$result, cs[[6]])
    expect_equal(r$cost, cost)
  }
})

test_that("spread from many starts over one landscape, and after clean_up", {
  set.seed(2)
  cost <- runif(40 * 30)
  first <- lorv_call("R_spread", 6, 10L, 10L, 40L, 30L, cost = cost, 1L)
  other <- lorv_call("R_spread", 4, 1L, 30L, 40L, 30L, cost = cost, 1L)
  expect_true(other$result >= 1L)
  small <- lorv_call("R_spread", 3, 1L, 1L, 2L, 2L, cost = rep(1, 4), 0L)
  expect_equal(small$cost, c(3, 2, 2, 2))
  again <- lorv_call("R_spread", 6, 10L, 10L, 40L, 30L, cost = cost, 1L)
  expect_identical(again$cost, first$cost)
  expect_equal(first$result, sum(first$cost != 0))
  .C("clean_up", PACKAGE = "lorv_lib")
  .C("clean_up", PACKAGE = "lorv_lib")
  after <- lorv_call("R_spread", 6, 10L, 10L, 40L, 30L, cost = cost, 1L)
  expect_identical(after$cost, first$cost)
})

test_that("spread that cannot get its work grid returns -507 and recovers", {
  r <- lorv_call("R_spread", 1, 1L, 1L, 1000000000L, 1000000000L, cost = 4, 0L)
  expect_equal(r$result, -507L)
  expect_equal(r$cost, 4)
  r <- lorv_call("R_spread", 3, 1L, 2L, 1L, 2L, cost = c(1, 1), 0L)
  expect_equal(r$cost, c(2, 3))
})
