# NAOK: a NaN amount is something a caller may hand over.
wetspread <- function(amount, start, cost, dir, result = matrix(0, nrow(cost), ncol(cost))) {
  r <- .C("R_wetspread", result = integer(1), as.double(amount), as.integer(start[1]), as.integer(start[2]),
          nrow(cost), ncol(cost), as.double(rowmajor(cost)), as.integer(rowmajor(dir)),
          as.double(rowmajor(result)), NAOK = TRUE, PACKAGE = "lorv_lib")
  list(code = r$result, result = from_rowmajor(r[[9]], nrow(cost), ncol(cost)))
}

test_that("wetspread follows the path and fills tributaries", {
  w <- wetspread(2.5, c(1, 1), matrix(c(0, 1, 1), 1), matrix(c(1L, 1L, 0L), 1))
  expect_equal(w$code, 1L)
  expect_equal(w$result, matrix(c(2.5, 1.5, 0), 1))

  # South to (2,1) with 4, the tributary (1,2) from there with 3, the sink (2,2) dry.
  dir <- matrix(c(4L, 8L, 1L, 0L), 2, byrow = TRUE)
  w <- wetspread(5, c(1, 1), matrix(1, 2, 2), dir)
  expect_equal(w$result, matrix(c(5, 3, 4, 0), 2, byrow = TRUE))

  # An earlier result blocks the tributary; no flow at the start writes nothing.
  w <- wetspread(5, c(1, 1), matrix(1, 2, 2), dir, result = matrix(c(0, 7, 0, 0), 2, byrow = TRUE))
  expect_equal(w$result, matrix(c(5, 7, 4, 0), 2, byrow = TRUE))
  for (start_code in c(0L, -3L)) {
    w <- wetspread(5, c(1, 1), matrix(1, 2, 2), matrix(c(start_code, 8L, 1L, 0L), 2, byrow = TRUE))
    expect_equal(w$code, 1L)
    expect_equal(w$result, matrix(0, 2, 2))
  }
  # Only the first element of a scalar argument counts.
  r <- lorv_call("R_wetspread", c(2.5, -1), c(1L, 9L), 1L, 1L, 3L, c(0, 1, 1), c(1L, 1L, 0L), double(3))
  expect_equal(r[[9]], c(2.5, 1.5, 0))
})

test_that("wetspread codes leave the result untouched", {
  cost <- matrix(c(0, 1, 1), 1)
  dir <- matrix(c(1L, 1L, 0L), 1)
  cases <- list(list(0, c(1, 1), -241L), list(NaN, c(1, 1), -241L), list(1, c(0, 1), -242L),
                list(1, c(2, 1), -242L), list(1, c(1, 0), -243L), list(1, c(1, 4), -243L))
  for (cs in cases) {
    w <- wetspread(cs[[1]], cs[[2]], cost, dir, result = matrix(-7, 1, 3))
    expect_equal(w$code, cs[[3]])
    expect_equal(w$result, matrix(-7, 1, 3))
  }
})

test_that("a million-cell path runs, and a cycle is cut with -244", {
  n <- 1000000L
  dir <- c(rep(1L, n - 1), 0L)
  r <- lorv_call("R_wetspread", 2 * n, 1L, 1L, 1L, n, rep(1, n), dir, double(n))
  expect_equal(r$result, 1L)
  expect_identical(r[[9]], c(2 * n - seq(0, n - 2), 0))

  # Two cells draining into each other at no cost: the walk stops after as many
  # entries as the grid has cells and says so.
  w <- wetspread(4, c(1, 1), matrix(0, 1, 2), matrix(c(1L, 16L), 1))
  expect_equal(w$code, -244L)
  expect_equal(w$result, matrix(c(4, 4), 1))
})

test_that("a cycle whose costs end the walk is walked to its end; one that cannot end is cut", {
  dir <- matrix(c(1L, 16L), 1)  # A flows into B, B into A
  cases <- list(
    list(3, c(1, 1), 1L, c(1, 2)),          # A=3, B=2, A=1, then nothing left
    list(10, c(1, 1), 1L, c(2, 1)),         # five laps
    list(7, c(2, 0.5), 1L, c(2, 1.5)),
    list(4, c(0, 0), -244L, c(4, 4)),       # no cost: endless
    list(1, c(-1, 0), -244L, c(1, 1)),      # the lap adds to the amount
    list(1e300, c(1, 1), -244L, c(1e300, 1e300)))  # costs too small to count
  for (cs in cases) {
    w <- wetspread(cs[[1]], c(1, 1), matrix(cs[[2]], 1), dir)
    expect_equal(w$code, cs[[3]], info = paste(cs[[1]], paste(cs[[2]], collapse = " ")))
    expect_identical(w$result, matrix(cs[[4]], 1), info = paste(cs[[1]], paste(cs[[2]], collapse = " ")))
  }
  # A walk that its costs would end only after a million million laps stops at
  # the bound: rows x cols + 4194304 writes, alternately A and B, each one less.
  w <- wetspread(1e12, c(1, 1), matrix(1, 1, 2), dir)
  expect_equal(w$code, -244L)
  writes <- 2 + 4194304
  expect_identical(w$result, matrix(1e12 - c(writes - 2, writes - 1), 1))
})

test_that("a 1000 x 1000 spiral through every cell runs to its end", {
  n <- 1000L
  # Row-major offsets (from 0) of the cells in clockwise spiral order from the
  # north-west corner into the centre; every cell points at the next one.
  up <- function(a, b) if (a <= b) a:b else integer(0)
  down <- function(a, b) if (a >= b) a:b else integer(0)
  top <- 0L; bottom <- n - 1L; left <- 0L; right <- n - 1L
  rings <- vector("list", n %/% 2L)
  for (ring in seq_along(rings)) {
    rings[[ring]] <- c(top * n + up(left, right), up(top + 1L, bottom) * n + right,
                       bottom * n + down(right - 1L, left), down(bottom - 1L, top + 1L) * n + left)
    top <- top + 1L; bottom <- bottom - 1L; left <- left + 1L; right <- right - 1L
  }
  order <- unlist(rings)
  expect_equal(sort(order), 0:(n * n - 1L))
  step <- diff(order)
  code <- ifelse(step == 1L, 1L, ifelse(step == -1L, 16L, ifelse(step == n, 4L, 64L)))
  dir <- integer(n * n)
  dir[order[-length(order)] + 1L] <- code
  dir[order[length(order)] + 1L] <- 1000L  # wetted, flows nowhere
  r <- lorv_call("R_wetspread", 2e6, 1L, 1L, n, n, rep(1, n * n), dir, double(n * n))
  expect_equal(r$result, 1L)
  expect_identical(r[[9]][order + 1L], 2e6 - seq(0, n * n - 1))
})

test_that("wetspread log lines", {
  lines <- logged_lines({
    wetspread(2.5, c(1, 1), matrix(c(0, 1, 1), 1), matrix(c(1L, 1L, 0L), 1))
    wetspread(0, c(1, 1), matrix(c(0, 1, 1), 1), matrix(c(1L, 1L, 0L), 1))
    wetspread(4, c(1, 1), matrix(0, 1, 2), matrix(c(1L, 16L), 1))
  })
  expect_equal(lines, c("Entering wetspread", "Entering wetspread", "wetspread returned with code: -241",
                        "Entering wetspread", "wetspread returned with code: -244"))
})
