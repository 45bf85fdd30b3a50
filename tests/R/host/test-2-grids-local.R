# Whole-grid, block and window operations in io mode 2 on the bundled grids.
# The same checks run against our grid server in test-3-grids-remote.R.

local_session <- function(g, do_log = 0L) {
  expect_equal(gridinit(2L, g, 0L, do_log), 1L)
}

test_that("whole grids, descriptions and blocks read as GDAL sees them (io mode 2)", {
  in_temp_wd({
    g <- host_grid_dir()
    local_session(g)
    check_wind_reads(g)
    # The in-process service replaces the window: ndvi's own comes in at once.
    check_ndvi_reads(g)
  })
})

test_that("writegrid stores the nearest floats through the window and refuses other sizes", {
  in_temp_wd({
    g <- host_grid_dir()
    local_session(g)
    s <- setwindow("ndvi")
    n <- 37 * 38
    v <- c(1 / 3, -2.7, 2.7, 1e6 + 0.1, -9999, seq_len(n - 5) / 7)
    expect_equal(lorv_call("R_writegrid_dbl", "out1", 37L, 38L, -9999, v)$result, 1L)
    expect_equal(lorv_call("R_writegrid_dbl", "out2", 38L, 37L, -9999, v)$result, -10015L)
    back <- lorv_call("R_readgrid_dbl", "out1", NaN, m = double(n), NAOK = TRUE)
    expect_equal(back$result, 1L)
    expect_equal(back$m[-5], float_of(v[-5]))
    expect_true(is.nan(back$m[5]))  # the missing value came back as the reader's missing value
    # Integer round trip with truncation of negative values on the way back.
    iv <- as.integer(seq_len(n) - 700L)
    expect_equal(lorv_call("R_writegrid_int", "out3", 37L, 38L, 0L, iv)$result, 1L)
    bi <- lorv_call("R_readgrid_int", "out3", -1L, m = integer(n))
    expect_equal(bi$m, ifelse(iv == 0L, -1L, iv))
    expect_equal(describe("out3")$ct, 1L)
    expect_equal(describe("out1")$ct, 2L)
    # Argument tests come before anything is sent.
    expect_equal(lorv_call("R_writegrid_dbl", "out9", 0L, 38L, 0, v)$result, -683L)
    expect_equal(lorv_call("R_writegrid_dbl", "out9", 37L, -1L, 0, v)$result, -684L)
    expect_equal(describe("out9")$result, -10007L)
  })
})

test_that("with the missing value NA every NA cell is missing (io mode 2)", {
  in_temp_wd({
    g <- host_grid_dir()
    local_session(g)
    setwindow("ndvi")
    n <- 37 * 38
    v <- seq_len(n) / 7
    gaps <- c(3, 10, 20)
    v[gaps[1:2]] <- NA_real_
    v[gaps[3]] <- NaN
    expect_equal(lorv_call("R_writegrid_dbl", "nas", 37L, 38L, NA_real_, v, NAOK = TRUE)$result, 1L)
    back <- lorv_call("R_readgrid_dbl", "nas", -9999, m = double(n))
    expect_equal(back$result, 1L)
    expect_equal(back$m[gaps], rep(-9999, 3))
    expect_equal(back$m[-gaps], float_of(v[-gaps]))
    # Read with NA as the missing value: the missing cells come back as NaN.
    back <- lorv_call("R_readgrid_dbl", "nas", NA_real_, m = double(n), NAOK = TRUE)
    expect_true(all(is.na(back$m[gaps])))
    expect_false(any(is.na(back$m[-gaps])))
    # A block: mode 0 stores the NA cell missing, mode 1 leaves the cell under it.
    expect_equal(lorv_call("R_writeblock_dbl", "nas", 1L, 1L, 2L, 2L, NA_real_, c(1.5, NA, 2.5, 3.5), 0L,
                           NAOK = TRUE)$result, 1L)
    b <- lorv_call("R_readblock_dbl", "nas", 1L, 1L, 2L, 2L, 0L, -9999, m = double(4))
    expect_equal(b$m, c(1.5, -9999, 2.5, 3.5))
    expect_equal(lorv_call("R_writeblock_dbl", "nas", 1L, 1L, 2L, 2L, NA_real_, c(NA, 4.5, NA, 5.5), 1L,
                           NAOK = TRUE)$result, 1L)
    b <- lorv_call("R_readblock_dbl", "nas", 1L, 1L, 2L, 2L, 0L, NA_real_, m = double(4), NAOK = TRUE)
    expect_equal(b$m, c(1.5, 4.5, 2.5, 5.5))
    expect_equal(lorv_call("R_writeblock_dbl", "nas", 1L, 1L, 1L, 2L, NA_real_, c(NA_real_, NA_real_), 0L,
                           NAOK = TRUE)$result, 1L)
    b <- lorv_call("R_readblock_dbl", "nas", 1L, 1L, 1L, 2L, 0L, NA_real_, m = double(2), NAOK = TRUE)
    expect_true(all(is.na(b$m)))
  })
})

test_that("create, copy, list and kill grids", {
  in_temp_wd({
    g <- host_grid_dir()
    local_session(g, do_log = 1L)
    setwindow("ndvi")
    expect_equal(lorv_call("R_gridcreate", "made", 2L)$result, 1L)
    expect_equal(lorv_call("R_gridcreate", "made", 2L)$result, -10017L)
    expect_equal(describe("made")$y, 37L)
    expect_equal(lorv_call("R_gridcopy", "wind", "wind2")$result, 1L)
    expect_equal(lorv_call("R_gridcopy", "wind", "wind2")$result, -10017L)
    expect_equal(lorv_call("R_gridcopy", "nothere", "x")$result, -10007L)
    l <- lorv_call("R_gridlist", "", out = strrep(" ", 200))
    expect_equal(l$result, 1L)
    expect_equal(sort(strsplit(trimws(l$out), " ")[[1]]), c("made", "ndvi", "wind", "wind2"))
    expect_true(endsWith(l$out, " "))
    # Room for one name only: the other is skipped and the list is incomplete.
    sub <- file.path(g, "two")
    dir.create(sub)
    expect_equal(lorv_call("R_gridcopy", "ndvi", "two/ndvi")$result, 1L)
    expect_equal(lorv_call("R_gridcopy", "wind", "two/wind")$result, 1L)
    short <- lorv_call("R_gridlist", sub, out = strrep(" ", 6))
    expect_equal(short$result, -824L)
    expect_true(short$out %in% c("ndvi ", "wind "))
    rec <- unstamped(call_log_lines())
    at <- max(which(rec == "  gridlist return parameters"))
    expect_true(rec[at + 1] %in% c("                           grid list: ndvi", "                           grid list: wind"))
    expect_true(rec[at + 2] %in% c("ndvi", "wind"))
    expect_equal(rec[at + 4], "gridlist returned with code: -824")
    # Exactly the room of the name and its blank.
    four <- lorv_call("R_gridlist", sub, out = strrep(" ", 10))
    expect_equal(c(four$result, nchar(four$out)), c(1L, 10L))
    empty <- file.path(g, "empty")
    dir.create(empty)
    e <- lorv_call("R_gridlist", empty, out = "   ")
    expect_equal(c(e$result, e$out), c("1", ""))
    expect_equal(lorv_call("R_gridlist", file.path(g, "missing"), out = "   ")$out, "   ")
    expect_equal(lorv_call("R_gridlist", "", out = strrep(" ", 10000))$result, -823L)
    # Kill.
    expect_equal(lorv_call("R_gridkill", "wind2")$result, 1L)
    expect_equal(lorv_call("R_gridkill", "wind2")$result, -10007L)
    expect_false(dir.exists(file.path(g, "wind2")))
  })
})

test_that("describe of a missing grid writes nothing into the outputs", {
  in_temp_wd({
    g <- host_grid_dir()
    local_session(g)
    r <- lorv_call("R_griddescribe", "nothere", y = 5L, x = 5L, yll = 5, xll = 5, cs = 5, ct = 5L, mn = 5,
                   mx = 5, mean = 5, sd = 5)
    expect_equal(r$result, -10007L)
    expect_equal(unlist(r[-(1:2)]), c(y = 5, x = 5, yll = 5, xll = 5, cs = 5, ct = 5, mn = 5, mx = 5, mean = 5, sd = 5))
  })
})

check_windows <- function(g, again_code) {
    first <- setwindow("wind")
    again <- setwindow("wind")
    expect_true(first$result %in% c(1L, -10014L))
    expect_equal(again$result, again_code)
    expect_equal(c(again$y, again$x), c(366L, 556L))
    # A window over part of wind: rows 101..110, columns 201..212 (1-based).
    cs <- again$cs
    m <- makewindow(window_args(10, 12, again$yll + (366 - 110) * cs, again$xll + 200 * cs, cs, 77))
    expect_true(m$result %in% c(1L, -10014L))
    expect_equal(c(m$y, m$x), c(10L, 12L))
    expect_true(m$bo %in% c(0L, 1L))
    gw <- getwindow()
    expect_equal(gw$result, 1L)
    expect_equal(unlist(gw[c("y", "x", "yll", "xll", "cs", "bo")]), unlist(m[c("y", "x", "yll", "xll", "cs", "bo")]))
    part <- lorv_call("R_readgrid_int", "wind", -9999L, m = integer(120))
    expect_equal(part$result, 1L)
    ref <- matrix(reference(g, "wind"), nrow = 366, byrow = TRUE)
    expect_equal(part$m, as.vector(t(ref[101:110, 201:212])))
    # Blocks count rows and columns in the window.
    b <- lorv_call("R_readblock_int", "wind", 2L, 3L, 2L, 2L, 0L, -9999L, m = integer(4))
    expect_equal(b$m, as.vector(t(ref[102:103, 203:204])))
}

test_that("windows: a new window replaces the old one, makewindow decides block_only, reads follow it", {
  in_temp_wd({
    g <- host_grid_dir()
    local_session(g)
    # The in-process service always replaces the window.
    check_windows(g, 1L)
  })
})

test_that("writeblock writes into a grid with each transparency; 3 is refused before sending", {
  in_temp_wd({
    g <- host_grid_dir()
    local_session(g)
    setwindow("ndvi")
    expect_equal(lorv_call("R_gridcopy", "ndvi", "nd2")$result, 1L)
    blk <- c(1.5, 2.5, -3.5, 4.5)
    expect_equal(lorv_call("R_writeblock_dbl", "nd2", 3L, 4L, 2L, 2L, -9999, blk, 0L)$result, 1L)
    expect_equal(lorv_call("R_writeblock_dbl", "nd2", 3L, 4L, 2L, 2L, -9999, blk, 3L)$result, -727L)
    rd <- function() lorv_call("R_readblock_dbl", "nd2", 3L, 4L, 2L, 2L, 0L, NaN, m = double(4), NAOK = TRUE)$m
    expect_equal(rd(), blk)
    # The mode travels with the block: 1 keeps cells under missing ones, 2 adds.
    wr <- function(v, t) lorv_call("R_writeblock_dbl", "nd2", 3L, 4L, 2L, 2L, -9999, v, t)$result
    expect_equal(wr(c(-9999, 10, -9999, 20), 1L), 1L)
    expect_equal(rd(), c(1.5, 10, -3.5, 20))
    expect_equal(wr(c(1, -9999, 1, -9999), 2L), 1L)
    expect_equal(rd(), c(2.5, 10, -2.5, 20))
    expect_equal(wr(c(-9999, 1, 1, 1), 0L), 1L)
    expect_equal(rd(), c(NaN, 1, 1, 1))
    # Integers into an integer grid, read back through the window.
    setwindow("wind")
    expect_equal(lorv_call("R_gridcopy", "wind", "w3")$result, 1L)
    expect_equal(lorv_call("R_writeblock_int", "w3", 5L, 6L, 1L, 2L, -9999L, c(7L, 8L), 0L)$result, 1L)
    expect_equal(lorv_call("R_readblock_int", "w3", 5L, 6L, 1L, 2L, 0L, -9999L, m = integer(2))$m, c(7L, 8L))
    expect_equal(lorv_call("R_writeblock_int", "nothere", 5L, 6L, 1L, 2L, 0L, c(7L, 8L), 0L)$result, -10007L)
  })
})

test_that("housekeeping: clear_grid_cache answers 1, gridserver_retire -10019 in io mode 2", {
  in_temp_wd({
    g <- host_grid_dir()
    local_session(g, do_log = 1L)
    expect_equal(lorv_call("R_clear_grid_cache")$result, 1L)
    expect_equal(lorv_call("R_gridserver_retire")$result, -10019L)
    expect_equal(unstamped(call_log_lines())[-(1:7)],
                 c("Entering clear_grid_cache", "  clear_grid_cache request made",
                   "clear_grid_cache returned with code: 1",
                   "Entering gridserver_retire", "  gridserver_retire request made",
                   "gridserver_retire returned with code: -10019"))
  })
})

test_that("readgrid writes its two records into the call log", {
  in_temp_wd({
    g <- host_grid_dir()
    local_session(g, do_log = 1L)
    setwindow("ndvi")
    lorv_call("R_readgrid_dbl", "ndvi", -1.9, m = double(37 * 38))
    log <- unstamped(call_log_lines())
    at <- which(log == "Entering readgrid")
    expect_length(at, 1)
    expect_equal(log[at + 1:4], c("  gridread initial parameters",
                                  "                           grid_name    : ndvi",
                                  "                           missing_value: -1",
                                  "                           cell_type    : 2"))
    expect_match(log[at + 5], "^                           mtx_grid     : [0-9a-f]+$")
    expect_equal(log[at + 6:11], c("  gridread return parameters",
                                   "                           grid_name: ndvi",
                                   "                           missing_value: -1",
                                   "                           cell_type: 2 [dsk: 2]",
                                   "                           grid_size: 1406",
                                   "readgrid returned with code: 1"))
  })
})
