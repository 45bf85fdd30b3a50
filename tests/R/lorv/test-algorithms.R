# The algorithms through the package against the raw .C calls on the
# row-major buffers (R matrices transposed, results mapped back), and against
# terra where terra computes the same thing.

wind_matrix <- function() {
  g <- grid_dir()
  on.exit(unlink(g, recursive = TRUE))
  lorv_open(g)
  on.exit(lorv_close(), add = TRUE)
  read_grid("wind")
}
wind <- wind_matrix()
row_major <- function(m) as.vector(t(m))
from_row_major <- function(v, nr, nc) matrix(v, nr, nc, byrow = TRUE)

test_that("cost_spread matches spread on the transposed buffer, NA cells as barriers", {
  cost <- 1 + (252 - wind) / 28
  for (diag in c(TRUE, FALSE)) {
    s <- cost_spread(cost, c(200, 300), 120, diagonal = diag)
    buf <- row_major(cost)
    buf[is.na(buf)] <- -1
    r <- lib_call("R_spread", 120, 200L, 300L, nrow(cost), ncol(cost), cost = buf, as.integer(diag))
    expect_gt(r$result, 1L)
    ref <- from_row_major(r$cost, nrow(cost), ncol(cost))
    ref[is.na(cost)] <- NA
    expect_identical(unname(s[, ]), ref)
    expect_equal(attr(s, "reached"), r$result)
    expect_equal(s[200, 300], 120)
  }
  # The small case by hand: one row of costs 0, 1, 1 from the west end.
  expect_equal(as.vector(cost_spread(matrix(c(0, 1, 1), 1), c(1, 1), 2.5)), c(2.5, 1.5, 0.5))
  # North is row 1: a spread from the north-west corner of a column reaches down.
  col <- cost_spread(matrix(c(0, 1, 1), 3), c(1, 1), 2.5)
  expect_equal(as.vector(col), c(2.5, 1.5, 0.5))
  expect_equal(as.vector(cost_spread(matrix(c(0, NA, 0), 1), c(1, 1), 5)), c(5, NA, 0))
})

test_that("wet_spread follows flow directions in map orientation", {
  # 2 x 2: north-west flows south, north-east south-west, south-west east.
  d <- matrix(c(4L, 1L, 8L, 0L), 2)
  w <- wet_spread(d, 1, c(1, 1), 5)
  expect_equal(w, matrix(c(5, 4, 3, 0), 2))
  r <- lib_call("R_wetspread", 5, 1L, 1L, 2L, 2L, rep(1, 4), row_major(d), res = double(4))
  expect_equal(w, from_row_major(r$res, 2, 2))
  # On wind: directions towards the larger neighbour of a smooth field.
  set.seed(3)
  dir <- matrix(sample(c(1L, 2L, 4L, 8L, 16L, 32L, 64L, 128L), 40 * 50, TRUE), 40, 50)
  dir[10, ] <- 0L
  dir[5, 5] <- NA
  cost <- matrix(runif(40 * 50, 0.1, 1), 40, 50)
  # Random codes hold cycles; the walk meets one and says so.
  expect_warning(out <- wet_spread(dir, cost, c(20, 25), 30), "cycle of flow directions at row 18, column 25")
  dbuf <- row_major(dir)
  dbuf[is.na(dbuf)] <- 0L
  r <- lib_call("R_wetspread", 30, 20L, 25L, 40L, 50L, row_major(cost), dbuf, res = double(2000))
  expect_equal(r$result, 1L)
  ref <- from_row_major(r$res, 40, 50)
  ref[5, 5] <- NA
  expect_identical(out, ref)
  expect_equal(out[20, 25], 30)
  # A cycle the costs never exhaust is cut by the library and reported.
  cyc <- matrix(c(1L, 64L, 4L, 16L), 2)
  e <- expect_error(wet_spread(cyc, 0, c(1, 1), 1), class = "lorv_error")
  expect_equal(e$code, -244L)
  expect_match(conditionMessage(e), "wetspread failed with code -244 \\(cycle\\)")
})

test_that("label_patches labels from 1 in map order, NA outside, with the count", {
  m <- matrix(c(5L, 7L, 5L, 5L), 2)  # rows: 5 5 / 7 5
  p <- label_patches(m, 4)
  expect_equal(p[, ], matrix(c(1L, 2L, 1L, 1L), 2), check.attributes = FALSE)
  expect_equal(attr(p, "count"), 2L)
  cls <- wind
  cls[] <- findInterval(wind, c(0, 50, 100, 150, 200))
  for (dirs in c(4, 8)) {
    p <- label_patches(cls, dirs)
    r <- lib_call("R_patch_scan", data = row_major(cls), nrow(cls), ncol(cls), as.integer(dirs), -1L,
                  count = integer(1))
    expect_equal(r$result, 1L)
    ref <- from_row_major(r$data, nrow(cls), ncol(cls))
    ref[is.na(cls)] <- NA
    expect_identical(unname(p[, ]), ref + 1L)
    expect_equal(attr(p, "count"), r$count)
    expect_equal(max(p, na.rm = TRUE), r$count)
    expect_identical(is.na(p[, ]), is.na(cls[, ]))
    # The first label is the first labelled cell of the northmost row.
    first <- which(!is.na(t(cls)))[1]
    expect_equal(t(p)[first], 1L)
  }
  skip_if_not(has_terra)
  # terra labels the patches of one class at a time: per class, the same cells.
  ras <- terra::rast(cls)
  p8 <- label_patches(ras, 8)
  expect_s4_class(p8, "SpatRaster")
  pv <- terra::values(p8, mat = FALSE)
  total <- 0
  for (k in sort(unique(terra::values(ras, mat = FALSE)))) {
    one <- terra::classify(ras, cbind(k, 1), others = NA)
    tp <- terra::values(terra::patches(one, directions = 8), mat = FALSE)
    inside <- !is.na(tp)
    total <- total + length(unique(tp[inside]))
    # The same partition: each of terra's patches is one of ours and back.
    pairs <- unique(cbind(tp[inside], pv[inside]))
    expect_equal(nrow(pairs), length(unique(tp[inside])))
    expect_equal(nrow(pairs), length(unique(pv[inside])))
  }
  expect_equal(total, max(pv, na.rm = TRUE))
})

test_that("kernel_smooth is the weighted mean over the cells present: two focal sums in terra", {
  x <- wind + 0
  x[100:110, 200:230] <- NaN  # NaN counts as missing
  s <- kernel_smooth(x, 7)
  ref <- vorkel::kernelsmoothc(ifelse(is.nan(x), NA, x), matrix(1, 7, 7))
  ref[is.nan(ref)] <- NA
  expect_identical(unname(s[, ]), unname(ref))
  expect_false(any(is.nan(s)))
  w <- matrix(c(1, 2, 1, 2, 4, 2, 1, 2, 1), 3)
  ref_w <- vorkel::kernelsmoothc(ifelse(is.nan(x), NA, x), w)
  ref_w[is.nan(ref_w)] <- NA
  expect_identical(unname(kernel_smooth(x, w)[, ]), unname(ref_w[, ]))
  skip_if_not(has_terra)
  ras <- terra::rast(ifelse(is.nan(x), NA, x))
  sr <- kernel_smooth(ras, 7)
  expect_s4_class(sr, "SpatRaster")
  num <- terra::focal(ras, matrix(1, 7, 7), fun = "sum", na.rm = TRUE)
  den <- terra::focal(!is.na(ras), matrix(1, 7, 7), fun = "sum", na.rm = TRUE)
  q <- terra::values(num / den, mat = FALSE)
  q[!is.finite(q)] <- NA
  expect_equal(terra::values(sr, mat = FALSE), q, tolerance = 1e-12)
})

test_that("upscale takes block means as terra's aggregate does", {
  x <- wind + 0
  u <- upscale(x, 4)
  expect_equal(dim(u), c(ceiling(366 / 4), ceiling(556 / 4)))
  expect_equal(attr(u, "cellsize"), 4 * attr(x, "cellsize"))
  expect_identical(unname(u[, ]), vorkel::upscalec(unname(x[, ]), 4L, 1))
  strict <- upscale(x, 4, max_missing = 0)
  expect_true(all(is.na(strict[is.na(u)])))
  expect_gt(sum(is.na(strict)), sum(is.na(u)))
  expect_equal(as.vector(upscale(matrix(1:16 + 0, 4), 2, 0)), c(3.5, 5.5, 11.5, 13.5))
  skip_if_not(has_terra)
  ras <- terra::rast(unname(x[, ]))
  ur <- upscale(ras, 4)
  ag <- terra::aggregate(ras, 4, fun = "mean", na.rm = TRUE)
  expect_equal(terra::values(ur, mat = FALSE), terra::values(ag, mat = FALSE))
  expect_equal(as.vector(terra::ext(ur)), as.vector(terra::ext(ag)))
})

test_that("eudist matches the raw call for double and integer stacks, NA as missing", {
  set.seed(5)
  a <- array(runif(6 * 4 * 3), c(6, 4, 3))
  a[2, 3, 1] <- NA
  a[5, 1, ] <- NA
  ref_v <- c(0.2, 0.5, 0.7)
  e <- eudist(a, ref_v)
  # The raw call: layer-major stack of row-major layers, missing as -1.
  buf <- unlist(lapply(1:3, function(k) row_major(a[, , k])))
  buf[is.na(buf)] <- -1
  r <- lib_call("R_eudist_dbl", 3L, 6L, 4L, -1, ref_v, buf, res = double(24), 1L)
  ref <- from_row_major(r$res, 6, 4)
  ref[5, 1] <- NA
  expect_identical(e, ref)
  expect_equal(e[1, 1], sqrt(sum((a[1, 1, ] - ref_v)^2)))
  expect_equal(e[2, 3], sqrt(sum((a[2, 3, 2:3] - ref_v[2:3])^2)))
  e0 <- eudist(a, ref_v, skip_missing = FALSE)
  expect_true(is.na(e0[2, 3]) && is.na(e0[5, 1]))
  expect_equal(e0[1, 1], e[1, 1])
  ia <- array(1:24, c(2, 4, 3))
  ie <- eudist(ia, c(1L, 2L, 3L))
  expect_equal(ie, matrix(sqrt(rowSums((matrix(ia, 8) - matrix(1:3, 8, 3, byrow = TRUE))^2)), 2, 4))
  expect_equal(eudist(list(a[, , 1], a[, , 2], a[, , 3]), ref_v), e)
  expect_error(eudist(a, c(1, 2)), "one number per layer", class = "lorv_argument_error")
  expect_error(eudist(a + Inf, ref_v), "finite", class = "lorv_argument_error")
  skip_if_not(has_terra)
  ras <- terra::rast(a)
  er <- eudist(ras, ref_v)
  expect_s4_class(er, "SpatRaster")
  expect_equal(terra::as.matrix(er, wide = TRUE), e, check.attributes = FALSE)
})

test_that("all_pairs closes paths by sums and products, NA for no link", {
  d <- matrix(c(NA, NA, NA, 2, NA, NA, NA, 3, NA), 3)
  diag(d) <- 0
  s <- all_pairs(d)
  expect_equal(s[1, 3], 5)
  expect_true(is.na(s[3, 1]))
  d2 <- d; d2[is.na(d2)] <- 0
  r <- lib_call("R_floyd_warshall", 3L, D = row_major(d2), 1L)
  ref <- from_row_major(r$D, 3, 3); ref[ref == 0 & row(ref) != col(ref)] <- NA
  expect_identical(s, ref)
  p <- all_pairs(d / 4, "product")
  expect_equal(p[1, 3], 0.5 * 0.75)
  expect_error(all_pairs(d, "product"), "within 0..1", class = "lorv_argument_error")
  expect_error(all_pairs(-d), "negative", class = "lorv_argument_error")
  expect_error(all_pairs(matrix(1, 2, 3)), "square", class = "lorv_argument_error")
  expect_equal(all_pairs(matrix(0, 1, 1)), matrix(0, 1, 1))
})

test_that("zdensity and connect_rescale match the raw calls, NA kept", {
  v <- c(0, 1, NA, -2, NaN)
  z <- zdensity(v, 0, 1)
  r <- lib_call("R_zdensity", 0, 1, 3L, values = c(0, 1, -2), -9999)
  expect_equal(z[c(1, 2, 4)], r$values)
  expect_true(all(is.na(z[c(3, 5)])))
  expect_equal(z[1], 1 / sqrt(2 * 3.1415))
  m <- matrix(c(0.5, 1, 2, 0, NA, 3), 2)
  wts <- matrix(c(2, 1, 1, 1, 1, 1), 2)
  mask <- matrix(c(TRUE, TRUE, FALSE, TRUE, TRUE, TRUE), 2)
  cr <- connect_rescale(m, wts, mask, scale = 1, offset = 0)
  inside <- mask & !is.na(m)
  vals <- m; vals[!inside] <- -9999
  ww <- wts; ww[!inside] <- 0
  mk <- ifelse(inside, 1L, -9999L)
  rr <- lib_call("R_connect_rescale_matrix", 1, 0, 2L, 3L, -9999, row_major(vals), row_major(ww), row_major(mk),
                 res = double(6))
  ref <- from_row_major(rr$res, 2, 3); ref[!inside] <- NA
  expect_identical(cr, ref)
  # The density at offset - value / scale = -0.5, over the weights inside (5).
  expect_equal(cr[1, 1], exp(-0.25 / 2) / sqrt(2 * 3.1415) / 5)
  expect_equal(cr[2, 2], 0)  # a value 0 inside the mask has no density
  sc <- connect_rescale(m, wts, mask, scale = 1, offset = 0, sum = TRUE)
  expect_equal(sc, sum(cr, na.rm = TRUE))
  expect_error(connect_rescale(m, wts, mask, scale = 0), "must not be 0", class = "lorv_argument_error")
})

test_that("clip_box crops to the non-zero cells, in R's rows and columns", {
  m <- matrix(0, 5, 6)
  m[2, 5] <- 1
  m[4, 3] <- NA
  m[4, 2] <- 2
  b <- clip_box(m)
  expect_equal(attr(b, "box"), c(row_min = 2L, row_max = 4L, col_min = 2L, col_max = 5L))
  expect_equal(dim(b), c(3L, 4L))
  r <- lib_call("R_clip_dbl", 5L, 6L, row_major(ifelse(is.na(m), 0, m)), box = integer(4))
  expect_equal(unname(attr(b, "box")), r$box)
  e <- expect_error(clip_box(matrix(0L, 3, 3)), class = "lorv_error")
  expect_equal(e$code, -125L)
  expect_equal(attr(clip_box(m > 0), "box"), c(row_min = 2L, row_max = 4L, col_min = 2L, col_max = 5L))
  w <- clip_box(wind)
  expect_equal(attr(w, "extent")[["xmin"]], attr(wind, "extent")[["xmin"]] +
                 (attr(w, "box")[["col_min"]] - 1) * attr(wind, "cellsize"))
  skip_if_not(has_terra)
  ras <- terra::rast(m)
  cr <- clip_box(ras)
  expect_s4_class(cr, "SpatRaster")
  expect_equal(dim(cr)[1:2], c(3L, 4L))
})

test_that("fill_missing replaces the masked cells (NA ones by default) like mvrep", {
  m <- matrix(c(1L, NA, 3L, NA, 5L, 6L), 2)
  f <- fill_missing(m, 0)
  expect_identical(f, matrix(c(1L, 0L, 3L, 0L, 5L, 6L), 2))
  d <- fill_missing(m, 0.5)
  expect_type(d, "double")
  expect_equal(d, matrix(c(1, 0.5, 3, 0.5, 5, 6), 2))
  k <- matrix(c(TRUE, FALSE, FALSE, FALSE, FALSE, TRUE), 2)
  expect_identical(fill_missing(m, 9, k), matrix(c(9L, NA, 3L, NA, 5L, 9L), 2))
  # Against mvrep on the row-major buffer with the library's packed mask.
  set.seed(9)
  big <- matrix(sample(c(1:5, NA), 37 * 23, TRUE), 37, 23)
  f2 <- fill_missing(big, -1)
  bits <- as.integer(row_major(is.na(big)))
  bytes <- c(packBits(matrix(c(bits, integer((8 - length(bits) %% 8) %% 8)), 8)[8:1, ], "raw"), as.raw(0))
  r <- lib_call("R_mvrep_int", 37L, 23L, NA_integer_, -1L, data = row_major(big), bytes)
  expect_identical(f2, from_row_major(r$data, 37, 23))
  expect_false(anyNA(f2))
  expect_error(fill_missing(m, NA), "value must not be NA", class = "lorv_argument_error")
  expect_error(fill_missing(m, 1, matrix(TRUE, 3, 3)), "mask must be", class = "lorv_argument_error")
})
