# Grids too large for the service's cache, read and written in io mode 2
# straight between the grid IO library and R's vectors: the same cells as the
# service's block path, in R's orientation and in a raster's, NA for missing
# cells, a grid replaced whole, refusals before anything is written.

# 5000 x 3000 cells: fewer than seven such grids fit the service's memory
# budget, so it serves them block by block.
big_rows <- 5000L
big_cols <- 3000L

big_window <- function() {
  w <- grid_window(0, 0, 1, big_rows, big_cols)
  expect_true(w$block_only)
  w
}

test_that("a block-only grid goes out and comes back cell for cell, NA and NaN as missing", {
  with_session(2L, function(g) {
    w <- big_window()
    set.seed(11)
    x <- matrix(runif(big_rows * big_cols, -1e6, 1e6), big_rows, big_cols)
    x[sample(length(x), 1000)] <- NA
    x[sample(length(x), 1000)] <- NaN
    x[1, 1] <- -3.4028234663852886e38  # the float grids' own missing value
    write_grid(x, "dbl")
    y <- read_grid("dbl")
    expect_identical(dim(y), dim(x))
    expect_equal(attr(y, "extent")[["ymax"]], big_rows)
    want <- as_float(x)
    want[is.nan(want)] <- NA
    want[1, 1] <- NA
    expect_identical(unname(y[, ]), unname(want))
    # The raster's row-major cells are the same cells, none transposed twice.
    if (has_terra) {
      r <- read_grid("dbl", as = "SpatRaster")
      expect_identical(terra::values(r, mat = FALSE), as.vector(t(want)))
    }
    # The service's own block path agrees with the direct one.
    blocks <- lorv:::read_cells_by_block("dbl", "double", w, 1L, big_rows, NaN)
    blocks[is.nan(blocks)] <- NA
    expect_identical(blocks, as.vector(t(want)))
    direct <- lorv:::read_rows_direct("dbl", "double", w, layout = 0L)
    expect_identical(direct, as.vector(t(want)))
  })
})

test_that("integer and logical matrices keep their cells; a grid is replaced whole by the new type", {
  with_session(2L, function(g) {
    big_window()
    x <- matrix(seq_len(big_rows * big_cols) %% 1000L - 500L, big_rows, big_cols)
    x[3, 4] <- NA
    write_grid(x, "cells")
    expect_identical(unname(read_grid("cells")[, ]), x)
    # A float grid where the integer grid was: the new cells and type, not a merge.
    z <- matrix(0.5, big_rows, big_cols)
    write_grid(z, "cells", overwrite = TRUE)
    expect_equal(grid_info("cells")$type, "double")
    expect_identical(unname(read_grid("cells")[, ]), z)
    l <- matrix(c(TRUE, FALSE, NA), big_rows, big_cols)
    write_grid(l, "flags")
    expect_identical(unname(read_grid("flags")[, ]), matrix(c(1L, 0L, NA), big_rows, big_cols))
    # Block reads of the service see what was written last.
    b <- read_block("cells", 10, 20, 2, 3)
    expect_identical(unname(b[, ]), matrix(0.5, 2, 3))
  })
})

test_that("values a float grid cannot hold are refused before anything is written", {
  with_session(2L, function(g) {
    big_window()
    for (bad in c(Inf, -Inf, 1e39)) {
      x <- matrix(0, big_rows, big_cols)
      x[big_rows, big_cols] <- bad
      expect_error(write_grid(x, "bad"), "x holds infinite values or values beyond the range of single precision")
      expect_false(dir.exists(file.path(g, "bad")))
    }
    # A grid that exists keeps its cells when the new ones are refused.
    write_grid(matrix(2, big_rows, big_cols), "kept")
    x <- matrix(1, big_rows, big_cols)
    x[1, 1] <- Inf
    expect_error(write_grid(x, "kept", overwrite = TRUE), "single precision")
    expect_identical(as.vector(read_block("kept", 1, 1, 1, 2)), c(2, 2))
  })
})

test_that("whole-grid and block transfers of small grids move the cells as the raw calls do", {
  with_session(2L, function(g) {
    grid_window("wind")
    m <- read_grid("wind")
    r <- lib_call("R_readgrid_int", "wind", NA_integer_, m = integer(366 * 556))
    expect_identical(unname(m[, ]), matrix(r$m, 366, 556, byrow = TRUE))
    b <- read_block("wind", 100, 200, 30, 40, buffer = 2)
    rb <- lib_call("R_readblock_int", "wind", 100L, 200L, 30L, 40L, 2L, NA_integer_, m = integer(34 * 44))
    expect_identical(unname(b[, ]), matrix(rb$m, 34, 44, byrow = TRUE))
    # A block written and read back, missing cells opaque.
    blk <- matrix(c(1L, NA, 3L, 4L, 5L, 6L), 2)
    write_block(blk, "wind", 5, 6)
    expect_identical(unname(read_block("wind", 5, 6, 2, 3)[, ]), blk)
    # Doubles as a whole grid, and their row-major cells as the library got them.
    d <- matrix(seq(0.25, by = 0.5, length.out = 366 * 556), 366, 556)
    d[7, 9] <- NA
    write_grid(d, "d", overwrite = TRUE)
    rd <- lib_call("R_readgrid_dbl", "d", -1, m = double(366 * 556))$m
    want <- as.vector(t(as_float(d)))
    want[is.na(want)] <- -1
    expect_identical(rd, want)
  })
})

test_that("a progress function that fails stops a direct transfer cleanly, the old grid kept", {
  with_session(2L, function(g) {
    w <- big_window()
    old <- matrix(3L, big_rows, big_cols)
    write_grid(old, "kept")
    ticks <- 0L
    failing <- function() {
      ticks <<- ticks + 1L
      if (ticks == 3L) stop("stopped by the progress function")
    }
    new <- matrix(4L, big_rows, big_cols)
    code <- .Call(lorv:::C_lorv_fast_write, lorv:::lorv_symbol("lorv_write_rows")$address, "kept", new,
                  big_rows, big_cols, 1L, failing, 100L)
    expect_identical(code, -99L)
    expect_identical(ticks, 3L)
    ticks <- 0L
    r <- .Call(lorv:::C_lorv_fast_read, lorv:::lorv_symbol("lorv_read_rows")$address, "kept", TRUE, 1L, big_rows,
               big_cols, 1L, failing, 100L)
    expect_identical(r[[1]], -99L)
    expect_null(r[[2]])
    # The service lock was released and the grid is the old one, whole.
    expect_identical(unname(read_grid("kept")[, ]), old)
    expect_false(any(grepl("^lv", list.files(g))))
  })
})
