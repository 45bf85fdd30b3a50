# Checks shared by the io mode 2 and io mode 1 tests of the grid operations.
# Buffers are always sized from the window the service reports: a grid server
# keeps the window it has (io mode 1), so the window asked for is not always the
# window in force.

float_of <- function(x) readBin(writeBin(as.double(x), raw(), size = 4), "double", size = 4, n = length(x))

# GDAL's view of a grid, with its missing cells as NA.
reference <- function(g, name) {
  ref <- gdal_cells(file.path(g, name))
  skip_if(is.null(ref), "gdal_translate not available")
  v <- ref$cells
  if (!is.na(ref$nodata)) v[v == ref$nodata] <- NA
  v
}

# Sets the window from `name` and returns it; stops the test (instead of letting
# a read overrun R's buffer) when the service gave no window.
window_from <- function(name, accepted = c(1L, -10014L)) {
  s <- setwindow(name)
  expect_true(s$result %in% accepted, info = sprintf("setwindow(%s) answered %d", name, s$result))
  if (!(s$result %in% c(1L, -10014L)) || s$y <= 0 || s$x <= 0) stop("no window to size the buffers from")
  s
}

# Whole-grid reads and the description of wind through its own window.
check_wind_reads <- function(g) {
  s <- window_from("wind")
  expect_equal(c(s$y, s$x), c(366L, 556L))
  expect_equal(s$cs, 7569.261227256190978, tolerance = 1e-9)
  expect_equal(s$xll, -850919.373687241924927, tolerance = 1e-9)
  expect_equal(s$yll, 2437769.361, tolerance = 1e-6)
  n <- s$y * s$x

  ref <- reference(g, "wind")
  r <- lorv_call("R_readgrid_int", "wind", -9999L, m = integer(n))
  expect_equal(r$result, 1L)
  expect_equal(r$m, ifelse(is.na(ref), -9999L, as.integer(ref)))
  # Doubles, with NaN for missing: an integer grid gives -2147483648 there.
  d <- lorv_call("R_readgrid_dbl", "wind", NaN, m = double(n), NAOK = TRUE)
  expect_equal(d$result, 1L)
  expect_equal(d$m, ifelse(is.na(ref), -2147483648, ref))

  desc <- describe("wind")
  expect_equal(desc$result, 1L)
  expect_equal(c(desc$y, desc$x, desc$ct), c(366L, 556L, 1L))
  expect_equal(c(desc$mn, desc$mx), range(ref, na.rm = TRUE))
  expect_equal(desc$mean, mean(ref, na.rm = TRUE), tolerance = 1e-6)
  invisible(s)
}

# Whole-grid and block reads of ndvi (floats, over half missing) through its own
# window, which the caller's session must be able to set (answer 1).
check_ndvi_reads <- function(g) {
  s <- window_from("ndvi", accepted = 1L)
  expect_equal(c(s$y, s$x), c(37L, 38L))
  n <- s$y * s$x
  ref <- reference(g, "ndvi")
  d <- lorv_call("R_readgrid_dbl", "ndvi", NaN, m = double(n), NAOK = TRUE)
  expect_equal(d$result, 1L)
  expect_equal(is.nan(d$m), is.na(ref))
  expect_equal(d$m[!is.na(ref)], float_of(ref[!is.na(ref)]), tolerance = 1e-6)
  # Integers from floats: truncated toward zero; missing cells get the caller's value.
  i <- lorv_call("R_readgrid_int", "ndvi", -1L, m = integer(n))
  expect_equal(i$m, ifelse(is.na(ref), -1L, as.integer(trunc(float_of(ref)))))

  # Blocks with and without a buffer, against the whole grid read above.
  full <- matrix(d$m, nrow = s$y, byrow = TRUE)  # full[r, c]: grid row r, column c
  b <- lorv_call("R_readblock_dbl", "ndvi", 10L, 20L, 3L, 4L, 0L, NaN, m = double(12), NAOK = TRUE)
  expect_equal(b$result, 1L)
  expect_equal(b$m, as.vector(t(full[10:12, 20:23])))
  b <- lorv_call("R_readblock_dbl", "ndvi", 1L, 5L, 2L, 3L, 2L, -5, m = double(6 * 7))
  expect_equal(b$result, 1L)
  bm <- matrix(b$m, nrow = 6, byrow = TRUE)
  expect_equal(bm[1:2, ], matrix(-5, 2, 7))  # the two rows above the grid
  inner <- full[1:4, 3:9]
  inner[is.nan(inner)] <- -5
  expect_equal(bm[3:6, ], inner)
  # Integer block from the float grid: truncated.
  bi <- lorv_call("R_readblock_int", "ndvi", 10L, 20L, 3L, 4L, 0L, -1L, m = integer(12))
  expect_equal(bi$m, as.integer(ifelse(is.nan(t(full[10:12, 20:23])), -1L, trunc(t(full[10:12, 20:23])))))
  invisible(s)
}
