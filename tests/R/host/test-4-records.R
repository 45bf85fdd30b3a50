# The call log's parameter records of the grid operations, line for line, and
# what clean_up and unloading the library release.

# Buffer addresses vary: "0x7f..." and bare hex become ADDR.
addr_free <- function(lines) {
  lines <- gsub("0x[0-9a-f]+ \\|", "0xADDR |", lines)
  sub("(mtx_grid     : |mtx_block    : )[0-9a-f]+$", "\\1ADDR", lines)
}
ind <- strrep(" ", 27)
ind23 <- strrep(" ", 23)
win_body <- function(y, x, yll, xll, cs, bo) {
  c(sprintf("%sy_count   : 0xADDR |%d", ind, y), sprintf("%sx_count   : 0xADDR |%d", ind, x),
    sprintf("%sy_ll      : 0xADDR |%f", ind, yll), sprintf("%sx_ll      : 0xADDR |%f", ind, xll),
    sprintf("%scell_size : 0xADDR |%f", ind, cs), sprintf("%sblock_only: 0xADDR |%d", ind, bo))
}

test_that("every grid operation writes its records in their exact form", {
  in_temp_wd({
    g <- host_grid_dir()
    expect_equal(gridinit(2L, g, 0L, 1L), 1L)
    start <- length(call_log_lines())

    s <- setwindow("ndvi", window_args(0, 0, 0, 0, 0, 0))
    expect_equal(s$result, 1L)
    m <- makewindow(window_args(37, 38, s$yll, s$xll, s$cs, 5))
    expect_equal(m$result, 1L)
    gw <- getwindow(window_args(-7, -7, -7, -7, -7, -7))
    expect_equal(gw$result, 1L)
    d <- lorv_call("R_griddescribe", "ndvi", y = 0L, x = 0L, yll = 0, xll = 0, cs = 0, ct = 0L, mn = 0, mx = 0,
                   mean = 0, sd = 0)
    expect_equal(d$result, 1L)
    rb <- lorv_call("R_readblock_dbl", "ndvi", 2L, 3L, 4L, 5L, 1L, -1.9, m = double(6 * 7))
    expect_equal(rb$result, 1L)
    expect_equal(lorv_call("R_gridcopy", "ndvi", "nd2")$result, 1L)
    expect_equal(lorv_call("R_writeblock_dbl", "nd2", 2L, 3L, 1L, 2L, -9999.5, c(1, 2), 1L)$result, 1L)
    expect_equal(lorv_call("R_writegrid_int", "wi", 37L, 38L, -5L, integer(37 * 38))$result, 1L)
    expect_equal(lorv_call("R_gridcreate", "gc", 1L)$result, 1L)
    expect_equal(lorv_call("R_gridkill", "gc")$result, 1L)
    expect_equal(lorv_call("R_gridkill", "gc")$result, -10007L)

    got <- addr_free(unstamped(call_log_lines()[-seq_len(start)]))
    want <- c(
      "Entering setwindow", "  setwindow initial parameters", paste0(ind, "grid_name : ndvi"),
      win_body(0, 0, 0, 0, 0, 0),
      "  setwindow return parameters", paste0(ind, "grid_name : ndvi"),
      win_body(37, 38, s$yll, s$xll, s$cs, s$bo), "setwindow returned with code: 1",
      "Entering makewindow", "  makewindow initial parameters", win_body(37, 38, s$yll, s$xll, s$cs, 5),
      "  makewindow return parameters", win_body(37, 38, m$yll, m$xll, m$cs, m$bo),
      "makewindow returned with code: 1",
      "Entering getwindow", "  getwindow initial parameters", win_body(-7, -7, -7, -7, -7, -7),
      "  getwindow return parameters", win_body(37, 38, m$yll, m$xll, m$cs, m$bo),
      "getwindow returned with code: 1",
      "Entering griddescribe",
      unlist(lapply(list(list("initial", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                         list("return", d$y, d$x, d$yll, d$xll, d$cs, d$ct, d$mn, d$mx, d$mean, d$sd)),
                    function(v) c(sprintf("  griddescribe %s parameters", v[[1]]),
                                  paste0(ind, "grid_name  : ndvi"),
                                  sprintf("%sy_count    : 0xADDR |%d", ind, v[[2]]),
                                  sprintf("%sx_count    : 0xADDR |%d", ind, v[[3]]),
                                  sprintf("%sy_ll       : 0xADDR |%f", ind, v[[4]]),
                                  sprintf("%sx_ll       : 0xADDR |%f", ind, v[[5]]),
                                  sprintf("%scell_size  : 0xADDR |%f", ind, v[[6]]),
                                  sprintf("%scell_type  : 0xADDR |%d", ind, v[[7]]),
                                  sprintf("%sstat_min   : 0xADDR |%f", ind, v[[8]]),
                                  sprintf("%sstat_max   : 0xADDR |%f", ind, v[[9]]),
                                  sprintf("%sstat_mean  : 0xADDR |%f", ind, v[[10]]),
                                  sprintf("%sstat_stddev: 0xADDR |%f", ind, v[[11]])))),
      "griddescribe returned with code: 1",
      "Entering readblock", "  readblock initial parameters",
      paste0(ind, c("grid_name    : ndvi", "y_start      : 2", "x_start      : 3", "y_count      : 4",
                    "x_count      : 5", "buffer_size  : 1", "y_min        : 0", "x_min        : 1",
                    "y_max        : 6", "x_max        : 8", "missing_value: -1", "cell_type    : 2",
                    "mtx_block    : ADDR")),
      "readblock returned with code: 1",
      "Entering gridcopy", "  gridcopy initial parameters",
      paste0(ind23, c("src_grid_name: ndvi", "dst_grid_name: nd2")),
      "  gridcopy return parameters",
      paste0(ind23, c(paste0("src_grid_name: ", g, "/ndvi"), paste0("dst_grid_name: ", g, "/nd2"))),
      "gridcopy returned with code: 1",
      "Entering writeblock", "  writeblock initial parameters",
      paste0(ind, c("grid_name    : nd2", "y_start      : 2", "x_start      : 3", "y_count      : 1",
                    "x_count      : 2", "missing_value: -9999", "transparency : 1", "cell_type    : 2",
                    "mtx_block    : ADDR")),
      "writeblock returned with code: 1",
      "Entering writegrid", "  gridwrite initial parameters",
      paste0(ind, c("grid_name    : wi", "y_count      : 37", "x_count      : 38", "missing_value: -5",
                    "cell_type    : 1")),
      paste0(ind, "mtx_grid     : ADDR"),
      "writegrid returned with code: 1",
      "Entering gridcreate", "  gridcreate initial parameters", paste0(ind23, c("grid_name: gc", "cell_type: 1")),
      "  gridcreate return parameters", paste0(ind23, c(paste0("grid_name: ", g, "/gc"), "cell_type: 1")),
      "gridcreate returned with code: 1",
      "Entering gridkill", "  gridkill initial parameters", paste0(ind, "grid_name: gc"),
      "gridkill returned with code: 1",
      "Entering gridkill", "  gridkill initial parameters", paste0(ind, "grid_name: gc"),
      "gridkill returned with code: -10007")
    expect_equal(got, want)
    # Each line of a record but its first carries no stamp.
    raw <- call_log_lines()[-seq_len(start)]
    stamped <- grepl("^[0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\| ", raw)
    expect_equal(stamped, !startsWith(raw, " "))
    # The service log took its lines too.
    expect_gt(length(readLines("grid_server_log.txt", warn = FALSE)), 10)
  })
})

test_that("every export of lorv_lib can be found by R", {
  ops <- c("gridinit", "readgrid_int", "readgrid_dbl", "writegrid_int", "writegrid_dbl", "gridcreate",
           "gridcopy", "gridkill", "gridlist", "griddescribe", "clear_grid_cache", "gridserver_retire",
           "readblock_int", "readblock_dbl", "writeblock_int", "writeblock_dbl", "setwindow", "makewindow",
           "getwindow", "fileinfo", "computername", "getpid", "shortpath", "clip_int", "clip_dbl", "mvrep_int",
           "mvrep_dbl", "sparseput_int", "sparseput_dbl", "sparseget_int", "sparseget_dbl", "patch_scan",
           "spread", "wetspread", "eudist_int", "eudist_dbl", "floyd_warshall", "interpolate", "zdensity",
           "connect_rescale_matrix", "connect_rescale_scalar")
  expect_length(ops, 41)
  found <- vapply(c(ops, paste0("R_", ops), "clean_up"), is.loaded, logical(1), PACKAGE = "lorv_lib")
  expect_equal(names(found)[!found], character(0))
})

# The files this process holds open, by name.
open_files <- function() {
  fds <- list.files(file.path("/proc", Sys.getpid(), "fd"), full.names = TRUE)
  basename(vapply(fds, function(f) tryCatch(Sys.readlink(f), error = function(e) ""), ""))
}

test_that("clean_up closes both logs and a later grid call writes nothing", {
  skip_if_not(dir.exists(file.path("/proc", Sys.getpid(), "fd")))
  in_temp_wd({
    g <- host_grid_dir()
    expect_equal(gridinit(2L, g, 0L, 1L), 1L)
    expect_true(all(c("lorv_lib_log.txt", "grid_server_log.txt") %in% open_files()))
    .C("clean_up", PACKAGE = "lorv_lib")
    expect_false(any(c("lorv_lib_log.txt", "grid_server_log.txt") %in% open_files()))
    lines <- length(call_log_lines())
    expect_equal(lorv_call("R_gridkill", "wind")$result, -630L)
    expect_equal(length(call_log_lines()), lines)
  })
})

test_that("unloading the library closes an open session and releases its objects", {
  skip_if_not(dir.exists(file.path("/proc", Sys.getpid(), "fd")))
  maps <- function() readLines(file.path("/proc", Sys.getpid(), "maps"), warn = FALSE)
  in_temp_wd({
    g <- host_grid_dir()
    expect_equal(gridinit(2L, g, 0L, 1L), 1L)
    expect_equal(setwindow("ndvi")$result, 1L)
    expect_true(all(c("lorv_lib_log.txt", "grid_server_log.txt") %in% open_files()))
    dyn.unload(file.path(lorv_build_dir(), "lorv_lib.so"))
    # The unload hook ran clean_up: both logs are closed, and the library is gone.
    expect_false(any(c("lorv_lib_log.txt", "grid_server_log.txt") %in% open_files()))
    expect_false(any(grepl("/lorv_lib\\.so$", maps())))
    lorv_load()
    # A fresh library: no session and no window; a new session works.
    expect_equal(lorv_call("R_gridkill", "wind")$result, -630L)
    expect_equal(gridinit(2L, g), 1L)
    expect_equal(getwindow()$result, -10013L)
    expect_equal(setwindow("wind")$result, 1L)
    expect_equal(describe("wind")$y, 366L)
  })
})

test_that("R ends cleanly with a session left open in either io mode", {
  in_temp_wd({
    g <- host_grid_dir()
    srv <- start_grid_server(g)
    skip_if(is.null(srv), "grid_server not built or did not start")
    on.exit(srv$stop(), add = TRUE)
    script <- tempfile(fileext = ".R")
    writeLines(c(
      sprintf('dyn.load("%s")', file.path(lorv_build_dir(), "lorv_lib.so")),
      'i <- function(...) .C("R_gridinit", r = integer(1), ..., PACKAGE = "lorv_lib")$r',
      'w <- function() .C("R_setwindow", r = integer(1), "ndvi", 0L, 0L, 0, 0, 0, 0L, PACKAGE = "lorv_lib")$r',
      'mode <- as.integer(commandArgs(TRUE)[1])',
      sprintf('if (mode == 2L) a <- i(2L, "%s", 0L, 1L) else a <- i(1L, "127.0.0.1", %dL, 1L)', g, srv$port),
      'cat("opened", a, w(), "\n")'), script)
    for (mode in c("2", "1")) {
      out <- system2(file.path(R.home("bin"), "Rscript"), c(script, mode), stdout = TRUE, stderr = TRUE)
      expect_null(attr(out, "status"))
      expect_true(any(grepl("^opened 1 (1|-10014) $", out)), info = paste(out, collapse = "\n"))
    }
  })
})
