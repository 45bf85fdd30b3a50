# Tiled work on grids by name: every cell (and every patch label) equals what
# the whole-grid call gives on the grid read whole, for tile sizes that do
# not divide the grid, halos at every edge, missing cells across tile
# borders and patches that wind through many tiles.

# Cells equal, NA where NA.
expect_same_cells <- function(a, b, info = NULL) {
  a <- c(a)
  b <- c(b)
  expect_identical(is.na(a), is.na(b), info = info)
  expect_identical(a[!is.na(a)], b[!is.na(b)], info = info)
}

# What a float grid keeps of doubles (NA stays NA).
to_float <- function(x) {
  y <- as_float(x)
  y[is.na(x)] <- NA
  y
}

# A square spiral of 1s (4-connected, one path) on 2s, n x n.
spiral <- function(n) {
  m <- matrix(2L, n, n)
  r <- 1L; c <- 1L; dr <- 0L; dc <- 1L
  m[r, c] <- 1L
  repeat {
    moved <- FALSE
    for (turns in 1:2) {
      r2 <- r + 2L * dr; c2 <- c + 2L * dc
      if (r2 >= 1L && r2 <= n && c2 >= 1L && c2 <= n && m[r2, c2] != 1L &&
          (r2 + dr < 1L || r2 + dr > n || c2 + dc < 1L || c2 + dc > n || m[r2 + dr, c2 + dc] != 1L)) {
        m[r + dr, c + dc] <- 1L
        m[r2, c2] <- 1L
        r <- r2; c <- c2
        moved <- TRUE
        break
      }
      t <- dr; dr <- dc; dc <- -t  # turn right
    }
    if (!moved) break
  }
  m
}

# A folder with the fixture grids: a float grid with holes, a 3-class grid
# with holes, a spiral, and two more float layers; 53 x 61 cells.
tile_fixture <- function() {
  d <- tempfile("lorv_tiles_")
  dir.create(d)
  set.seed(7)
  nr <- 53L; nc <- 61L
  v <- matrix(round(runif(nr * nc, -50, 50), 3), nr, nc)
  v[sample(length(v), 400)] <- NA
  v[20:24, 1:61] <- NA             # a band of holes across tile borders
  cls <- matrix(sample(0:2, nr * nc, TRUE), nr, nc)
  cls[sample(length(cls), 200)] <- NA
  cls[5:9, 10:40] <- -1L           # cells the scan does not label
  sp <- matrix(0L, nr, nc)
  sp[1:51, 1:51] <- spiral(51)
  list(root = d, nr = nr, nc = nc, v = v, cls = cls, sp = sp,
       b2 = matrix(runif(nr * nc), nr, nc), b3 = matrix(runif(nr * nc, 0, 3), nr, nc))
}

write_fixture <- function(f) {
  grid_window(500000, 4000000, 30, f$nr, f$nc)
  write_grid(f$v, "v")
  write_grid(f$cls, "cls")
  write_grid(f$sp, "sp")
  write_grid(f$b2, "b2")
  write_grid(f$b3, "b3")
}

# A session on a fresh fixture folder under plan(sequential), all undone when
# the calling test ends.
open_fixture <- function(env = parent.frame()) {
  old <- future::plan(future::sequential)
  f <- tile_fixture()
  withr::defer({
    lorv_close()
    unlink(f$root, recursive = TRUE)
    future::plan(old)
  }, envir = env)
  lorv_open(f$root)
  write_fixture(f)
  f
}

# The grid `name` read whole through its own window.
read_whole <- function(name) {
  grid_window(name)
  read_grid(name)
}

test_that("the spiral fixture is one winding patch", {
  s <- spiral(51)
  l <- label_patches(s, 4)
  expect_identical(length(unique(c(l[s == 1L]))), 1L)
  expect_gt(sum(s == 1L), 51 * 51 / 2 - 60)
})

tile_sizes <- list(c(7, 9), c(5, 1000), c(11, 4), c(1000, 13), 0.01)

test_that("tiled calls equal the whole-grid calls, cell for cell, under plan(sequential)", {
  f <- open_fixture()
  v <- read_whole("v")
  cls <- read_whole("cls")
  sp <- read_whole("sp")
  b2 <- read_whole("b2")
  b3 <- read_whole("b3")
  k35 <- matrix(c(1, 2, 3, 2, 1, 0.5, 1, 4, 1, 0.5, 1, 2, 3, 2, 1), 3, 5)
  cases <- list(
    list("smooth 5", function(t) kernel_smooth("v", 5, out = "o", tile = t, overwrite = TRUE),
         to_float(kernel_smooth(v, 5))),
    list("smooth 3 x 5 weights", function(t) kernel_smooth("v", k35, out = "o", tile = t, overwrite = TRUE),
         to_float(kernel_smooth(v, k35))),
    list("fill_missing", function(t) fill_missing("v", -7.5, out = "o", tile = t, overwrite = TRUE),
         to_float(fill_missing(v, -7.5))),
    list("fill_missing int", function(t) fill_missing("cls", 9, out = "o", tile = t, overwrite = TRUE),
         fill_missing(cls, 9)),
    list("zdensity", function(t) zdensity("v", 3, 20, out = "o", tile = t, overwrite = TRUE),
         to_float(zdensity(v, 3, 20))),
    list("eudist", function(t) eudist(c("v", "b2", "b3"), c(1, 0.5, 2), out = "o", tile = t, overwrite = TRUE),
         to_float(eudist(list(v, b2, b3), c(1, 0.5, 2)))),
    list("eudist kept missing", function(t) eudist(list("v", "b3"), c(0, 0), FALSE, out = "o", tile = t,
                                                   overwrite = TRUE),
         to_float(eudist(list(v, b3), c(0, 0), FALSE))),
    list("grid_apply halo 2", function(t) grid_apply("v", function(m, k) kernel_smooth(m, k) * 2, k = 5, out = "o",
                                                     halo = 2, tile = t, overwrite = TRUE),
         to_float(kernel_smooth(v, 5) * 2)),
    list("connect_rescale", function(t) connect_rescale("b3", 0.7, NULL, 2, 1, out = "o", tile = t, overwrite = TRUE),
         to_float(connect_rescale(b3, 0.7, NULL, 2, 1))),
    list("connect_rescale weights, mask", function(t) connect_rescale("v", "b2", "cls", 30, 0.5, out = "o", tile = t,
                                                                        overwrite = TRUE),
         to_float(connect_rescale(v, b2, cls, 30, 0.5))),
    list("labels 8", function(t) label_patches("cls", out = "o", tile = t, overwrite = TRUE), label_patches(cls)),
    list("labels 4", function(t) label_patches("cls", 4, out = "o", tile = t, overwrite = TRUE),
         label_patches(cls, 4)),
    list("spiral 4", function(t) label_patches("sp", 4, out = "o", tile = t, overwrite = TRUE), label_patches(sp, 4)),
    list("spiral 8", function(t) label_patches("sp", 8, out = "o", tile = t, overwrite = TRUE), label_patches(sp, 8))
  )
  for (cs in cases) for (t in tile_sizes) {
    info <- paste(cs[[1]], "tile", paste(t, collapse = " x "))
    r <- cs[[2]](t)
    expect_identical(as.character(r), "o", info = info)
    got <- read_whole("o")
    expect_same_cells(got, cs[[3]], info = info)
    if (grepl("labels|spiral", cs[[1]])) expect_identical(attr(r, "count"), attr(cs[[3]], "count"), info = info)
  }
  # The scalar form sums cell by cell in the library's order, across tiles.
  for (t in tile_sizes) {
    expect_identical(connect_rescale("v", "b2", "cls", 30, 0.5, sum = TRUE, tile = t),
                     connect_rescale(v, b2, cls, 30, 0.5, sum = TRUE), info = paste(t, collapse = " x "))
    expect_identical(connect_rescale("b3", 0.1, sum = TRUE, tile = t), connect_rescale(b3, 0.1, sum = TRUE))
  }
  # Upscaling: tiles aligned to the factor; the result has its own window.
  for (t in tile_sizes) for (fm in list(c(3, 0.5), c(4, 1), c(2, 0))) {
    info <- paste("upscale", fm[1], fm[2], "tile", paste(t, collapse = " x "))
    upscale("v", fm[1], fm[2], out = "u", tile = t, overwrite = TRUE)
    want <- upscale(v, fm[1], fm[2])
    got <- read_whole("u")
    expect_identical(dim(got), dim(want), info = info)
    expect_same_cells(got, to_float(want), info = info)
    grid_window("v")
    expect_same_cells(upscale("v", fm[1], fm[2], tile = t), want, info = info)
  }
  # No temporary grid or lock file is left behind.
  expect_false(any(grepl("lorvtmp|lorvold", list.files(f$root))))
})

# A raster file read by terra as a matrix in R's orientation (integer cells
# as integers).
tif_cells <- function(path) {
  r <- terra::rast(path)
  m <- terra::as.matrix(r, wide = TRUE)
  if (grepl("^INT", terra::datatype(r))) storage.mode(m) <- "integer"
  m
}

test_that("tiled calls read and write GeoTIFF files with the grid results, the input's projection and geometry", {
  skip_if_not(has_terra, "terra is not installed")
  f <- open_fixture()
  v <- read_whole("v")
  cls <- read_whole("cls")
  # Inputs as terra users write them: compressed, nodata flags of their own.
  tv <- terra::rast(file.path(f$root, "v"))
  terra::crs(tv) <- "EPSG:32633"
  terra::writeRaster(tv, file.path(f$root, "v.tif"), gdal = "COMPRESS=LZW", NAflag = -9999)
  tc <- terra::rast(file.path(f$root, "cls"))
  terra::crs(tc) <- "EPSG:32633"
  terra::writeRaster(tc, file.path(f$root, "cls.tif"), datatype = "INT2S", NAflag = -32768)
  cases <- list(
    list("smooth 5", "v", function(x, o, t) kernel_smooth(x, 5, out = o, tile = t, overwrite = TRUE),
         to_float(kernel_smooth(v, 5))),
    list("upscale 3", "v", function(x, o, t) upscale(x, 3, 0.5, out = o, tile = t, overwrite = TRUE),
         to_float(upscale(v, 3, 0.5))),
    list("labels 8", "cls", function(x, o, t) label_patches(x, out = o, tile = t, overwrite = TRUE), label_patches(cls)),
    list("fill_missing int", "cls", function(x, o, t) fill_missing(x, 9, out = o, tile = t, overwrite = TRUE),
         fill_missing(cls, 9))
  )
  ways <- list(c("grid", "tif"), c("tif", "tif"), c("tif", "grid"))
  for (cs in cases) for (t in list(c(7, 9), c(1000, 13))) for (way in ways) {
    info <- paste(cs[[1]], paste(way, collapse = " -> "), "tile", paste(t, collapse = " x "))
    input <- if (way[1] == "tif") paste0(cs[[2]], ".tif") else cs[[2]]
    out <- if (way[2] == "tif") "o.tif" else "o"
    r <- cs[[3]](input, out, t)
    expect_identical(as.character(r), out, info = info)
    got <- if (way[2] == "tif") tif_cells(file.path(f$root, out)) else read_whole(out)
    expect_same_cells(unname(got), unname(cs[[4]]), info = info)
    if (grepl("labels", cs[[1]])) expect_identical(attr(r, "count"), attr(cs[[4]], "count"), info = info)
    if (way[2] == "tif") {
      o <- terra::rast(file.path(f$root, out))
      i <- terra::rast(file.path(f$root, input))
      expect_identical(terra::crs(o) == "", terra::crs(i) == "", info = info)
      if (way[1] == "tif")
        expect_identical(terra::crs(o, describe = TRUE)$code, terra::crs(i, describe = TRUE)$code, info = info)
      expect_equal(as.vector(terra::ext(o))[c("xmin", "ymax")], as.vector(terra::ext(i))[c("xmin", "ymax")],
                   info = info)
      expect_identical(terra::datatype(o), if (is.integer(cs[[4]])) "INT4S" else "FLT4S", info = info)
    }
  }
  # The library reads our GeoTIFFs as it reads any raster file.
  kernel_smooth("v", 5, out = "s.tif", tile = c(7, 9))
  expect_same_cells(unname(read_grid("s.tif")[, ]), unname(to_float(kernel_smooth(v, 5))))
  expect_false(any(grepl("lorvtmp|lorvold|\\.lock$", list.files(f$root))))
})

test_that("a GeoTIFF output is replaced only when asked, whole, and a failure leaves the old file", {
  skip_if_not(has_terra, "terra is not installed")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  with_session(2L, function(g) {
    grid_window("ndvi")
    m <- read_grid("ndvi")
    kernel_smooth("ndvi", 3, out = "s.tif", tile = c(9, 9))
    before <- readBin(file.path(g, "s.tif"), "raw", 1e7)
    expect_error(kernel_smooth("ndvi", 5, out = "s.tif"), "exists already", class = "lorv_argument_error")
    boom <- function(m) if (nrow(m) == 1L) stop("no such luck") else m
    expect_error(grid_apply("ndvi", boom, out = "s.tif", tile = c(9, 100), overwrite = TRUE), "tile 5 of 5",
                 class = "lorv_tile_error")
    expect_identical(readBin(file.path(g, "s.tif"), "raw", 1e7), before)
    expect_error(grid_apply("ndvi", boom, out = "new.tif", tile = c(9, 100)), "no such luck", class = "lorv_tile_error")
    expect_false(file.exists(file.path(g, "new.tif")))
    # GDAL's side file of the replaced file describes the old cells: it goes.
    writeLines("<PAMDataset><Metadata><MDI key=\"STATISTICS_MAXIMUM\">1e9</MDI></Metadata></PAMDataset>",
               file.path(g, "s.tif.aux.xml"))
    kernel_smooth("ndvi", 5, out = "s.tif", tile = c(9, 9), overwrite = TRUE)
    expect_false(file.exists(file.path(g, "s.tif.aux.xml")))
    expect_same_cells(unname(tif_cells(file.path(g, "s.tif"))), unname(to_float(kernel_smooth(m, 5))))
    expect_false(any(grepl("lorvtmp|\\.lock$", list.files(g))))
    # Other raster file extensions are for terra; a GeoTIFF is not an ESRI grid folder.
    expect_error(kernel_smooth("ndvi", 3, out = "s.img"), "raster file extension", class = "lorv_argument_error")
    expect_false(dir.exists(file.path(g, "s.tif")))
  })
})

test_that("tiled results keep the input's projection and sit in its window", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  with_session(2L, function(g) {
    kernel_smooth("ndvi", 3, out = "ndvi_s", tile = c(10, 10))
    expect_true(file.exists(file.path(g, "ndvi_s", "prj.adf")))
    expect_identical(readBin(file.path(g, "ndvi_s", "prj.adf"), "raw", 1e5),
                     readBin(file.path(g, "ndvi", "prj.adf"), "raw", 1e5))
    a <- grid_info("ndvi")
    b <- grid_info("ndvi_s")
    expect_equal(unlist(a[c("nrow", "ncol", "xmin", "ymin", "cellsize")]),
                 unlist(b[c("nrow", "ncol", "xmin", "ymin", "cellsize")]))
    upscale("ndvi", 4, out = "ndvi_u", tile = c(8, 8))
    expect_true(file.exists(file.path(g, "ndvi_u", "prj.adf")))
    u <- grid_info("ndvi_u")
    expect_identical(c(u$nrow, u$ncol), c(10L, 10L))
    expect_equal(u$cellsize, 40)
    expect_equal(u$ymax, a$ymax)
    expect_equal(u$xmin, a$xmin)
    if (has_terra) {
      skip_unless_gdal_reads(file.path(g, "ndvi_s"))
      expect_identical(terra::crs(terra::rast(file.path(g, "ndvi_s"))), terra::crs(terra::rast(file.path(g, "ndvi"))))
    }
  })
})

test_that("tiled calls check their arguments and never replace a grid unasked", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  with_session(2L, function(g) {
    expect_error(kernel_smooth("ndvi", 3), "out =", class = "lorv_argument_error")
    expect_error(kernel_smooth("ndvi", 3, out = "x", tiles = 3), "unknown argument tiles", class = "lorv_argument_error")
    expect_error(kernel_smooth("ndvi", 3, out = "x", tile = -1), "tile must", class = "lorv_argument_error")
    expect_error(kernel_smooth(matrix(1, 3, 3), 3, out = "x"), "must then be the name of a grid",
                 class = "lorv_argument_error")
    expect_error(kernel_smooth("ndvi", 4, out = "x"), "odd", class = "lorv_argument_error")
    expect_error(label_patches("wind", 6, out = "x"), "4 or 8", class = "lorv_argument_error")
    expect_error(grid_apply("ndvi", 3, out = "x"), "fun must be a function", class = "lorv_argument_error")
    expect_error(kernel_smooth("ndvi", 3, out = "wind"), "exists already", class = "lorv_argument_error")
    before <- read_whole("wind")
    grid_window("ndvi")
    expect_error(eudist(c("ndvi", "wind"), c(0, 0), out = "x"), "does not cover", class = "lorv_argument_error")
    expect_false(file.exists(file.path(g, "x")))
    expect_same_cells(read_whole("wind"), before)
    # overwrite = TRUE replaces the grid in one step.
    kernel_smooth("ndvi", 3, out = "ndvi_s", tile = c(9, 9))
    grid_window("ndvi")
    m <- read_grid("ndvi")
    kernel_smooth("ndvi", 5, out = "ndvi_s", tile = c(9, 9), overwrite = TRUE)
    expect_same_cells(read_whole("ndvi_s"), to_float(kernel_smooth(m, 5)))
    expect_false(any(grepl("lorvtmp|lorvold", list.files(g))))
  })
})

test_that("a failing tile names itself and leaves no output", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  with_session(2L, function(g) {
    boom <- function(m) if (nrow(m) == 7L) stop("no such luck") else m
    e <- expect_error(grid_apply("ndvi", boom, out = "bad", tile = c(10, 100)),
                      "tile 4 of 4 \\(rows 31\\.\\.37, columns 1\\.\\.38\\) failed: .*no such luck",
                      class = "lorv_tile_error")
    expect_identical(e$tile, 4L)
    expect_false(file.exists(file.path(g, "bad")))
    expect_false(any(grepl("lorvtmp", list.files(g))))
    # An interrupt (Ctrl-C) in the middle: nothing is left under either name.
    ctrl_c <- function(m) {
      if (nrow(m) == 7L) {  # the last tile
        tools::pskill(Sys.getpid(), tools::SIGINT)
        Sys.sleep(2)
      }
      m
    }
    r <- tryCatch(grid_apply("ndvi", ctrl_c, out = "bad", tile = c(10, 100)), interrupt = function(e) "interrupted")
    expect_identical(r, "interrupted")
    expect_false(file.exists(file.path(g, "bad")))
    expect_false(any(grepl("lorvtmp", list.files(g))))
    expect_error(grid_apply("ndvi", function(m) m[-1, ], out = "bad", tile = c(10, 100)),
                 "tile 1 of 4 .* returned a 9 x 38 matrix", class = "lorv_tile_error")
    expect_false(file.exists(file.path(g, "bad")))
  })
})

test_that("tiles on two local workers give the sequential results, and a killed worker fails the call", {
  f <- tile_fixture()
  on.exit({ lorv_close(); unlink(f$root, recursive = TRUE) }, add = TRUE)
  lorv_open(f$root)
  write_fixture(f)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  kernel_smooth("v", 5, out = "s_seq", tile = c(9, 13))
  r1 <- label_patches("cls", out = "l_seq", tile = c(6, 1))
  label_patches("sp", 4, out = "p_seq", tile = c(4, 1))
  future::plan(future::multisession, workers = 2)
  kernel_smooth("v", 5, out = "s_par", tile = c(9, 13))
  r2 <- label_patches("cls", out = "l_par", tile = c(6, 1))
  label_patches("sp", 4, out = "p_par", tile = c(4, 1))
  expect_same_cells(read_whole("s_par"), read_whole("s_seq"))
  expect_same_cells(read_whole("l_par"), read_whole("l_seq"))
  expect_same_cells(read_whole("p_par"), read_whole("p_seq"))
  expect_identical(attr(r1, "count"), attr(r2, "count"))
  # A grid too large for the library to hold whole: the workers write their
  # blocks into it themselves, one at a time.
  grid_window(0, 0, 10, 4100, 4000)
  set.seed(3)
  big <- matrix(sample(c(0L, 1L, 2L, NA), 4100 * 4000, TRUE, prob = c(0.4, 0.3, 0.29, 0.01)), 4100, 4000)
  write_grid(big, "big")
  expect_true(grid_window("big")$block_only)
  label_patches("big", out = "big_l", tile = c(350, 1))
  kernel_smooth("big", 3, out = "big_s", tile = c(700, 1500))
  expect_true(grid_window("big_l")$block_only)
  expect_same_cells(read_grid("big_l"), label_patches(big))
  expect_same_cells(read_grid("big_s"), to_float(kernel_smooth(big, 3)))
  if (has_terra) {
    # The same from both workers into one GeoTIFF, block after block.
    label_patches("big", out = "big_l.tif", tile = c(350, 1))
    expect_same_cells(unname(tif_cells(file.path(f$root, "big_l.tif"))), unname(label_patches(big)))
  }
  rm(big)
  expect_false(any(grepl("lorvtmp", list.files(f$root))))
  # The worker of tile 3 dies in the middle of it.
  die <- function(m) {
    if (m[1, 1] == 3) tools::pskill(Sys.getpid(), tools::SIGKILL)
    m
  }
  grid_window(0, 0, 1, 40, 10)
  write_grid(matrix(rep(1:8, each = 5), 40, 10, byrow = FALSE), "steps")
  e <- expect_error(grid_apply("steps", die, out = "dead", tile = c(5, 10)), "tile 3 of 8 \\(rows 11\\.\\.15",
                    class = "lorv_tile_error")
  expect_identical(e$tile, 3L)
  expect_false(file.exists(file.path(f$root, "dead")))
  expect_false(any(grepl("lorvtmp", list.files(f$root))))
})

test_that("tiled calls through a grid server give the io mode 2 results", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  with_session(1L, function(g) {
    grid_window("wind")
    w <- read_grid("wind")
    kernel_smooth("wind", 5, out = "ws", tile = c(50, 70))
    expect_same_cells(read_grid("ws"), to_float(kernel_smooth(w, 5)))
    r <- label_patches("wind", out = "wl", tile = c(40, 1))
    expect_same_cells(read_grid("wl"), label_patches(w))
    expect_identical(attr(r, "count"), attr(label_patches(w), "count"))
    expect_error(upscale("wind", 3, out = "wu"), "io mode 2", class = "lorv_argument_error")
    expect_error(kernel_smooth("wind", 5, out = "ws.tif"), "GeoTIFF", class = "lorv_argument_error")
    expect_same_cells(upscale("wind", 3, tile = c(50, 70)), upscale(w, 3))
    expect_false(any(grepl("lorvtmp", list.files(g))))
  })
})

test_that("progress over the tiles is reported through progressr", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  old_opt <- options(progressr.enable = TRUE)
  on.exit(options(old_opt), add = TRUE)
  with_session(2L, function(g) {
    steps <- 0
    withCallingHandlers(kernel_smooth("ndvi", 3, method = "direct", out = "p", tile = c(5, 20)),
                        progression = function(p) if (identical(p$type, "update")) steps <<- steps + 1)
    expect_identical(steps, 16)  # 8 bands of 5 rows (37 rows) by 2 columns of tiles (38 columns)
  })
})
