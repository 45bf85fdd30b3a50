# lorv as a terra user works: grids in their own geometry, projections and
# cell types kept, names checked, results that print briefly and keep counts.

for (mode in io_modes) {
  test_that(sprintf("two grids read in a row come back whole, each in its own geometry (io mode %d)", mode), {
    with_session(mode, function(g) {
      w <- read_grid("wind")
      expect_equal(dim(w), c(366L, 556L))
      if (mode == 2L) {
        n <- read_grid("ndvi")
        expect_equal(dim(n), c(37L, 38L))
        expect_gt(sum(!is.na(n)), 500L)
        if (has_terra) expect_equal(unname(n[, ]), unname(gdal_matrix(file.path(g, "ndvi"))))
        expect_equal(attr(n, "extent")[["xmin"]], 616030)
        # After a grid of another geometry is written, wind still reads whole.
        write_grid(upscale(w, 4), "up4")
        expect_equal(dim(read_grid("up4")), c(92L, 139L))
        expect_identical(unname(read_grid("wind")[, ]), unname(w[, ]))
      } else {
        # The server keeps wind's window: ndvi is an error naming both windows,
        # never a matrix of NA.
        e <- expect_error(read_grid("ndvi"), class = "lorv_window_error")
        expect_match(conditionMessage(e), "366 x 556 cells.*grid ndvi \\(37 x 38 cells")
        expect_match(conditionMessage(e), "grid_server --replace-window", fixed = TRUE)
        # The same geometry again is no conflict and says nothing.
        expect_silent(w2 <- read_grid("wind"))
        expect_identical(unname(w2[, ]), unname(w[, ]))
        expect_silent(grid_window("wind"))
      }
    })
  })
}

test_that("a window given to read_grid is the window read through", {
  with_session(2L, function(g) {
    n <- read_grid("ndvi")
    w <- read_grid("wind", window = n)
    expect_equal(dim(w), c(37L, 38L))
    expect_equal(attr(w, "extent"), attr(n, "extent"))
    expect_error(read_grid("wind", window = "ndvi"), "window must be a window from grid_window",
                 class = "lorv_argument_error")
    skip_if_not(has_terra)
    r <- terra::rast(nrows = 10, ncols = 20, xmin = 616030, xmax = 616230, ymin = 4391730, ymax = 4391830)
    expect_equal(dim(read_grid("ndvi", window = r)), c(10L, 20L))
    expect_identical(unname(read_grid("ndvi", window = r)[, ]), unname(n[28:37, 1:20]))
  })
})

# Whether two rasters or projection texts name the same projection.
same_crs <- function(a, b) {
  proj <- function(x) terra::crs(if (is.character(x)) terra::rast(crs = x) else x, proj = TRUE)
  pa <- proj(a)
  nzchar(pa) && identical(pa, proj(b))
}

# The name a raster's projection gives itself.
crs_name_of <- function(r) sub('^[A-Z]+\\["([^"]*)".*$', "\\1", terra::crs(r))

# A projected integer raster (EPSG:32633), as terra users make them.
utm_raster <- function(values = 1:600) {
  r <- terra::rast(nrows = 20, ncols = 30, xmin = 500000, xmax = 500300, ymin = 4e6, ymax = 4e6 + 200,
                   crs = "EPSG:32633")
  terra::values(r) <- values
  r
}

test_that("a projected integer raster is written with its projection and type and read back so", {
  skip_if_not(has_terra)
  with_session(2L, function(g) {
    r <- utm_raster()
    write_grid(r, "utm_int")
    expect_true(file.exists(file.path(g, "utm_int", "prj.adf")))
    expect_match(paste(readLines(file.path(g, "utm_int", "prj.adf"), warn = FALSE), collapse = ""),
                 "^PROJCS\\[\"WGS_1984_UTM_Zone_33N\"")
    expect_equal(grid_info("utm_int")$type, "integer")
    back <- read_grid("utm_int", as = "SpatRaster")
    expect_true(same_crs(back, r))
    expect_true(same_crs(terra::rast(file.path(g, "utm_int")), r))
    expect_equal(as.vector(terra::ext(back)), as.vector(terra::ext(r)))
    expect_equal(terra::values(back, mat = FALSE), 1:600)
    m <- read_grid("utm_int")
    expect_type(m, "integer")
    expect_true(same_crs(attr(m, "crs"), r))
    # The matrix's projection goes with it to the next grid.
    write_grid(m * 2L, "utm_again")
    expect_true(same_crs(terra::rast(file.path(g, "utm_again")), r))
    expect_identical(unname(read_grid("utm_again")[, ]), unname(m[, ]) * 2L)
  })
})

test_that("an upscaled raster is written with its projection", {
  skip_if_not(has_terra)
  with_session(2L, function(g) {
    w <- read_grid("wind", as = "SpatRaster")
    up <- upscale(w, 4)
    write_grid(up, "up4")
    expect_true(file.exists(file.path(g, "up4", "prj.adf")))
    back <- read_grid("up4", as = "SpatRaster")
    expect_equal(dim(back)[1:2], c(92L, 139L))
    expect_equal(crs_name_of(w), "WINKEL_TRIPEL")
    expect_equal(crs_name_of(back), "WINKEL_TRIPEL")
    # A matrix upscaled keeps its projection too, and so does the grid written from it.
    m4 <- upscale(read_grid("wind"), 4)
    expect_identical(attr(m4, "crs"), attr(read_grid("wind"), "crs"))
    write_grid(m4, "up4m")
    expect_true(file.exists(file.path(g, "up4m", "prj.adf")))
  })
})

test_that("a grid's own prj.adf goes unchanged to a grid written from its matrix", {
  with_session(2L, function(g) {
    n <- read_grid("ndvi")
    grid_window(0, 0, 1, 2, 2)
    write_grid(n, "ndvi_copy")
    expect_identical(readBin(file.path(g, "ndvi_copy", "prj.adf"), "raw", 1e5),
                     readBin(file.path(g, "ndvi", "prj.adf"), "raw", 1e5))
    # A projection changed on the matrix is the one written.
    skip_if_not(has_terra)
    attr(n, "crs") <- terra::crs("EPSG:32634")
    write_grid(n, "ndvi_32634")
    expect_match(paste(readLines(file.path(g, "ndvi_32634", "prj.adf"), warn = FALSE), collapse = ""),
                 "UTM_Zone_34N")
  })
})

test_that("rasters become integer or float grids by their type; datatype overrides", {
  skip_if_not(has_terra)
  with_session(2L, function(g) {
    r <- utm_raster()
    cases <- list(
      list(r, NULL, "integer"),
      list(r > 300, NULL, "integer"),
      list(terra::as.factor(r %% 3), NULL, "integer"),
      list(terra::classify(r / 7, rbind(c(-Inf, 20, 1), c(20, Inf, 2))), NULL, "integer"),
      list(r / 1, NULL, "integer"),
      list(r / 7, NULL, "double"),
      list(r, "FLT4S", "double"),
      list(round(r / 7), "INT4S", "integer"))
    for (i in seq_along(cases)) {
      cs <- cases[[i]]
      name <- sprintf("typed%d", i)
      write_grid(cs[[1]], name, datatype = cs[[2]])
      expect_equal(grid_info(name)$type, cs[[3]], info = name)
      expect_equal(unname(as.vector(t(read_grid(name)[, ]))), as.vector(terra::values(cs[[1]], mat = FALSE)) + 0,
                   info = name, tolerance = 1e-6)
    }
    expect_error(write_grid(r / 7, "frac", datatype = "INT4S"), "whole numbers", class = "lorv_argument_error")
    expect_error(write_grid(r, "bad", datatype = "INT2U"), "datatype must be \"INT4S\"",
                 class = "lorv_argument_error")
    expect_false(any(c("frac", "bad") %in% grid_list()))
  })
})

for (mode in io_modes) {
  test_that(sprintf("read_grid(as = \"SpatRaster\") carries the projection (io mode %d)", mode), {
    skip_if_not(has_terra)
    with_session(mode, function(g) {
      r <- read_grid("wind", as = "SpatRaster")
      expect_true(nzchar(terra::crs(r)))
      expect_identical(terra::crs(r), terra::crs(terra::rast(file.path(g, "wind"))))
      b <- read_block("wind", 1, 1, 3, 3, as = "SpatRaster")
      expect_identical(terra::crs(b), terra::crs(r))
    })
  })
}

test_that("against a grid server whose folder is not visible, rasters have no projection", {
  skip_if_not(has_terra)
  g <- grid_dir()
  srv <- start_server(g)
  if (is.null(srv)) skip("grid_server not built or did not start")
  on.exit({ lorv_close(); srv$stop(); unlink(g, recursive = TRUE) })
  lorv_open(server = "127.0.0.1", port = srv$port)
  r <- read_grid("wind", as = "SpatRaster")
  expect_equal(terra::crs(r), "")
  expect_null(attr(read_grid("wind"), "crs"))
})

test_that("names a grid cannot have are refused, naming the rule", {
  with_session(2L, function(g) {
    m <- read_grid("ndvi")
    long <- strrep("a", 10001)
    bytes <- "ab\xff"
    Encoding(bytes) <- "bytes"
    cases <- list(
      list(quote(write_grid(m, "my grid")), "must not contain spaces"),
      list(quote(write_grid(m, "tab\tgrid")), "must not contain spaces"),
      list(quote(write_grid(m, "new.tif")), "terra::writeRaster"),
      list(quote(write_grid(m, "sub/new.TIFF")), "terra::writeRaster"),
      list(quote(write_grid(m, long)), "has 10001 bytes; a grid name has at most 9999"),
      list(quote(read_grid(long)), "has 10001 bytes"),
      list(quote(write_grid(m, bytes)), "marked as \"bytes\""),
      list(quote(grid_info(bytes)), "marked as \"bytes\""),
      list(quote(write_grid(m, "../outside")), "no \".\" or \"..\" parts"),
      list(quote(grid_copy("ndvi", "copy.asc")), "terra::writeRaster"),
      list(quote(grid_create("x.img")), "terra::writeRaster"))
    for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], class = "lorv_argument_error", info = deparse(cs[[1]])[1])
    expect_setequal(grid_list(), c("ndvi", "wind"))
    expect_false(dir.exists(file.path(g, "new.tif")))
    # A dot that is no raster extension is a name like any other.
    write_grid(m, "ndvi.v2")
    expect_true("ndvi.v2" %in% grid_list())
  })
})

test_that("positions at the integer limit are answered or refused as lorv errors", {
  with_session(2L, function(g) {
    grid_window("wind")
    big <- .Machine$integer.max
    b <- read_block("wind", big, 1, 1, 1)
    expect_equal(dim(b), c(1L, 1L))
    expect_true(is.na(b[1, 1]))
    expect_error(read_block("wind", big, 1, 2, 1), "beyond the positions", class = "lorv_argument_error")
    expect_error(read_block("wind", 1, big, 1, 2), "beyond the positions", class = "lorv_argument_error")
    expect_error(write_block(matrix(1L, 2, 2), "wind", big, 1), "beyond the positions",
                 class = "lorv_argument_error")
    expect_error(write_block(matrix(1L, 2, 2), "wind", 1, big), "beyond the positions",
                 class = "lorv_argument_error")
  })
})

test_that("a grid of more than 2^31 cells is refused by read_grid as a lorv_argument_error", {
  gdal_create <- Sys.which("gdal_create")
  if (!nzchar(gdal_create)) skip("gdal_create is not installed")
  with_session(2L, function(g) {
    # A sparse tiled GeoTIFF: 46341^2 cells are one more row of cells than
    # 2^31 - 1, in a few hundred kilobytes.
    tif <- file.path(g, "huge.tif")
    st <- system2(gdal_create, c("-q", "-outsize", "46341", "46341", "-ot", "Byte", "-co", "SPARSE_OK=TRUE",
                                 "-co", "TILED=YES", "-a_ullr", "0", "463410", "463410", "0", shQuote(tif)))
    if (st != 0 || !file.exists(tif)) skip("gdal_create failed")
    expect_error(read_grid("huge.tif"), "46341 x 46341 cells, more than the 2147483647.*read_block",
                 class = "lorv_argument_error")
  })
})

for (mode in io_modes) test_that(sprintf("grid_list shows every raster read_grid reads, GeoTIFFs included, with its type (io mode %d)", mode), {
  skip_if_not(has_terra)
  with_session(mode, function(g) {
    r <- utm_raster()
    terra::writeRaster(r, file.path(g, "dem.tif"))
    writeLines("not a raster", file.path(g, "notes.txt"))
    l <- grid_list()
    expect_s3_class(l, "lorv_grid_list")
    expect_setequal(as.vector(l), c("ndvi", "wind", "dem.tif"))
    expect_equal(attr(l, "type")[match(c("wind", "dem.tif"), l)], c("ESRI grid", "GeoTIFF"))
    expect_equal(attr(l, "cells")[match(c("wind", "ndvi", "dem.tif"), l)],
                 c("integer", "float", terra::datatype(terra::rast(file.path(g, "dem.tif")))))
    expect_equal(sort(as.vector(read_grid("dem.tif"))), 1:600)
    out <- capture.output(print(l))
    expect_equal(out[1], "3 grids")
    dt <- terra::datatype(terra::rast(file.path(g, "dem.tif")))
    expect_true(any(grepl(sprintf("^dem\\.tif +GeoTIFF \\(%s cells\\)$", dt), out)))
    expect_true(any(grepl("^wind +ESRI grid \\(integer cells\\)$", out)))
  })
})

test_that("grid matrices, grid_info and lorv_session print in a few lines", {
  with_session(2L, function(g) {
    m <- read_grid("wind")
    out <- capture.output(print(m))
    expect_lte(length(out), 8L)
    expect_true("dimensions  : 366, 556  (nrow, ncol)" %in% out)
    expect_match(out[1], "lorv_grid \\(integer matrix\\)")
    expect_true(any(grepl("^coord\\. ref\\. : WINKEL_TRIPEL", out)))
    expect_true(any(grepl(sprintf("^values      : %d, %d  \\(min, max\\); %d missing", min(m, na.rm = TRUE),
                                  max(m, na.rm = TRUE), sum(is.na(m))), out)))
    expect_identical(format(m), out)
    p <- label_patches(m %/% 50L)
    expect_true(sprintf("count       : %d  (attr(x, \"count\"))", attr(p, "count")) %in% format(p))
    expect_equal(summary(m), summary(as.vector(unclass(m))))
    # Still a matrix for everything else.
    expect_true(is.matrix(m))
    expect_equal(dim(m + 1L), dim(m))
    if (has_terra) expect_equal(dim(terra::rast(m))[1:2], c(366L, 556L))
    info <- grid_info("ndvi")
    out <- capture.output(print(info))
    expect_lte(length(out), 6L)
    expect_match(out[1], "^grid        : ndvi \\(double cells\\)$")
    expect_equal(info$nrow, 37L)
    expect_equal(summary(info)[["nrow"]], 37)
    s <- lorv_session()
    expect_s3_class(s, "lorv_session")
    out <- capture.output(print(s))
    expect_match(out[1], sprintf("^lorv session: io mode 2 on %s$", g))
    expect_match(out[2], "^window      : 366 x 556 cells")
    expect_equal(summary(s)$io_mode, 2L)
  })
})

test_that("results on rasters keep their counts as attributes", {
  skip_if_not(has_terra)
  r <- terra::rast(matrix(c(1, 1, NA, 2, NA, 2, 3, NA, 3), 3, byrow = TRUE))
  p <- label_patches(r, directions = 4)
  expect_s4_class(p, "SpatRaster")
  expect_equal(attr(p, "count"), attr(label_patches(terra::as.matrix(r, wide = TRUE), directions = 4), "count"))
  expect_equal(attr(p, "count"), max(terra::values(p), na.rm = TRUE))
  cost <- terra::rast(matrix(1, 5, 5), extent = terra::ext(0, 5, 0, 5))
  s <- cost_spread(cost, c(2.5, 2.5), 2.5)
  expect_s4_class(s, "SpatRaster")
  expect_equal(attr(s, "reached"), sum(!is.na(terra::values(s)) & terra::values(s) > 0))
  expect_equal(attr(s, "reached"), attr(cost_spread(matrix(1, 5, 5), c(3, 3), 2.5), "reached"))
})

test_that("start may be a SpatVector or sf point", {
  skip_if_not(has_terra)
  cost <- terra::rast(matrix(1, 5, 5), extent = terra::ext(0, 5, 0, 5))
  ref <- terra::values(cost_spread(cost, c(1.5, 3.5), 3))
  pt <- terra::vect(matrix(c(1.5, 3.5), 1), type = "points")
  expect_equal(terra::values(cost_spread(cost, pt, 3)), ref)
  # On a grid matrix the point is placed through the matrix's extent.
  m <- terra::as.matrix(cost, wide = TRUE)
  m <- structure(m, extent = c(xmin = 0, xmax = 5, ymin = 0, ymax = 5), cellsize = 1)
  expect_equal(as.vector(t(unclass(cost_spread(m, pt, 3)))), as.vector(ref))
  two <- terra::vect(matrix(c(1.5, 3.5, 2.5, 2.5), 2, byrow = TRUE), type = "points")
  expect_error(cost_spread(cost, two, 3), "start must be one point", class = "lorv_argument_error")
  outside <- terra::vect(matrix(c(9, 9), 1), type = "points")
  expect_error(cost_spread(cost, outside, 3), "outside", class = "lorv_argument_error")
  expect_error(cost_spread(matrix(1, 5, 5), pt, 3), "carries no extent", class = "lorv_argument_error")
  skip_if_not(requireNamespace("sf", quietly = TRUE))
  spt <- sf::st_sf(a = 1, geometry = sf::st_sfc(sf::st_point(c(1.5, 3.5))))
  expect_equal(terra::values(cost_spread(cost, spt, 3)), ref)
  expect_equal(terra::values(cost_spread(cost, sf::st_geometry(spt), 3)), ref)
  line <- sf::st_sfc(sf::st_linestring(matrix(c(0, 0, 1, 1), 2, byrow = TRUE)))
  expect_error(cost_spread(cost, line, 3), "start must be one POINT", class = "lorv_argument_error")
  # wet_spread takes the same points.
  dir <- terra::rast(matrix(1L, 5, 5), extent = terra::ext(0, 5, 0, 5))
  expect_equal(terra::values(wet_spread(dir, 1, pt, 3)), terra::values(wet_spread(dir, 1, c(1.5, 3.5), 3)))
})

test_that("wet_spread warns once when its walk runs into a cycle, and says what the start cell holds", {
  # Cells 1 and 2 flow into each other; the walk goes round until the amount
  # is used up, and the start cell keeps what was left on the last lap.
  d <- matrix(c(1L, 16L, 0L), 1)
  w <- expect_warning(out <- wet_spread(d, 1, c(1, 1), 5), "runs into a cycle of flow directions at row 1, column 1")
  expect_equal(as.vector(out), c(1, 2, 0))
  n <- 0L
  withCallingHandlers(wet_spread(d, 1, c(1, 1), 50), warning = function(w) { n <<- n + 1L; invokeRestart("muffleWarning") })
  expect_equal(n, 1L)
  # Without a cycle nothing is said and the start keeps the whole amount.
  expect_silent(out <- wet_spread(matrix(c(1L, 1L, 0L), 1), matrix(c(0, 1, 1), 1), c(1, 1), 2.5))
  expect_equal(as.vector(out), c(2.5, 1.5, 0))
  # A cycle that costs nothing is cut by the library: an error, not a hang.
  expect_error(suppressWarnings(wet_spread(d, 0, c(1, 1), 5)), class = "lorv_error")
})

test_that("projections are written in process only; the entry point says why it wrote nothing", {
  with_session(1L, function(g) {
    # A grid server writes its grids itself: nothing to write here, and
    # write_grid of a projected raster does not fail for it.
    r <- lib_call("lorv_write_projection", "wind", "EPSG:32633")
    expect_equal(r$result, -903L)
    expect_equal(lib_call("lorv_set_window_projection", "EPSG:32633")$result, -903L)
    skip_if_not(has_terra)
    w <- read_grid("wind", as = "SpatRaster")
    # Through the window of wind, the server gives the grid wind's projection.
    expect_silent(write_grid(w * 2L, "wind2"))
    expect_identical(unname(read_grid("wind2")[, ]), unname(read_grid("wind")[, ]) * 2L)
    expect_identical(terra::crs(read_grid("wind2", as = "SpatRaster")), terra::crs(w))
    # Another projection is lost there, and said to be.
    w3 <- w * 3L
    terra::crs(w3) <- "EPSG:32633"
    expect_warning(write_grid(w3, "wind3"), "wrote grid wind3 without the projection of x")
    expect_identical(unname(read_grid("wind3")[, ]), unname(read_grid("wind")[, ]) * 3L)
  })
  with_session(2L, function(g) {
    grid_window("ndvi")
    expect_equal(lib_call("lorv_set_window_projection", "no such projection")$result, -1L)
    expect_equal(lib_call("lorv_set_window_projection", "EPSG:32633")$result, 1L)
    expect_equal(lib_call("lorv_set_window_projection", "")$result, 1L)
    cases <- list(list("ndvi", "", -902L), list("", "EPSG:32633", -901L),
                  list("ndvi", "no such projection", -1L), list("absent", "EPSG:32633", -2L))
    for (cs in cases) expect_equal(lib_call("lorv_write_projection", cs[[1]], cs[[2]])$result, cs[[3]],
                                   info = paste(cs[[1]], cs[[2]]))
    before <- readBin(file.path(g, "ndvi", "prj.adf"), "raw", 1e5)
    expect_equal(lib_call("lorv_write_projection", "ndvi", "EPSG:32634")$result, 1L)
    expect_false(identical(readBin(file.path(g, "ndvi", "prj.adf"), "raw", 1e5), before))
    if (has_terra) expect_equal(terra::crs(terra::rast(file.path(g, "ndvi")), proj = TRUE),
                                terra::crs("EPSG:32634", proj = TRUE))
    m <- matrix(1, 37, 38)
    attr(m, "crs") <- "no such projection"
    attr(m, "extent") <- c(xmin = 616030, xmax = 616410, ymin = 4391730, ymax = 4392100)
    attr(m, "cellsize") <- 10
    e <- expect_error(write_grid(m, "badcrs"), "projection of grid badcrs was not written.*not one GDAL reads",
                      class = "lorv_error")
    expect_equal(e$code, -1L)
    # Refused before any cell was written: there is no such grid.
    expect_false(dir.exists(file.path(g, "badcrs")))
    expect_false("badcrs" %in% grid_list())
    # Overwritten, a grid takes the new projection too; a bad one leaves it.
    skip_if_not(has_terra)
    attr(m, "crs") <- terra::crs("EPSG:32633")
    write_grid(m, "ndvi", overwrite = TRUE)
    expect_equal(terra::crs(terra::rast(file.path(g, "ndvi")), proj = TRUE), terra::crs("EPSG:32633", proj = TRUE))
    before <- readBin(file.path(g, "ndvi", "prj.adf"), "raw", 1e5)
    attr(m, "crs") <- "no such projection"
    expect_error(write_grid(m + 1, "ndvi", overwrite = TRUE), "not written", class = "lorv_error")
    expect_identical(readBin(file.path(g, "ndvi", "prj.adf"), "raw", 1e5), before)
    expect_equal(unname(read_grid("ndvi")[, ]), matrix(1, 37, 38))
  })
})

test_that("a grid server started with --replace-window reads every grid in its own geometry", {
  exe <- file.path(build_dir(), "grid_server")
  if (!file.exists(exe)) skip("grid_server not built")
  g <- grid_dir()
  out <- tempfile("gsrv_out_")
  pid_file <- tempfile("gsrv_pid_")
  system(sprintf("timeout 120 %s --root %s --port 0 --listen 127.0.0.1 --replace-window > %s 2>&1 & echo $! > %s",
                 shQuote(exe), shQuote(g), shQuote(out), shQuote(pid_file)))
  pid <- as.integer(readLines(pid_file, warn = FALSE)[1])
  on.exit({ lorv_close(); if (alive(pid)) tools::pskill(pid); unlink(g, recursive = TRUE) })
  port <- NA
  deadline <- Sys.time() + 10
  while (Sys.time() < deadline && alive(pid) && is.na(port)) {
    first <- if (file.exists(out)) readLines(out, n = 1, warn = FALSE) else character(0)
    if (length(first) && grepl("listening on 127\\.0\\.0\\.1:[0-9]+", first))
      port <- as.integer(sub(".*listening on 127\\.0\\.0\\.1:([0-9]+).*", "\\1", first))
    else Sys.sleep(0.05)
  }
  if (is.na(port)) skip("this grid_server has no --replace-window option")
  lorv_open(g, server = "127.0.0.1", port = port)
  expect_equal(dim(read_grid("wind")), c(366L, 556L))
  n <- read_grid("ndvi")
  expect_equal(dim(n), c(37L, 38L))
  expect_gt(sum(!is.na(n)), 500L)
  expect_equal(dim(read_grid("wind")), c(366L, 556L))
})

test_that("a grid with an empty prj.adf reads without a projection", {
  with_session(2L, function(g) {
    file.create(file.path(g, "ndvi", "prj.adf"))
    m <- read_grid("ndvi")
    expect_equal(dim(m), c(37L, 38L))
    expect_null(attr(m, "prj"))
    expect_match(format(m)[grep("^coord", format(m))], "none")
  })
})
