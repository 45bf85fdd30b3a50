# ESRI binary grids written, updated and read through .C as users call it, checked with
# terra opening the grid folders (GDAL's AIG driver underneath).

test_that("a grid written through wind's window opens in terra by its folder with wind's projection", {
  with_grids(function(root) {
    expect_equal(setwindow("wind")$result, 1L)
    n <- 366 * 556
    w <- lorv_call("R_readgrid_dbl", "wind", -9999, m = double(n))
    expect_equal(w$result, 1L)
    v <- ifelse(w$m == -9999, -9999, w$m * 1.5 - 100)
    expect_equal(lorv_call("R_writegrid_dbl", "out", 366L, 556L, -9999, v)$result, 1L)
    expect_true(all(file.exists(file.path(root, "out", c("hdr.adf", "w001001.adf", "w001001x.adf", "dblbnd.adf",
                                                          "sta.adf", "prj.adf")))))
    out <- rast(file.path(root, "out"))
    wind <- rast(file.path(root, "wind"))
    expect_equal(dim(out)[1:2], c(366, 556))
    expect_equal(as.vector(ext(out)), as.vector(ext(wind)))
    expect_equal(crs(out), crs(wind))
    got <- terra_cells(file.path(root, "out"))
    expect_equal(is.na(got), v == -9999)
    expect_equal(got[v != -9999], float_of(v[v != -9999]))
    # The statistics sta.adf holds are the cells' own, in sample form (R's sd).
    d <- describe("out")
    expect_equal(d$result, 1L)
    expect_equal(c(d$mn, d$mx), range(got, na.rm = TRUE))
    expect_equal(d$sd, sd(got, na.rm = TRUE), tolerance = 1e-9)
  })
})

test_that("describe answers the statistics the vendor stored with wind", {
  with_grids(function(root) {
    d <- describe("wind")
    expect_equal(d$result, 1L)
    expect_identical(d$sd, 40.2162223095167)
    expect_equal(c(d$mn, d$mx), c(0, 252))
  })
})

test_that("block writes land in wind in place: terra reads them, the projection stays", {
  with_grids(function(root) {
    prj <- readLines(file.path(root, "wind", "prj.adf"))
    before <- matrix(terra_cells(file.path(root, "wind")), nrow = 366, byrow = TRUE)
    expect_equal(setwindow("wind")$result, 1L)
    blk <- c(7L, 8L, -9999L, 10L, 11L, 12L)
    expect_equal(lorv_call("R_writeblock_int", "wind", 5L, 6L, 2L, 3L, -9999L, blk, 0L)$result, 1L)
    after <- matrix(terra_cells(file.path(root, "wind")), nrow = 366, byrow = TRUE)
    expected <- before
    expected[5:6, 6:8] <- matrix(ifelse(blk == -9999L, NA, blk), nrow = 2, byrow = TRUE)  # positions count from 1
    expect_equal(after, expected)
    expect_equal(readLines(file.path(root, "wind", "prj.adf")), prj)
    expect_equal(crs(rast(file.path(root, "wind"))), crs(rast(file.path(lorv_source_dir(), "tests", "data", "wind"))))
    # The same cells come back through the library.
    b <- lorv_call("R_readblock_int", "wind", 5L, 6L, 2L, 3L, 0L, -9999L, m = integer(6))
    expect_equal(b$m, blk)
  })
})

test_that("a plain GeoTIFF is read and copied into an ESRI grid, but never written", {
  with_grids(function(root) {
    r <- rast(nrows = 12, ncols = 15, xmin = 1000, xmax = 1150, ymin = 5000, ymax = 5120, crs = "EPSG:32634")
    values(r) <- c(NA, seq_len(179) / 4)
    writeRaster(r, file.path(root, "plain.tif"), datatype = "FLT4S")
    md5 <- file_md5(file.path(root, "plain.tif"))
    expect_equal(setwindow("plain.tif")$result, 1L)
    got <- lorv_call("R_readgrid_dbl", "plain.tif", -9999, m = double(180))
    expect_equal(got$result, 1L)
    expect_equal(got$m, c(-9999, seq_len(179) / 4))
    expect_lt(lorv_call("R_writegrid_dbl", "plain.tif", 12L, 15L, -9999, got$m)$result, 0L)
    expect_lt(lorv_call("R_writeblock_dbl", "plain.tif", 0L, 0L, 1L, 2L, -9999, c(1, 2), 0L)$result, 0L)
    expect_equal(file_md5(file.path(root, "plain.tif")), md5)
    expect_equal(lorv_call("R_gridcopy", "plain.tif", "copied")$result, 1L)
    copied <- rast(file.path(root, "copied"))
    expect_equal(values(copied, mat = FALSE), values(r, mat = FALSE))
    expect_equal(crs(copied, proj = TRUE), crs(r, proj = TRUE))
  })
})
