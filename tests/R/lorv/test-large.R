# Grids too large for whole-grid transfers are read and written block by
# block, without the caller doing anything different.

test_that("a window too large for whole grids is read and written by blocks, with a progress bar", {
  with_session(2L, function(g) {
    # 4000 x 4000 cells: fewer than 7 such grids fit the service's memory
    # budget, so it serves blocks only.
    w <- grid_window(0, 0, 1, 4000, 4000)
    expect_true(w$block_only)
    x <- matrix(rep(1:4000, each = 4000) %% 97L, 4000, 4000)
    x[5, 7] <- NA
    x[4000, 1] <- -3L
    # Bands of 10 rows; cli's logger reports every progress bar made.
    old <- options(lorv.block_cells = 40000, cli.progress_handlers_only = "logger")
    on.exit(options(old), add = TRUE)
    out <- testthat::capture_output_lines(write_grid(x, "big"))
    expect_true(any(grepl(" 0/400 created", out)))
    expect_true(any(grepl(" 400/400 terminated \\(done\\)", out)))
    # The whole-grid read is refused by the service...
    expect_equal(lib_call("R_readgrid_int", "big", 0L, m = integer(1))$result, -10016L)
    # ...and read_grid goes block by block.
    out <- testthat::capture_output_lines(y <- read_grid("big"))
    expect_true(any(grepl(" 400/400 terminated \\(done\\)", out)))
    expect_identical(unname(y[, ]), x)
    expect_equal(attr(y, "extent")[["ymax"]], 4000)
    # A block read through the raw call agrees with the same rows of y.
    b <- lib_call("R_readblock_int", "big", 3999L, 1L, 2L, 3L, 0L, NA_integer_, m = integer(6))
    expect_identical(matrix(b$m, 2, 3, byrow = TRUE), unname(y[3999:4000, 1:3]))
  })
})

test_that("io mode 1 reads whole grids by blocks of the window in force", {
  with_session(1L, function(g) {
    grid_window("wind")
    old <- options(lorv.block_cells = 556 * 50)  # bands of 50 rows
    on.exit(options(old), add = TRUE)
    m <- read_grid("wind")
    r <- lib_call("R_readgrid_int", "wind", NA_integer_, m = integer(366 * 556))
    expect_identical(unname(m[, ]), matrix(r$m, 366, 556, byrow = TRUE))
  })
})
