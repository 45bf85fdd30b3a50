# The lorv installed from its source tarball into the library given as the
# first argument, used as a user would: it must stand alone.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(testthat)
  library(lorv, lib.loc = lib)
})
local_edition(3)

test_that("the package comes from the fresh library with its own libraries", {
  expect_equal(normalizePath(find.package("lorv")), file.path(lib, "lorv"))
  expect_equal(Sys.getenv("LORV_LIB_DIR"), "")
  libs <- lorv:::lorv_lib_dir()
  expect_equal(libs, file.path(lib, "lorv", "libs"))
  for (f in c("lorv_lib.so", "gridio_gdal.so", "grid_server")) expect_true(file.exists(file.path(libs, f)), info = f)
  expect_true(file.access(file.path(libs, "grid_server"), 1) == 0)
})

reads <- list()
test_that("the bundled grids read in io mode 2, as GDAL reads them", {
  for (g in c("wind", "ndvi")) {
    d <- lorv_example()
    lorv_open(d)
    m <- read_grid(g)
    lorv_close()
    reads[[g]] <<- m
    expect_equal(dim(m), if (g == "wind") c(366L, 556L) else c(37L, 38L))
    expect_gt(sum(!is.na(m)), 0)
    if (requireNamespace("terra", quietly = TRUE)) {
      ref <- unname(terra::as.matrix(terra::rast(file.path(d, g)), wide = TRUE))
      expect_equal(unname(m[, ]) + 0, ref, tolerance = 1e-7)
    }
    unlink(d, recursive = TRUE)
  }
})

test_that("lorv_server serves the same cells in io mode 1", {
  d <- lorv_example()
  srv <- lorv_server(d, port = 0)
  on.exit({ close(srv); unlink(d, recursive = TRUE) }, add = TRUE)
  lorv_open(server = srv$address, port = srv$port)
  on.exit(lorv_close(), add = TRUE, after = FALSE)
  for (g in c("wind", "ndvi")) {
    if (g == "ndvi") {
      # A fresh server: its window is taken from the first grid it reads.
      lorv_close(); close(srv)
      srv <- lorv_server(d, port = 0)
      lorv_open(server = srv$address, port = srv$port)
    }
    m <- read_grid(g)
    expect_identical(unname(m[, ]), unname(reads[[g]][, ]), info = g)
  }
})

test_that("vorkel, installed from its own tarball beside lorv, smooths and upscales", {
  expect_equal(normalizePath(find.package("vorkel")), file.path(lib, "vorkel"))
  x <- matrix(c(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12), 3, 4)
  s <- kernel_smooth(x, matrix(1, 3, 3))
  # The mean of the cells inside the window: at a corner four cells, inside nine.
  expect_equal(s[1, 1], mean(x[1:2, 1:2]))
  expect_equal(s[2, 2], mean(x[1:3, 1:3]))
  u <- upscale(matrix(1:16 + 0, 4, 4), 2)
  expect_equal(dim(u), c(2L, 2L))
  expect_equal(u[1, 1], mean(c(1, 2, 5, 6)))
})
