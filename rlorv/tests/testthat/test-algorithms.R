test_that("cost_spread leaves the budget less the steps' costs", {
  cost <- matrix(1, 9, 9)
  steps <- pmax(abs(row(cost) - 5), abs(col(cost) - 5))
  left <- cost_spread(cost, c(5, 5), 3.5, diagonal = FALSE)
  expect_equal(unname(left[, ]), ifelse(steps <= 3, 3.5 - steps, 0))
  expect_equal(attr(left, "reached"), sum(steps <= 3))
  # Diagonal steps cost 1.4 times the cell's cost.
  diag_left <- cost_spread(cost, c(5, 5), 3.5)
  expect_equal(diag_left[4, 4], 3.5 - 1.4)
  expect_equal(diag_left[5, 4], 2.5)
  expect_equal(diag_left[5, 5], 3.5)
})

test_that("cost_spread on the bundled wind grid stays within its budget", {
  wind <- with_example(function(d) read_grid("wind"))
  left <- cost_spread(1 + (252 - wind) / 28, c(180, 280), budget = 150)
  expect_equal(dim(left), dim(wind))
  expect_equal(left[180, 280], 150)
  expect_true(all(left[!is.na(left)] >= 0 & left[!is.na(left)] <= 150))
  expect_equal(attr(left, "reached"), sum(left > 0, na.rm = TRUE))
})

test_that("label_patches joins equal neighbours, diagonals with 8 directions", {
  x <- matrix(c(1L, 0L,
                0L, 1L), 2, byrow = TRUE)
  rook <- label_patches(x, 4)
  expect_equal(attr(rook, "count"), 4L)
  expect_equal(unname(rook[, ]), matrix(c(1L, 2L, 3L, 4L), 2, byrow = TRUE))
  queen <- label_patches(x, 8)
  expect_equal(attr(queen, "count"), 2L)
  expect_equal(unname(queen[, ]), matrix(c(1L, 2L, 2L, 1L), 2, byrow = TRUE))
})
