# The same operations in io mode 1, against our grid server on 127.0.0.1.

remote_session <- function(g, do_log = 0L) {
  srv <- start_grid_server(g)
  skip_if(is.null(srv), "grid_server not built or did not start")
  expect_equal(gridinit(1L, "127.0.0.1", srv$port, do_log), 1L)
  srv
}

test_that("whole grids and descriptions read the same through the server (io mode 1)", {
  in_temp_wd({
    g <- host_grid_dir()
    srv <- remote_session(g, do_log = 1L)
    on.exit(srv$stop(), add = TRUE)
    w <- check_wind_reads(g)
    log <- unstamped(call_log_lines())
    expect_equal(log[2:6], c("  Session parameters",
                             "                           io_mode    : 1",
                             "                           source_name: 127.0.0.1",
                             paste0("                           source_port: ", srv$port),
                             "                           do_log     : 1"))
    expect_equal(log[7], "gridinit returned with code: 1")
    # The server keeps the window it has: asking for ndvi's answers -10014 with
    # wind's window, and a read of ndvi comes through that window, sized by it.
    s <- setwindow("ndvi", window_args(-1, -1, -1, -1, -1, -1))
    expect_equal(s$result, -10014L)
    expect_equal(unlist(s[c("y", "x", "yll", "xll", "cs")]), unlist(w[c("y", "x", "yll", "xll", "cs")]))
    d <- lorv_call("R_readgrid_dbl", "ndvi", NaN, m = double(s$y * s$x), NAOK = TRUE)
    expect_equal(d$result, 1L)
    expect_length(d$m, 366L * 556L)
    # ndvi covers 380 m x 370 m: at most one centre of wind's 7.5 km cells.
    expect_lte(sum(!is.nan(d$m)), 1L)
  })
})

test_that("ndvi and its blocks read the same through a server whose first window is ndvi's", {
  in_temp_wd({
    g <- host_grid_dir()
    srv <- remote_session(g)
    on.exit(srv$stop(), add = TRUE)
    check_ndvi_reads(g)
  })
})

test_that("writes, copies, lists and kills go through the server", {
  in_temp_wd({
    g <- host_grid_dir()
    srv <- remote_session(g)
    on.exit(srv$stop(), add = TRUE)
    setwindow("ndvi")
    v <- seq_len(37 * 38) / 3
    expect_equal(lorv_call("R_writegrid_dbl", "rout", 37L, 38L, -9999, v)$result, 1L)
    back <- lorv_call("R_readgrid_dbl", "rout", NaN, m = double(37 * 38), NAOK = TRUE)
    expect_equal(back$m, float_of(v))
    expect_true(dir.exists(file.path(g, "rout")))
    expect_equal(lorv_call("R_gridcopy", "rout", "rout2")$result, 1L)
    l <- lorv_call("R_gridlist", "", out = strrep(" ", 100))
    expect_equal(l$result, 1L)
    expect_equal(sort(strsplit(trimws(l$out), " ")[[1]]), c("ndvi", "rout", "rout2", "wind"))
    expect_equal(lorv_call("R_gridkill", "rout2")$result, 1L)
    expect_equal(lorv_call("R_gridkill", "rout2")$result, -10007L)
    b <- lorv_call("R_writeblock_dbl", "rout", 2L, 2L, 1L, 2L, -9999, c(5, 6), 0L)
    expect_equal(b$result, 1L)
    expect_equal(lorv_call("R_readblock_dbl", "rout", 2L, 2L, 1L, 2L, 0L, 0, m = double(2))$m, c(5, 6))
    # Integer grids: create, write whole, write and read a block.
    expect_equal(lorv_call("R_gridcreate", "rint", 1L)$result, 1L)
    expect_equal(lorv_call("R_gridcreate", "rint", 1L)$result, -10017L)
    expect_equal(describe("rint")$ct, 1L)
    iv <- as.integer(seq_len(37 * 38) - 500L)
    expect_equal(lorv_call("R_writegrid_int", "rint", 37L, 38L, 0L, iv)$result, 1L)
    expect_equal(lorv_call("R_readgrid_int", "rint", -1L, m = integer(37 * 38))$m, ifelse(iv == 0L, -1L, iv))
    # Transparency 1: the missing -9 keeps the cell under it.
    expect_equal(lorv_call("R_writeblock_int", "rint", 37L, 37L, 1L, 2L, -9L, c(-9L, 77L), 1L)$result, 1L)
    expect_equal(lorv_call("R_readblock_int", "rint", 37L, 37L, 1L, 2L, 1L, -1L, m = integer(12))$m,
                 c(iv[35 * 38 + 36:38], -1L, iv[36 * 38 + 36:37], 77L, -1L, rep(-1L, 4)))
    expect_equal(lorv_call("R_clear_grid_cache")$result, 1L)
  })
})

test_that("windows through the server", {
  in_temp_wd({
    g <- host_grid_dir()
    srv <- remote_session(g)
    on.exit(srv$stop(), add = TRUE)
    # The server's own window: none before the first setwindow.
    w <- getwindow()
    expect_equal(w$result, -10013L)
    expect_equal(w$y, -7L)
    expect_equal(setwindow("wind")$result, 1L)
    # A server keeps a valid window: setting it again answers -10014 with the outputs
    # filled, and making one leaves the window as it is.
    again <- setwindow("ndvi", window_args(-1, -1, -1, -1, -1, -1))
    expect_equal(again$result, -10014L)
    expect_equal(c(again$y, again$x), c(366L, 556L))
    m <- makewindow(window_args(10, 12, again$yll, again$xll, again$cs, 77))
    expect_equal(m$result, 1L)
    expect_equal(c(m$y, m$x), c(366L, 556L))
    expect_true(m$bo %in% c(0L, 1L))
    gw <- getwindow()
    expect_equal(c(gw$result, gw$y, gw$x), c(1L, 366L, 556L))
  })
})

test_that("gridserver_retire stops the server in io mode 1", {
  in_temp_wd({
    g <- host_grid_dir()
    srv <- remote_session(g)
    on.exit(srv$stop(), add = TRUE)
    expect_equal(lorv_call("R_gridserver_retire")$result, 1L)
    for (i in 1:200) { if (!pid_alive(srv$pid)) break; Sys.sleep(0.05) }
    expect_false(pid_alive(srv$pid))
  })
})

test_that("an answer to another request, or the request sent back, fails and fills nothing (io mode 1)", {
  received <- c("wrong-class" = "grd_svr::CGSvrPk_GridDescribe | GridLoad | atResponse | ErrNone",
                "wrong-action" = "grd_svr::CGSvrPk_GridOp | GridWrite | atResponse | ErrNone",
                "echo" = "grd_svr::CGSvrPk_GridOp | GridLoad | atRequest | ErrNone")
  for (fault in names(received)) {
    in_temp_wd({
      peer <- start_wrong_peer(fault)
      skip_if(is.null(peer), "lorv_fake_peer not built or did not start")
      expect_equal(gridinit(1L, "127.0.0.1", peer$port, 1L), 1L)
      r <- lorv_call("R_readgrid_dbl", "g", -1, m = rep(-5, 4))
      expect_equal(c(r$result, r$m), c(-660, rep(-5, 4)), info = fault)
      r <- lorv_call("R_readgrid_int", "g", -1L, m = rep(-5L, 4))
      expect_equal(c(r$result, r$m), c(-660L, rep(-5L, 4)), info = fault)
      expect_equal(lorv_call("R_writegrid_dbl", "g", 2L, 2L, -1, rep(1, 4))$result, -680L, info = fault)
      expect_equal(lorv_call("R_gridkill", "g")$result, -640L, info = fault)
      expect_equal(lorv_call("R_gridcopy", "g", "h")$result, -780L, info = fault)
      expect_equal(lorv_call("R_gridcreate", "g", 2L)$result, -800L, info = fault)
      l <- lorv_call("R_gridlist", "", out = strrep(" ", 10))
      expect_equal(c(l$result, l$out), c("-740", strrep(" ", 10)), info = fault)
      d <- describe("g")
      fields <- c("y", "x", "yll", "xll", "cs", "ct", "mn", "mx", "mean", "sd")
      expect_equal(c(d$result, unlist(d[fields], use.names = FALSE)), c(-740, rep(0, 10)), info = fault)
      w <- getwindow()
      expect_equal(c(w$result, w$y, w$x, w$yll, w$cs, w$bo), c(-520, rep(-7, 5)), info = fault)
      w <- setwindow("g", window_args(-7, -7, -7, -7, -7, -7))
      expect_equal(c(w$result, w$y, w$bo), c(-600, -7, -7), info = fault)
      b <- lorv_call("R_readblock_dbl", "g", 1L, 1L, 2L, 2L, 0L, -1, m = rep(-5, 4))
      expect_equal(c(b$result, b$m), c(-700, rep(-5, 4)), info = fault)
      expect_equal(lorv_call("R_writeblock_dbl", "g", 1L, 1L, 2L, 2L, -1, rep(1, 4), 0L)$result, -720L,
                   info = fault)
      expect_equal(lorv_call("R_clear_grid_cache")$result, -210L, info = fault)
      log <- unstamped(call_log_lines())
      expect_equal(sum(log == "  not the answer to the request"), 13L, info = fault)
      expect_true(paste0("                           received: ", received[[fault]]) %in% log, info = fault)
      expect_true("readgrid returned with code: -660" %in% log, info = fault)
      peer$stop()
    })
  }
})
