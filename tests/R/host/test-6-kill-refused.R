# gridkill of a grid the library will not delete (a single GeoTIFF is read, never
# written or deleted) answers the write error, and the file stays; an ESRI grid
# beside it is deleted as before.

test_that("gridkill of a single GeoTIFF answers -10011 and leaves the file (io mode 2)", {
  in_temp_wd({
    g <- host_grid_dir()
    tif <- file.path(g, "plain.tif")
    status <- system2("gdal_translate", c("-q", "-of", "GTiff", shQuote(file.path(g, "wind")), shQuote(tif)),
                      stdout = FALSE, stderr = FALSE)
    skip_if(status != 0 || !file.exists(tif), "gdal_translate is not installed")
    bytes <- readBin(tif, "raw", file.size(tif))
    expect_equal(gridinit(2L, g, 0L, 0L), 1L)
    setwindow("wind")
    expect_equal(describe("plain.tif")$result, 1L)
    expect_equal(lorv_call("R_gridkill", "plain.tif")$result, -10011L)
    expect_true(file.exists(tif))
    expect_identical(readBin(tif, "raw", file.size(tif)), bytes)
    expect_equal(describe("plain.tif")$result, 1L)
    expect_equal(lorv_call("R_gridcopy", "wind", "w2")$result, 1L)
    expect_equal(lorv_call("R_gridkill", "w2")$result, 1L)
    expect_false(dir.exists(file.path(g, "w2")))
  })
})
