# Bad input is refused in R before any call; library failures are lorv_errors.

test_that("lorv_codes lists every code of every operation once, with names and meanings", {
  codes <- lorv_codes()
  expect_named(codes, c("operation", "code", "name", "meaning"))
  expect_false(anyDuplicated(codes[c("operation", "code")]) > 0)
  expect_true(all(codes$code < 0))
  expect_true(all(nzchar(codes$name) & nzchar(codes$meaning)))
  ops <- c("gridinit", "routing", "readgrid", "writegrid", "gridkill", "gridserver_retire", "gridlist",
           "griddescribe", "gridcreate", "gridcopy", "clear_grid_cache", "readblock", "writeblock", "setwindow",
           "makewindow", "getwindow", "fileinfo", "computername", "shortpath", "clip", "mvrep", "sparseget",
           "sparseput", "patch_scan", "spread", "wetspread", "eudist", "floyd_warshall", "interpolate",
           "zdensity", "connect_rescale_matrix", "connect_rescale_scalar", "service")
  expect_setequal(unique(codes$operation), ops)
  expect_equal(lorv_codes("service")$code, -(10001:10019))
  expect_equal(lorv_codes("service")$name[13], "ErrGridNoAccessWindow")
  expect_equal(sort(lorv_codes("spread")$code), c(-507L, -506L, -503L, -502L, -501L, -500L))
  expect_equal(nrow(lorv_codes("interpolate")), 11L)
  expect_equal(lorv_codes("gridinit")$code, c(-(620:629), -632L))  # -632: a port above 65535
  expect_error(lorv_codes("nope"), "operation must be one of")
})

test_that("a failing call raises a lorv_error naming the operation, the code and its meaning", {
  with_session(2L, function(g) {
    e <- expect_error(read_grid("no_such_grid"), class = "lorv_error")
    expect_equal(e$code, -10007L)
    expect_equal(e$name, "ErrGridCannotFind")
    expect_match(conditionMessage(e), "^griddescribe failed with code -10007 \\(ErrGridCannotFind\\): ")
    grid_window("ndvi")
    # A block write to a grid that does not exist.
    e <- expect_error(write_block(matrix(1, 2, 2), "absent", 1, 1), class = "lorv_error")
    expect_equal(e$operation, "writeblock")
    expect_equal(e$code, -10007L)
    # Routing codes are explained for any operation.
    m <- lorv:::code_meaning("readgrid", -630L)
    expect_equal(m$name, "no_session")
  })
})

test_that("bad arguments are refused before any call, with messages naming them", {
  m <- matrix(1, 3, 3)
  cases <- list(
    list(quote(cost_spread(m, c(1, 1), NA)), "budget must not be NA"),
    list(quote(cost_spread(m, c(1, 1), 0)), "budget must be greater than 0"),
    list(quote(cost_spread(m, c(1, 1), "5")), "budget must be one number"),
    list(quote(cost_spread(m, c(1, 1), c(1, 2))), "budget must be one number"),
    list(quote(cost_spread(m, c(4, 1), 5)), "start row must lie within 1..3"),
    list(quote(cost_spread(m, c(1.5, 1), 5)), "start row must be a whole number"),
    list(quote(cost_spread(m, 1, 5)), "start must be c\\(row, col\\)"),
    list(quote(cost_spread(m, c(1, 1), 5, diagonal = NA)), "diagonal must be TRUE or FALSE"),
    list(quote(cost_spread(matrix("a", 2, 2), c(1, 1), 5)), "cost must be a numeric matrix"),
    list(quote(cost_spread(1:9, c(1, 1), 5)), "cost must be a numeric matrix"),
    list(quote(cost_spread(matrix(1, 0, 0), c(1, 1), 5)), "start row must lie within 1..0"),
    list(quote(label_patches(matrix(c(1.5, 2), 1))), "whole numbers"),
    list(quote(label_patches(m, 6)), "directions must be 4 or 8"),
    list(quote(label_patches(m, NA)), "directions must not be NA"),
    list(quote(upscale(m, 4.5)), "factor must be a whole number, not 4.5"),
    list(quote(upscale(m, 0)), "factor must lie within 1"),
    list(quote(upscale(m, 2, max_missing = 2)), "max_missing must lie within 0..1"),
    list(quote(kernel_smooth(m, 4)), "odd window size"),
    list(quote(kernel_smooth(m, matrix(1, 2, 3))), "odd number of rows and columns"),
    list(quote(kernel_smooth(m, matrix(NA_real_, 3, 3))), "finite"),
    list(quote(wet_spread(m, 1, c(1, 1), -1)), "amount must be greater than 0"),
    list(quote(wet_spread(m, matrix(1, 2, 2), c(1, 1), 1)), "cost is 2 x 2 but direction is 3 x 3"),
    list(quote(zdensity(1:3, sd = 0)), "sd must be greater than 0"),
    list(quote(zdensity(1:3, mean = NA)), "mean must not be NA"),
    list(quote(zdensity("a")), "x must be numeric"),
    list(quote(read_block("wind", 1, 1, 0, 2)), "nrow must lie within"),
    list(quote(read_block("wind", 1, 1, 2, 2, buffer = -1)), "buffer must lie within"),
    list(quote(read_grid(c("a", "b"))), "name must be one character string"))
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], class = "lorv_argument_error", info = deparse(cs[[1]]))
})

test_that("safe conversions are made: logical to integer, integer to double, NaN to NA", {
  lg <- matrix(c(TRUE, TRUE, FALSE, TRUE), 2)
  p <- label_patches(lg, 4)
  expect_type(p, "integer")
  expect_equal(attr(p, "count"), 2L)
  whole <- matrix(c(1, 1, 2, 2), 2)  # doubles without fractions
  expect_equal(attr(label_patches(whole, 4), "count"), 2L)
  ic <- matrix(1L, 3, 3)
  expect_equal(cost_spread(ic, c(1L, 1L), 5L)[1, 1], 5)
  x <- matrix(c(1, NaN, 3, 4), 2)
  expect_equal(kernel_smooth(x, 3)[1, 1], mean(c(1, 3, 4)))
  sp <- cost_spread(matrix(c(0, NaN, 0), 1), c(1, 1), 5)  # NaN: a barrier, NA in the result
  expect_equal(sp[1, c(1, 3)], c(5, 0))
  expect_true(is.na(sp[1, 2]) && !is.nan(sp[1, 2]))
  expect_true(is.na(upscale(matrix(NaN, 2, 2), 2)[1, 1]))
  expect_false(is.nan(upscale(matrix(NaN, 2, 2), 2)[1, 1]))
})

test_that("zero-size matrices give empty results without calling the library", {
  z <- matrix(integer(0), 0, 4)
  p <- label_patches(z)
  expect_equal(dim(p), c(0L, 4L))
  expect_equal(attr(p, "count"), 0L)
  expect_equal(dim(kernel_smooth(matrix(numeric(0), 0, 3), 3)), c(0L, 3L))
  expect_equal(dim(upscale(matrix(numeric(0), 0, 3), 2)), c(0L, 2L))
  expect_equal(dim(fill_missing(matrix(numeric(0), 2, 0), 1)), c(2L, 0L))
  expect_length(zdensity(numeric(0)), 0L)
  expect_equal(dim(eudist(array(numeric(0), c(0, 3, 2)), c(1, 2))), c(0L, 3L))
  expect_equal(dim(all_pairs(matrix(numeric(0), 0, 0))), c(0L, 0L))
  expect_error(clip_box(matrix(0, 0, 3)), "no cells", class = "lorv_argument_error")
})

test_that("rasters go in and come out as rasters, start given as coordinates", {
  skip_if_not(has_terra)
  ras <- terra::rast(nrows = 10, ncols = 12, xmin = 0, xmax = 120, ymin = 0, ymax = 100, vals = 1)
  s <- cost_spread(ras, c(15, 85), 5)  # x 15, y 85: row 2, column 2
  expect_s4_class(s, "SpatRaster")
  expect_equal(terra::as.matrix(s, wide = TRUE)[2, 2], 5)
  expect_equal(as.vector(terra::ext(s)), as.vector(terra::ext(ras)))
  expect_error(cost_spread(ras, c(500, 85), 5), "outside the raster", class = "lorv_argument_error")
  two <- c(ras, ras)
  expect_error(label_patches(two), "one-layer SpatRaster", class = "lorv_argument_error")
  expect_s4_class(fill_missing(ras, 0), "SpatRaster")
  expect_s4_class(zdensity(ras), "SpatRaster")
  expect_s4_class(connect_rescale(ras), "SpatRaster")
  expect_s4_class(wet_spread(terra::rast(ras, vals = 1L), 0.5, c(15, 85), 3), "SpatRaster")
  with_session(2L, function(g) {
    write_grid(ras * 2, "from_raster")
    back <- read_grid("from_raster", as = "SpatRaster")
    expect_equal(as.vector(terra::ext(back)), as.vector(terra::ext(ras)))
    expect_equal(terra::values(back, mat = FALSE), rep(2, 120))
  })
})
