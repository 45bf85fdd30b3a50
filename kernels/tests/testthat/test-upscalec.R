test_that("block means, extents and the allowed number of missing cells", {
  x16 <- matrix(as.numeric(1:16), 4, 4)
  expect_identical(upscalec(x16, 2L, 0), matrix(c(3.5, 5.5, 11.5, 13.5), 2, 2))
  x9 <- matrix(as.numeric(1:9), 3, 3)
  # Edge blocks hold 2, 2 and 1 cells: with no missing cells allowed they are NA.
  expect_identical(upscalec(x9, 2L, 0), matrix(c(3, NA, NA, NA), 2, 2))
  expect_identical(upscalec(x9, 2L, 0.75), matrix(c(3, 4.5, 7.5, 9), 2, 2))
  x <- x16
  x[1:2, 1] <- NA
  expect_identical(upscalec(x, 2L, 0.5)[1, 1], 5.5)   # 2 missing allowed
  x[1, 2] <- NA
  expect_identical(upscalec(x, 2L, 0.5)[1, 1], NA_real_)   # 3 missing
  x[2, 2] <- NA
  expect_identical(upscalec(x, 2L, 1)[1, 1], NA_real_)   # all missing, any fraction
  expect_identical(upscalec(x, 2L, 5)[1, 1], NA_real_)
  y <- random_matrix(7, 5, 0.3)
  expect_identical(upscalec(y, 1L, 0), y)
  expect_identical(dim(upscalec(matrix(1, 1, 5), 2L, 0.9)), c(1L, 3L))
  expect_identical(dim(upscalec(matrix(1, 5, 1), 10L, 1)), c(1L, 1L))
  expect_identical(dim(upscalec(matrix(numeric(0), 0, 3), 2L, 0)), c(0L, 2L))
})

test_that("fractions at and beyond the ends of their range", {
  x9 <- matrix(as.numeric(1:9), 3, 3)
  all_through <- matrix(c(3, 4.5, 7.5, 9), 2, 2)
  expect_identical(upscalec(x9, 2L, 1), all_through)
  expect_identical(upscalec(x9, 2L, 1e300), all_through)   # no overflow of f * f * fraction
  expect_identical(upscalec(x9, 2L, Inf), all_through)
  expect_identical(upscalec(x9, 2L, -0.1), matrix(c(3, NA, NA, NA), 2, 2))   # truncates to 0
  expect_identical(upscalec(x9, 2L, -0.2), matrix(c(3, NA, NA, NA), 2, 2))   # -0.8 truncates to 0
  expect_identical(upscalec(x9, 2L, -0.25), matrix(NA_real_, 2, 2))          # allowed -1
  expect_identical(upscalec(x9, 2L, -1e300), matrix(NA_real_, 2, 2))
  expect_identical(upscalec(x9, 2L, NA), matrix(NA_real_, 2, 2))
  expect_identical(upscalec(x9, 2L, NaN), matrix(NA_real_, 2, 2))
})

test_that("a NaN that is not NA counts as present and spreads into its block", {
  x <- matrix(as.numeric(1:16), 4, 4)
  x[1, 1] <- NaN
  x[3, 3] <- double_from_hex("7FF80000000007A2")   # a quieted NA is still NA
  u <- upscalec(x, 2L, 0.25)
  expect_true(is.nan(u[1, 1]))
  expect_identical(u[2, 2], (12 + 15 + 16) / 3)
  expect_identical(u[c(2, 3)], c(5.5, 11.5))
})

test_that("results are bit for bit the plain R formula on many shapes and factors, on both paths", {
  # Shapes give whole groups of blocks, groups with blocks left over and edge
  # blocks, for the factors with their own code (2, 3, 4) and others.
  cases <- list(c(37, 23, 3), c(41, 40, 4), c(16, 9, 2), c(30, 30, 7), c(9, 50, 5), c(64, 3, 1),
                c(83, 20, 5), c(100, 7, 6), c(50, 13, 2))
  for (path in c("wide", "baseline")) {
    with_vector_path(path, {
      for (case in cases) {
        x <- random_matrix(case[1], case[2], 0.2, seed = case[3])
        x[sample(length(x), 2)] <- NaN
        for (fraction in c(0, 0.3, 0.5, 1)) {
          expect_identical(upscalec(x, as.integer(case[3]), fraction), ref_upscale(x, case[3], fraction),
                           label = paste(c(path, case, fraction), collapse = " "))
        }
      }
    })
  }
})

test_that("the entry point is reached by name, and bad arguments raise R errors", {
  x <- random_matrix(10, 10)
  expect_identical(.Call("vorkel_upscalec", x, 3L, 0.5, PACKAGE = "vorkel"), upscalec(x, 3, 0.5))
  expect_error(upscalec(x, 0L, 0.5), "factor must be a positive integer")
  expect_error(upscalec(x, -3L, 0.5), "factor must be a positive integer")
  expect_error(upscalec(x, NA_integer_, 0.5), "factor must be a positive integer")
  expect_error(.Call("vorkel_upscalec", x, 0L, 0.5, PACKAGE = "vorkel"), "factor")
  expect_error(upscalec(as.vector(x), 2L, 0.5), "matrix")
  expect_error(upscalec(x, c(2L, 3L), 0.5), "single value")
  expect_error(upscalec(x, 2L, numeric(0)), "single value")
  expect_error(upscalec(x, 2L, "a"))
})
