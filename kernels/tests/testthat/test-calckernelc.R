x22 <- matrix(c(1, 3, 2, 4), 2, 2)   # rows [1, 2] and [3, 4]
ones3 <- matrix(1, 3, 3)

test_that("the kernel-weighted mean at a cell follows the window, NA and edge rules", {
  centre_only <- matrix(0, 3, 3)
  centre_only[2, 2] <- 1
  x_na <- x22
  x_na[2, 2] <- NA
  w_na <- ones3
  w_na[1, 1] <- NA
  cases <- list(
    list("window covers all four cells", x22, ones3, 1, 1, 2.5),
    list("from the other corner", x22, ones3, 2, 2, 2.5),
    list("an NA cell adds no weight", x_na, ones3, 2, 2, 2),
    list("centre-only kernel returns the cell", x22, centre_only, 2, 1, 3),
    list("2 x 2 kernel has offset 0", x22, matrix(1, 2, 2), 1, 1, 2.5),
    list("2 x 2 kernel at the last cell", x22, matrix(1, 2, 2), 2, 2, 4),
    list("weights need not sum to 1", x22, matrix(c(2, 0, 0, 6), 2, 2), 1, 1, (2 * 1 + 6 * 4) / 8),
    list("an NA weight adds nothing", x22, w_na, 2, 2, 3),
    list("centre outside x uses the overlap", x22, ones3, 3, 3, 4),
    list("centre far outside x", x22, ones3, 100, 100, NaN),
    list("negative centre", x22, ones3, -5, 1, NaN),
    list("kernel of zeros", x22, matrix(0, 3, 3), 1, 1, NaN),
    list("kernel without rows", x22, matrix(numeric(0), 0, 3), 1, 1, NaN)
  )
  for (cs in cases) {
    got <- calckernelc(cs[[2]], cs[[3]], cs[[4]], cs[[5]])
    expect_identical(got, cs[[6]], label = cs[[1]])
    expect_identical(got, ref_window_mean(cs[[2]], cs[[3]], cs[[4]], cs[[5]]), label = cs[[1]])
  }
})

test_that("non-square kernels are offset by the row count in both directions", {
  x <- matrix(as.numeric(1:30), 5, 6)
  # 1 row x 3 columns: e = 0, so the window runs from the centre to the right.
  expect_identical(calckernelc(x, matrix(1, 1, 3), 2, 2), mean(x[2, 2:4]))
  # 3 rows x 1 column: e = 1 both ways, so the single column sits left of the centre.
  expect_identical(calckernelc(x, matrix(1, 3, 1), 3, 3), mean(x[2:4, 2]))
  # 4 x 2: e = 1, rows r-1 .. r+2, columns c-1 .. c.
  w <- matrix(c(1, 2, 3, 4, 5, 6, 7, 8), 4, 2)
  expect_identical(calckernelc(x, w, 2, 4), ref_window_mean(x, w, 2, 4))
  expect_identical(calckernelc(x, w, 2, 4), sum(w * x[1:4, 3:4]) / sum(w))
})

test_that("a NaN that is not NA is a value and spreads; NA in either operand is skipped", {
  x <- x22
  x[1, 2] <- NaN
  expect_true(is.nan(calckernelc(x, ones3, 1, 1)))
  w <- ones3
  w[2, 2] <- NaN
  expect_true(is.nan(calckernelc(x22, w, 1, 1)))
  # NaN weight on an NA cell, and NA weight on a NaN cell: both left out.
  x_na <- x22
  x_na[1, 1] <- NA
  expect_identical(calckernelc(x_na, w, 1, 1), (2 + 3 + 4) / 3)
  w_na <- ones3
  w_na[2, 2] <- NA
  expect_identical(calckernelc(x, w_na, 1, 1), NaN)   # the NaN at [1, 2] still counts
  x_nan <- x22
  x_nan[1, 1] <- NaN
  expect_identical(calckernelc(x_nan, w_na, 1, 1), (2 + 3 + 4) / 3)
})

test_that("NA is recognised by its bits as R_IsNA does, whatever its sign or upper payload", {
  quiet_na <- double_from_hex("7FF80000000007A2")
  minus_na <- double_from_hex("FFF00000000007A2")
  odd_na <- double_from_hex("7FF12345000007A2")
  other_nan <- double_from_hex("7FF8000000000001")
  for (v in list(quiet_na, minus_na, odd_na)) expect_true(is.na(v) && !is.nan(v))
  expect_true(is.nan(other_nan))
  for (v in list(NA_real_, quiet_na, minus_na, odd_na)) {
    x <- x22
    x[2, 2] <- v
    expect_identical(calckernelc(x, ones3, 2, 2), 2)
  }
  x <- x22
  x[2, 2] <- other_nan
  expect_true(is.nan(calckernelc(x, ones3, 2, 2)))
})

test_that("the entry point is reached by name, and bad arguments raise R errors", {
  expect_identical(.Call("vorkel_calckernelc", x22, ones3, 1L, 1L, PACKAGE = "vorkel"), 2.5)
  expect_identical(calckernelc(matrix(1:4, 2), ones3, 1, 1), 2.5)   # integer matrix converted
  expect_error(calckernelc(c(1, 2, 3, 4), ones3, 1, 1), "matrix")
  expect_error(calckernelc(x22, 1, 1, 1), "matrix")
  expect_error(calckernelc(as.data.frame(x22), ones3, 1, 1))
  expect_error(calckernelc(x22, ones3, c(1, 2), 1), "single value")
  expect_error(calckernelc(x22, ones3, 1, integer(0)), "single value")
  expect_error(.Call("vorkel_calckernelc", x22, ones3, 1L, PACKAGE = "vorkel"))
  # NA centre is a centre outside the matrix.
  expect_identical(calckernelc(x22, ones3, NA_integer_, 1), NaN)
})
