test_that("the bundled grids read as GDAL reads them", {
  for (g in c("wind", "ndvi")) {
    with_example(function(d) {
      m <- read_grid(g)
      expect_equal(dim(m), if (g == "wind") c(366L, 556L) else c(37L, 38L))
      expect_type(m, if (g == "wind") "integer" else "double")
      expect_gt(sum(is.na(m)), 0)
      expect_gt(sum(!is.na(m)), 0)
      skip_if_not(has_terra)
      expect_equal(unname(m[, ]) + 0, gdal_cells(file.path(d, g)), tolerance = 1e-7)
    })
  }
})

test_that("a grid written and read back keeps its cells", {
  with_example(function(d) {
    w <- read_grid("wind")
    changed <- w
    changed[1:10, 1:10] <- 7L
    changed[20, 30] <- NA
    write_grid(changed, "wind_copy")
    back <- read_grid("wind_copy")
    expect_identical(unname(back[, ]), unname(changed[, ]))
    expect_true(file.exists(file.path(d, "wind_copy", "hdr.adf")))
    skip_if_not(has_terra)
    expect_equal(gdal_cells(file.path(d, "wind_copy")), unname(changed[, ]) + 0)
  })
})
