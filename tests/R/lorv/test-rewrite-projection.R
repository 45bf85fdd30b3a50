# A grid replaced whole by write_grid with a projection of its own gets that
# projection in the same commit as its cells: a child R session that writes it
# is killed (LORV_CRASH_AT) at the moment prj.adf would be replaced after the
# cells, and never gets there, because the projection is already in the grid
# it swapped in. Afterwards the grid reads back with its new cells and its new
# projection, through the package and through GDAL (terra), in both ways a
# whole grid goes out: through the service's cache and, for a window too large
# for it, straight from the matrix.

# Runs `code` (R source text) in a child Rscript with the package of this
# session, in io mode 2 on `root`, killed at the first replacement of a
# prj.adf; returns the child's exit status (0: it finished).
write_in_child <- function(root, code) {
  script <- tempfile("lorv_child_", fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(lorv))",
               sprintf("lorv_open(%s)", deparse(root)),
               code,
               "lorv_close()"), script)
  on.exit(unlink(script))
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  status <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                                     env = c("LORV_CRASH_AT=projection:1", paste0("R_LIBS=", shQuote(libs))),
                                     stdout = FALSE, stderr = FALSE, timeout = 120))
  status
}

same_crs <- function(a, b) terra::crs(terra::rast(crs = a), proj = TRUE) == terra::crs(terra::rast(crs = b), proj = TRUE)

cases <- list(
  list(what = "through the service's cache", grid = "wind", rows = 366L, cols = 556L, window = "grid_window(\"wind\")"),
  list(what = "straight from the matrix (a window too large for the cache)", grid = "big", rows = 5000L,
       cols = 3000L, window = "grid_window(0, 0, 1, 5000L, 3000L)"))

for (case in cases) {
  test_that(paste("a grid replaced whole takes its projection with its cells,", case$what), {
    skip_if_not(has_terra)
    g <- grid_dir()
    on.exit(unlink(g, recursive = TRUE))
    # The grid there first, with another projection than the one it is given.
    first <- sprintf(paste("%s", "m <- matrix(1L, %dL, %dL)", "attr(m, 'crs') <- terra::crs('EPSG:32633')",
                           "write_grid(m, '%s', overwrite = TRUE)", sep = "\n"),
                     case$window, case$rows, case$cols, case$grid)
    expect_equal(write_in_child(g, first), 0L)
    expect_true(same_crs(terra::crs(terra::rast(file.path(g, case$grid))), "EPSG:32633"))
    # Replaced whole with new cells and a new projection: the child is never killed.
    second <- sprintf(paste("%s", "m <- matrix(7L, %dL, %dL)", "m[1, 1] <- 9L",
                            "attr(m, 'crs') <- terra::crs('EPSG:32634')",
                            "write_grid(m, '%s', overwrite = TRUE)", sep = "\n"),
                      case$window, case$rows, case$cols, case$grid)
    expect_equal(write_in_child(g, second), 0L)
    on_disk <- terra::rast(file.path(g, case$grid))
    expect_true(same_crs(terra::crs(on_disk), "EPSG:32634"))
    lorv_open(g)
    on.exit(lorv_close(), add = TRUE, after = FALSE)
    eval(parse(text = case$window))
    back <- read_grid(case$grid, as = "SpatRaster")
    expect_true(same_crs(terra::crs(back), "EPSG:32634"))
    v <- terra::values(back, mat = FALSE)
    expect_equal(v[1], 9)
    expect_true(all(v[-1] == 7))
    expect_false(any(grepl("^lv[a-z][0-9a-z]{5}_[0-9a-z]{4}$", list.files(g))))
  })
}
