# Whole grids, windows and the grid housekeeping, in both io modes.

with_geometry_of_ndvi <- function(m) {
  attr(m, "extent") <- c(xmin = 616030, xmax = 616410, ymin = 4391730, ymax = 4392100)
  attr(m, "cellsize") <- 10
  m
}

raw_window <- function() lib_call("R_getwindow", y = 0L, x = 0L, yll = 0, xll = 0, cs = 0, bo = 0L)

for (mode in io_modes) {
  test_that(sprintf("read_grid matches the raw readgrid, transposed and mapped (io mode %d)", mode), {
    with_session(mode, function(g) {
      w <- grid_window("wind")
      expect_s3_class(w, "lorv_window")
      expect_equal(c(w$nrow, w$ncol), c(366L, 556L))
      m <- read_grid("wind")
      expect_type(m, "integer")
      expect_equal(dim(m), c(366L, 556L))
      r <- lib_call("R_readgrid_int", "wind", -9999L, m = integer(366 * 556))
      expect_equal(r$result, 1L)
      ref <- matrix(r$m, 366, 556, byrow = TRUE)
      ref[ref == -9999L] <- NA
      expect_identical(unname(m[, ]), ref)
      expect_equal(sum(is.na(m)), sum(r$m == -9999L))
      expect_gt(sum(is.na(m)), 0)
      expect_equal(attr(m, "extent")[["xmin"]], w$xmin)
      expect_equal(attr(m, "extent")[["ymax"]], w$ymin + 366 * w$cellsize)
      expect_equal(attr(m, "cellsize"), w$cellsize)
      # Row 1 is north: the same cells as GDAL reads them.
      skip_if_not(has_terra)
      expect_equal(unname(m[, ]) + 0, unname(gdal_matrix(file.path(g, "wind"))))
    })
  })
}

for (mode in io_modes) {
  test_that(sprintf("float grids come back as doubles with NA for missing cells (io mode %d)", mode), {
    with_session(mode, function(g) {
      grid_window("ndvi")
      m <- read_grid("ndvi")
      expect_type(m, "double")
      r <- lib_call("R_readgrid_dbl", "ndvi", -9999, m = double(37 * 38))
      ref <- matrix(r$m, 37, 38, byrow = TRUE)
      ref[ref == -9999] <- NA
      expect_identical(unname(m[, ]), ref)
      expect_false(any(is.nan(m)))
      info <- grid_info("ndvi")
      expect_equal(info$type, "double")
      expect_equal(c(info$nrow, info$ncol), c(37L, 38L))
      expect_equal(info$min, min(m, na.rm = TRUE), tolerance = 1e-6)
      expect_equal(info$max, max(m, na.rm = TRUE), tolerance = 1e-6)
      skip_if_not(has_terra)
      expect_equal(unname(m[, ]), unname(gdal_matrix(file.path(g, "ndvi"))))
    })
  })
}

test_that("read_grid as a SpatRaster has the grid's extent and projection", {
  skip_if_not(has_terra)
  with_session(2L, function(g) {
    r <- read_grid("wind", as = "SpatRaster")
    ref <- terra::rast(file.path(g, "wind"))
    expect_s4_class(r, "SpatRaster")
    expect_equal(as.vector(terra::ext(r)), as.vector(terra::ext(ref)))
    expect_equal(terra::crs(r), terra::crs(ref))
    expect_equal(terra::values(r, mat = FALSE), terra::values(ref, mat = FALSE))
  })
})

test_that("a read without a window sets the window from the grid", {
  with_session(2L, function(g) {
    # The library keeps the window of an earlier session; a new session does
    # not use it (it points at that session's folder).
    expect_null(grid_window())
    m <- read_grid("ndvi")
    expect_equal(dim(m), c(37L, 38L))
    w <- grid_window()
    expect_equal(c(w$nrow, w$ncol), c(37L, 38L))
    # Every grid is read in its own geometry; a window given reads through it.
    expect_equal(dim(read_grid("wind")), c(366L, 556L))
    expect_equal(dim(read_grid("wind", window = w)), c(37L, 38L))
    expect_equal(dim(read_grid("ndvi")), c(37L, 38L))
  })
})

test_that("grid_window makes windows from numbers and rasters and checks them first", {
  with_session(2L, function(g) {
    w <- grid_window(100, 200, 10, 5, 7)
    expect_equal(unlist(w[c("nrow", "ncol", "xmin", "ymin", "xmax", "ymax", "cellsize")]),
                 c(nrow = 5, ncol = 7, xmin = 100, ymin = 200, xmax = 170, ymax = 250, cellsize = 10))
    expect_identical(grid_window(xmin = 100, ymin = 200, cellsize = 10, nrow = 5, ncol = 7), w)
    r <- raw_window()
    expect_equal(c(r$y, r$x, r$xll, r$yll, r$cs), c(5, 7, 100, 200, 10))
    expect_match(format(w), "5 x 7 cells of 10 from \\(100, 200\\)")
    bad <- list(
      list(quote(grid_window(100, 200, 0, 5, 7)), "cellsize must be greater than 0"),
      list(quote(grid_window(100, 200, 10, 5.5, 7)), "nrow must be a whole number"),
      list(quote(grid_window(100, 200, 10, 5, 0)), "ncol must lie within"),
      list(quote(grid_window(NA, 200, 10, 5, 7)), "xmin must"),
      list(quote(grid_window(100, Inf, 10, 5, 7)), "ymin must be finite"),
      list(quote(grid_window(100, 200, 10, 5)), "needs a grid name"),
      list(quote(grid_window(100, 200, 10, 60000, 60000)), "at most"),
      list(quote(grid_window("wind", ymin = 3)), "either a grid name"))
    for (b in bad) expect_error(eval(b[[1]]), b[[2]], class = "lorv_argument_error", info = deparse(b[[1]]))
    # None of them changed the window.
    expect_identical(grid_window(), w)
    skip_if_not(has_terra)
    ras <- terra::rast(nrows = 4, ncols = 6, xmin = 0, xmax = 60, ymin = -40, ymax = 0)
    w2 <- grid_window(ras)
    expect_equal(c(w2$nrow, w2$ncol, w2$xmin, w2$ymin, w2$cellsize), c(4, 6, 0, -40, 10))
  })
})

test_that("a grid server that keeps its earlier window says so, naming both, and reads stay sized", {
  with_session(1L, function(g) {
    grid_window("wind")
    expect_warning(w <- grid_window("ndvi"),
                   "kept its earlier window \\(366 x 556 cells.*instead of the window of grid ndvi \\(37 x 38 cells")
    expect_equal(c(w$nrow, w$ncol), c(366L, 556L))
    expect_warning(w2 <- grid_window(0, 0, 10, 3, 3), "kept its earlier window \\(366 x 556.*\\(3 x 3 cells")
    expect_equal(c(w2$nrow, w2$ncol), c(366L, 556L))
    # ndvi in its own geometry cannot be read through the server's window: an
    # error naming both windows and the server option, never cells of NA.
    e <- expect_error(read_grid("ndvi"), class = "lorv_window_error")
    expect_s3_class(e, "lorv_error")
    expect_match(conditionMessage(e), "keeps its window \\(366 x 556 cells.*window of grid ndvi \\(37 x 38 cells")
    expect_match(conditionMessage(e), "--replace-window", fixed = TRUE)
    # Asked for, ndvi read through the window in force has that window's size.
    m <- read_grid("ndvi", window = grid_window())
    expect_equal(dim(m), c(366L, 556L))
    expect_lte(sum(!is.na(m)), 1L)
    # A matrix of ndvi's geometry cannot be written through wind's window:
    # refused before any cell is sent.
    nd <- with_geometry_of_ndvi(matrix(1, 37, 38))
    expect_error(write_grid(nd, "nd"), "keeps its window \\(366 x 556.*window of x \\(37 x 38 cells",
                 class = "lorv_window_error")
    expect_false("nd" %in% grid_list())
  })
})

for (mode in io_modes) {
  test_that(sprintf("write_grid writes what GDAL and read_grid read back (io mode %d)", mode), {
    with_session(mode, function(g) {
      grid_window("ndvi")
      x <- matrix(seq_len(37 * 38) / 7, 37, 38)
      x[3, 5] <- NA
      x[37, 38] <- NaN
      write_grid(x, "dout")
      back <- read_grid("dout")
      expect_equal(unname(back[, ]), as_float(ifelse(is.nan(x), NA, x)))
      expect_equal(sum(is.na(back)), 2L)
      expect_equal(grid_info("dout")$type, "double")
      i <- matrix(c(1:(37 * 38 - 1), NA), 37, 38)
      write_grid(i, "iout")
      expect_identical(unname(read_grid("iout")[, ]), i)
      expect_equal(grid_info("iout")$type, "integer")
      expect_error(write_grid(i, "iout"), "exists already", class = "lorv_argument_error")
      write_grid(i * 2L, "iout", overwrite = TRUE)
      expect_identical(unname(read_grid("iout")[, ]), i * 2L)
      # Logical matrices are written as integers.
      write_grid(x > 50, "lout")
      expect_identical(unname(read_grid("lout")[, ]), (x > 50) + 0L)
      skip_if_not(has_terra)
      skip_unless_gdal_reads(file.path(g, "iout"))
      expect_equal(unname(gdal_matrix(file.path(g, "iout"))), i * 2 + 0)
      expect_equal(unname(gdal_matrix(file.path(g, "dout"))), as_float(ifelse(is.nan(x), NA, x)),
                   tolerance = 1e-7)
    })
  })
}

test_that("write_grid checks sizes against the window and values against float cells first", {
  with_session(2L, function(g) {
    expect_error(write_grid(matrix(1, 2, 2), "a"), "no window is set", class = "lorv_argument_error")
    grid_window("ndvi")
    cases <- list(
      list(quote(write_grid(matrix(1, 36, 38), "a")), "36 x 38 cells but the window in force has 37 x 38"),
      list(quote(write_grid(matrix(1, 0, 38), "a")), "no cells"),
      list(quote(write_grid(matrix("a", 37, 38), "a")), "numeric matrix"),
      list(quote(write_grid(matrix(Inf, 37, 38), "a")), "infinite values"),
      list(quote(write_grid(matrix(1e39, 37, 38), "a")), "single precision"),
      list(quote(write_grid(1:10, "a")), "numeric matrix"),
      list(quote(write_grid(matrix(1, 37, 38), "")), "name must not be empty"),
      list(quote(write_grid(matrix(1, 37, 38), "a", overwrite = NA)), "overwrite must be TRUE or FALSE"))
    for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], class = "lorv_argument_error", info = deparse(cs[[1]]))
    expect_false("a" %in% grid_list())
    # A matrix that carries its extent sets the window it needs.
    m <- read_grid("ndvi")
    grid_window(0, 0, 1, 2, 2)
    write_grid(m, "copy_of_ndvi")
    expect_equal(c(grid_window()$nrow, grid_window()$ncol), c(37L, 38L))
    expect_equal(read_grid("copy_of_ndvi"), m)
  })
})

for (mode in io_modes) {
  test_that(sprintf("read_block matches the raw readblock with its buffer of cells (io mode %d)", mode), {
    with_session(mode, function(g) {
      w <- grid_window("wind")
      b <- read_block("wind", 1, 2, 4, 5, buffer = 2)
      expect_equal(dim(b), c(8L, 9L))
      r <- lib_call("R_readblock_int", "wind", 1L, 2L, 4L, 5L, 2L, -7L, m = integer(72))
      ref <- matrix(r$m, 8, 9, byrow = TRUE)
      ref[ref == -7L] <- NA
      expect_identical(unname(b[, ]), ref)
      # The two rows above the grid are missing.
      expect_true(all(is.na(b[1:2, ])))
      m <- read_grid("wind")
      expect_identical(unname(b[3:6, 2:9]), unname(m[1:4, 1:8]))
      expect_equal(attr(b, "extent")[["xmin"]], w$xmin - w$cellsize)
      expect_equal(attr(b, "extent")[["ymax"]], w$ymax + 2 * w$cellsize)
    })
  })
}

for (mode in io_modes) {
  test_that(sprintf("write_block merges by each transparency mode (io mode %d)", mode), {
    with_session(mode, function(g) {
      grid_window("ndvi")
      base <- matrix(10, 37, 38)
      blk <- matrix(c(1, NA, 3, 4), 2, 2)
      expected <- list(opaque = c(1, NA, 3, 4), transparent = c(1, 10, 3, 4), add = c(11, 10, 13, 14))
      for (mode_name in names(expected)) {
        write_grid(base, "blk", overwrite = TRUE)
        write_block(blk, "blk", 3, 4, transparency = mode_name)
        back <- read_grid("blk")
        expect_equal(as.vector(back[3:4, 4:5]), expected[[mode_name]], info = mode_name)
        expect_equal(sum(back != 10, na.rm = TRUE), sum(expected[[mode_name]] != 10, na.rm = TRUE))
      }
      expect_error(write_block(blk, "blk", 1, 1, transparency = "overlay"), "should be one of")
      expect_error(write_block(blk, "blk", 0, 1), "row must lie within", class = "lorv_argument_error")
      expect_error(write_block(matrix(1, 0, 2), "blk", 1, 1), "no cells", class = "lorv_argument_error")
    })
  })
}

for (mode in io_modes) {
  test_that(sprintf("grids are listed, created, copied and deleted (io mode %d)", mode), {
    with_session(mode, function(g) {
      expect_setequal(grid_list(), c("ndvi", "wind"))
      grid_window("ndvi")
      grid_create("fresh", "double")
      expect_equal(grid_info("fresh")$type, "double")
      grid_copy("wind", "wind2")
      expect_setequal(grid_list(), c("ndvi", "wind", "fresh", "wind2"))
      grid_delete("wind2")
      expect_false("wind2" %in% grid_list())
      e <- expect_error(grid_info("wind2"), class = "lorv_error")
      expect_equal(e$code, -10007L)
      expect_equal(e$operation, "griddescribe")
      expect_match(conditionMessage(e), "griddescribe failed with code -10007 \\(ErrGridCannotFind\\)")
      expect_error(grid_create("fresh"), class = "lorv_error")
      expect_error(grid_create("x", "float"), "should be one of")
      expect_error(grid_delete(NA_character_), "one character string", class = "lorv_argument_error")
    })
  })
}

for (mode in io_modes) {
  test_that(sprintf("grid_info and write_grid agree with the raw griddescribe and writegrid (io mode %d)", mode), {
    with_session(mode, function(g) {
      info <- grid_info("wind")
      r <- lib_call("R_griddescribe", "wind", y = 0L, x = 0L, yll = 0, xll = 0, cs = 0, ct = 0L, mn = 0, mx = 0,
                    mean = 0, sd = 0)
      expect_equal(r$result, 1L)
      expect_equal(unlist(info[c("nrow", "ncol", "xmin", "ymin", "cellsize", "min", "max", "mean", "sd")]),
                   unlist(r[c("y", "x", "xll", "yll", "cs", "mn", "mx", "mean", "sd")]),
                   check.attributes = FALSE)
      expect_equal(info$type, c("integer", "double")[r$ct])
      expect_equal(info$xmax, r$xll + r$x * r$cs)
      grid_window("ndvi")
      x <- matrix(seq_len(37 * 38) %% 11 - 5, 37, 38)
      x[1, 1] <- NA
      write_grid(x, "by_package")
      cells <- as.vector(t(x))
      cells[is.na(cells)] <- -9999
      expect_equal(lib_call("R_writegrid_dbl", "by_raw", 37L, 38L, -9999, cells)$result, 1L)
      expect_identical(read_grid("by_package"), read_grid("by_raw"))
    })
  })
}
