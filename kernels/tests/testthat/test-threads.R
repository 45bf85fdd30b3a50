# Worker threads split the result into tiles; every thread count must give the
# same bits. The inputs are large enough for a call to start all 8 threads
# (4 M kernel taps, or 1 M cells for upscalec, per thread) and
# their sizes do not divide evenly into tiles, blocks or vector widths.

# Data with fractions, NA, NaN and infinities.
threaded_input <- function(nr, nc, seed) {
  x <- random_matrix(nr, nc, 0.1, seed = seed)
  x[sample(length(x), 5)] <- NaN
  x[sample(length(x), 3)] <- Inf
  x[sample(length(x), 3)] <- -Inf
  x
}

thread_counts <- c(1, 2, 3, 8)

test_that("kernelsmoothc gives the same bits for 1, 2, 3 and 8 threads, on both vector paths", {
  set.seed(21)
  wide <- threaded_input(757, 733, seed = 22)     # 554881 cells x 64 or 81 taps: ranges of columns
  tall <- threaded_input(20011, 29, seed = 23)    # 580319 cells: bands of rows too
  kernels <- list(
    gauss9 = outer(1:9, 1:9, function(i, j) exp(-((i - 5)^2 + (j - 5)^2) / 8)),
    even8 = matrix(runif(64) - 0.3, 8, 8),
    na_nan = {w <- matrix(runif(81), 9, 9); w[2, 3] <- NA; w[7, 7] <- NaN; w},
    inf = {w <- matrix(runif(81), 9, 9); w[5, 1] <- Inf; w},
    wide_3x27 = matrix(runif(81), 3, 27)
  )
  for (path in c("wide", "baseline")) {
    with_vector_path(path, {
      for (name in names(kernels)) {
        w <- kernels[[name]]
        for (x in list(wide, tall)) {
          results <- over_threads(thread_counts, function() kernelsmoothc(x, w))
          for (n in names(results)[-1]) {
            expect_same_cells(results[[n]], results[["1"]], paste(path, name, nrow(x), "threads", n))
          }
          # Cells on and next to the tile edges of every thread count, and
          # random ones, against the one-cell function.
          rows <- unique(pmin(nrow(x), c(1:6, 254:259, 624:628, 2500:2503, sample(nrow(x), 8), nrow(x) - 0:5)))
          cols <- unique(pmin(ncol(x), c(1:3, 7:10, 22:25, 45:48, sample(ncol(x), 4), ncol(x) - 0:2)))
          s <- results[["8"]]
          at <- outer(rows, cols, Vectorize(function(r, c) calckernelc(x, w, r, c)))
          expect_identical(s[rows, cols], at, label = paste(path, name, nrow(x), "edges"))
        }
      }
    })
  }
})

test_that("kernelsmoothc on 8 threads is the plain R formula where whole tiles meet", {
  # 600 x 600 with a 5 x 5 kernel is 9 M taps: two threads, taking tiles of 75
  # columns; the cells around the edge at column 150 are checked against the
  # formula (rows 1 to 38 reach no further than row 40).
  x <- threaded_input(600, 600, seed = 24)
  w <- matrix(runif(25), 5, 5)
  s <- with_threads(8, kernelsmoothc(x, w))
  part <- ref_smooth(x[1:40, 141:160], w)
  expect_identical(s[1:38, 145:156], part[1:38, 5:16])
})

test_that("upscalec gives the same bits for 1, 2, 3 and 8 threads, on both vector paths", {
  wide <- threaded_input(2903, 2897, seed = 25)   # 8.4 M cells: ranges of block columns
  tall <- threaded_input(120001, 71, seed = 26)   # 8.5 M cells, few block columns: bands too
  for (path in c("wide", "baseline")) {
    with_vector_path(path, {
      for (x in list(wide, tall)) {
        for (f in c(3L, 4L, 7L)) {
          for (fraction in c(0, 0.3, 1)) {
            results <- over_threads(thread_counts, function() upscalec(x, f, fraction))
            label <- paste(path, nrow(x), f, fraction)
            for (n in names(results)[-1]) {
              expect_same_cells(results[[n]], results[["1"]], paste(label, "threads", n))
            }
          }
          # Blocks across the bands' edges against the formula: the result's top
          # rows are the upscaling of x's top rows, and its last rows that of the last.
          u <- results[["8"]]
          m <- 40
          expect_identical(u[1:m, 1:6], ref_upscale(x[1:(m * f), 1:(6 * f)], f, 1), label = paste(label, "top"))
          last <- nrow(u) - m + 1
          expect_identical(u[last:nrow(u), 1:6],
                           ref_upscale(x[((last - 1) * f + 1):nrow(x), 1:(6 * f)], f, 1),
                           label = paste(label, "bottom"))
        }
      }
    })
  }
})

test_that("a thread setting that is no positive number falls back to the default and changes no bits", {
  x <- threaded_input(757, 733, seed = 27)
  w <- matrix(runif(81), 9, 9)
  expected <- with_threads(1, kernelsmoothc(x, w))
  up <- with_threads(1, upscalec(x, 3L, 0.5))
  for (setting in c("0", "-2", "abc", "3x", "", " 4 ", "100000")) {
    expect_same_cells(with_threads(setting, kernelsmoothc(x, w)), expected, setting)
    expect_same_cells(with_threads(setting, upscalec(x, 3L, 0.5)), up, setting)
  }
})

test_that("a kernel too wide for any tile's buffers gives the same cells", {
  # 262145 columns of one row: no tile of 16 rows fits its buffers, so every
  # cell takes the one-cell sum. With offset 0 only the columns from the
  # centre rightwards reach x.
  x <- threaded_input(40, 3, seed = 28)
  w <- matrix(runif(262145), 1, 262145)
  expect_identical(with_threads(8, kernelsmoothc(x, w)), ref_smooth(x, w[, 1:3, drop = FALSE]))
})
