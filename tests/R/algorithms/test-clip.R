test_that("clip gives the box of non-zero cells, rows and cols swapped for an R matrix", {
  m <- matrix(0L, nrow = 3, ncol = 4)
  m[2, 4] <- 5L
  m[3, 1] <- -1L
  # Passed unchanged, the buffer's rows are the matrix's columns.
  r <- lorv_call("R_clip_int", ncol(m), nrow(m), m, box = integer(4))
  expect_equal(r$result, 1L)
  expect_equal(r$box, c(1L, 4L, 2L, 3L))
  # Passed as its transpose, the box is in the matrix's own rows and columns.
  r <- lorv_call("R_clip_int", nrow(m), ncol(m), t(m), box = integer(4))
  expect_equal(r$box, c(2L, 3L, 1L, 4L))
})

test_that("clip_dbl counts NaN and NA as non-zero", {
  m <- matrix(0, 4, 5)
  m[3, 2] <- NaN
  m[4, 5] <- NA
  r <- lorv_call("R_clip_dbl", nrow(m), ncol(m), t(m), box = integer(4), NAOK = TRUE)
  expect_equal(r$result, 1L)
  expect_equal(r$box, c(3L, 4L, 2L, 5L))
  one <- matrix(0, 3, 3)
  one[2, 3] <- 0.25
  r <- lorv_call("R_clip_dbl", 3L, 3L, t(one), box = integer(4))
  expect_equal(r$box, c(2L, 2L, 3L, 3L))
})

test_that("clip codes leave the box untouched", {
  d <- c(0L, 1L, 0L, 0L)
  cases <- list(list(0L, 2L, -121L), list(-3L, 2L, -121L), list(2L, 0L, -122L), list(2L, -1L, -122L))
  for (cs in cases) {
    r <- lorv_call("R_clip_int", cs[[1]], cs[[2]], d, box = rep(9L, 4))
    expect_equal(r$result, cs[[3]])
    expect_equal(r$box, rep(9L, 4))
  }
  r <- lorv_call("R_clip_int", 2L, 2L, integer(4), box = rep(9L, 4))
  expect_equal(r$result, -125L)
  expect_equal(r$box, rep(9L, 4))
  r <- lorv_call("R_clip_dbl", 2L, 3L, double(6), box = rep(9L, 4))
  expect_equal(r$result, -125L)
  expect_equal(r$box, rep(9L, 4))
})

test_that("a twin reads only the first element of a scalar vector", {
  d <- c(0L, 0L, 0L, 7L)
  r <- lorv_call("R_clip_int", c(2L, 50L), c(2L, -1L), d, box = integer(4))
  expect_equal(r$result, 1L)
  expect_equal(r$box, c(2L, 2L, 2L, 2L))
})
