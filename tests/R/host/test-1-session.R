# Session and routing. This file runs first: the access window is process-wide
# and outlives sessions, so "no window yet" can only be seen before any test sets one.

grid_calls <- function() {
  list(
    readgrid_int = function() lorv_call("R_readgrid_int", "wind", 0L, integer(4)),
    readgrid_dbl = function() lorv_call("R_readgrid_dbl", "wind", 0, double(4)),
    writegrid_int = function() lorv_call("R_writegrid_int", "w", 1L, 1L, 0L, 5L),
    writegrid_dbl = function() lorv_call("R_writegrid_dbl", "w", 1L, 1L, 0, 5),
    gridcreate = function() lorv_call("R_gridcreate", "w", 1L),
    gridcopy = function() lorv_call("R_gridcopy", "wind", "w"),
    gridkill = function() lorv_call("R_gridkill", "w"),
    gridlist = function() lorv_call("R_gridlist", "", "    "),
    griddescribe = function() describe("wind"),
    clear_grid_cache = function() lorv_call("R_clear_grid_cache"),
    gridserver_retire = function() lorv_call("R_gridserver_retire"),
    readblock_int = function() lorv_call("R_readblock_int", "wind", 1L, 1L, 1L, 1L, 0L, 0L, integer(1)),
    readblock_dbl = function() lorv_call("R_readblock_dbl", "wind", 1L, 1L, 1L, 1L, 0L, 0, double(1)),
    writeblock_int = function() lorv_call("R_writeblock_int", "wind", 1L, 1L, 1L, 1L, 0L, 1L, 0L),
    writeblock_dbl = function() lorv_call("R_writeblock_dbl", "wind", 1L, 1L, 1L, 1L, 0, 1, 0L),
    setwindow = function() setwindow("wind"),
    makewindow = function() makewindow(window_args(2, 2, 0, 0, 1, 0)),
    getwindow = function() getwindow()
  )
}

expect_all_routed_to <- function(code) {
  for (nm in names(grid_calls())) {
    expect_equal(grid_calls()[[nm]]()$result, code, label = nm)
  }
}

test_that("without a session every grid operation gets -630 from the router", {
  in_temp_wd({
    expect_all_routed_to(-630L)
    # Argument tests still come first.
    expect_equal(lorv_call("R_gridcreate", "w", 3L)$result, -802L)
    expect_equal(lorv_call("R_gridlist", "", "")$result, -822L)
    expect_equal(lorv_call("R_writeblock_int", "w", 1L, 1L, 1L, 1L, 0L, 1L, 3L)$result, -727L)
    expect_equal(lorv_call("R_readblock_int", "w", 0L, 1L, 1L, 1L, 0L, 0L, 0L)$result, -702L)
    # Nothing was logged: no call log is open.
    expect_false(file.exists("lorv_lib_log.txt"))
  })
})

test_that("getwindow before any window is -10013 and leaves its outputs alone", {
  in_temp_wd({
    g <- host_grid_dir()
    expect_equal(gridinit(2L, g), 1L)
    w <- getwindow(window_args(-7, -7, -7, -7, -7, -7))
    expect_equal(w$result, -10013L)
    expect_equal(unlist(w[c("y", "x", "yll", "xll", "cs", "bo")]), c(y = -7, x = -7, yll = -7, xll = -7, cs = -7, bo = -7))
    # A block before any window: the service's -10013 passes through.
    b <- lorv_call("R_readblock_int", "wind", 1L, 1L, 1L, 1L, 0L, 0L, b = 99L)
    expect_equal(c(b$result, b$b), c(-10013L, 99L))
  })
})

test_that("gridinit argument codes: -621 leaves both logs open with its lines, -623 keeps the first session", {
  in_temp_wd({
    expect_equal(gridinit(3L, "x", 0L, 1L), -621L)
    expect_true(file.exists("lorv_lib_log.txt"))
    expect_true(file.exists("grid_server_log.txt"))
    expect_equal(unstamped(call_log_lines()), c("Entering gridinit", "gridinit returned with code: -621"))
    # The stream left open goes on taking lines in the next gridinit.
    g <- host_grid_dir()
    expect_equal(gridinit(2L, g, 0L, 1L), 1L)
    expect_equal(gridinit(2L, g, 0L, 1L), -623L)
    expect_equal(gridinit(1L, "127.0.0.1", 5L, 0L), -623L)
    log <- unstamped(call_log_lines())
    expect_equal(log[3], "Entering gridinit")
    expect_equal(log[4:8], c("  Session parameters",
                             "                           io_mode    : 2",
                             paste0("                           source_name: ", g),
                             "                           source_port: 0",
                             "                           do_log     : 1"))
    expect_equal(log[9:13], c("gridinit returned with code: 1",
                              "Entering gridinit", "gridinit returned with code: -623",
                              "Entering gridinit", "gridinit returned with code: -623"))
    # The first session still works.
    expect_equal(setwindow("ndvi")$result %in% c(1L, -10014L), TRUE)
    expect_equal(describe("ndvi")$result, 1L)
    # Stamps have the "2011-Mar-07 14:02:33 | " form.
    expect_true(all(grepl("^[0-9]{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\| ",
                          call_log_lines()[c(1, 2, 3, 4, 9)])))
  })
})

test_that("a failing gridinit leaves its entry line and record but no return line, then routes -630", {
  in_temp_wd({
    expect_equal(gridinit(1L, "", 0L, 1L), -624L)
    expect_equal(unstamped(call_log_lines()),
                 c("Entering gridinit", "  Session parameters",
                   "                           io_mode    : 1",
                   "                           source_name: ",
                   "                           source_port: 0",
                   "                           do_log     : 1"))
    expect_all_routed_to(-630L)
    # The teardown closed the call log: nothing more was written.
    expect_equal(length(call_log_lines()), 6L)
  })
})

test_that("a port above 65535 is refused with -632 before anything is sent", {
  in_temp_wd({
    g <- host_grid_dir()
    srv <- start_grid_server(g)
    skip_if(is.null(srv), "grid_server not built or did not start")
    on.exit(srv$stop(), add = TRUE)
    # Taken modulo 65536 the port would reach the server and open a session.
    expect_equal(gridinit(1L, "127.0.0.1", srv$port + 65536L, 1L), -632L)
    expect_equal(unstamped(call_log_lines()), c("Entering gridinit", "gridinit returned with code: -632"))
    expect_all_routed_to(-630L)
    expect_false(any(grepl("PingServer", readLines(srv$log, warn = FALSE))))
    expect_equal(gridinit(1L, "127.0.0.1", srv$port, 0L), 1L)
    expect_true(any(grepl("PingServer", readLines(srv$log, warn = FALSE))))
  })
})

test_that("a host name that does not resolve fails the ping at once with -629", {
  in_temp_wd({
    t0 <- Sys.time()
    expect_equal(gridinit(1L, "no-such-host.invalid", 3339L, 0L), -629L)
    expect_lt(as.numeric(difftime(Sys.time(), t0, units = "secs")), 30)
    expect_all_routed_to(-630L)
  })
})

test_that("io mode 2 accepts an empty root; after clean_up a new session finds the window in place", {
  in_temp_wd({
    g <- host_grid_dir()
    expect_equal(gridinit(2L, "", 0L, 0L), 1L)
    .C("clean_up", PACKAGE = "lorv_lib")
    expect_all_routed_to(-630L)
    expect_equal(gridinit(2L, g), 1L)
    s <- setwindow("wind")
    expect_true(s$result %in% c(1L, -10014L))
    .C("clean_up", PACKAGE = "lorv_lib")
    .C("clean_up", PACKAGE = "lorv_lib")  # a second call finds nothing to release
    expect_equal(gridinit(2L, g), 1L)
    w <- getwindow()
    expect_equal(w$result, 1L)
    expect_equal(c(w$y, w$x), c(366L, 556L))
  })
})

test_that("with logging off no file is written", {
  in_temp_wd({
    g <- host_grid_dir()
    expect_equal(gridinit(2L, g, 0L, 0L), 1L)
    describe("wind")
    expect_equal(list.files("."), character(0))
  })
})
