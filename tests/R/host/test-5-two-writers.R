# Two writers on one folder at the same time, as the demo runs them: our grid
# server (written to by a second R process in io mode 1) beside this R session in
# io mode 2. Each writes its own half of one grid, block after block: both halves
# land. Then the user's grids and files named like temporaries, through R.

# A second R process that writes rows `rows` of `grid` through the server at
# `port` (or, with `root`, in io mode 2 on that folder), `rounds` times (value
# base + round), once the file `go` exists; it writes the codes it got into `out`.
start_remote_writer <- function(port, grid, rows, base, rounds, go, out, root = NULL) {
  init <- if (is.null(root)) sprintf('call("R_gridinit", 1L, "127.0.0.1", %dL, 0L)$result == 1L', port)
          else sprintf('call("R_gridinit", 2L, "%s", 0L, 0L)$result == 1L', root)
  script <- tempfile("writer_", fileext = ".R")
  writeLines(c(
    sprintf('dyn.load("%s")', file.path(lorv_build_dir(), "lorv_lib.so")),
    'call <- function(name, ...) .C(name, result = integer(1), ..., PACKAGE = "lorv_lib")',
    sprintf('stopifnot(%s)', init),
    sprintf('w <- call("R_setwindow", "wind", y = 0L, x = 0L, yll = 0, xll = 0, cs = 0, bo = 0L)'),
    sprintf('deadline <- Sys.time() + 30; while (!file.exists("%s") && Sys.time() < deadline) Sys.sleep(0.01)', go),
    'codes <- integer(0)',
    sprintf('for (r in seq_len(%d)) codes <- c(codes, call("R_writeblock_int", "%s", %dL, 1L, %dL, w$x, -1L,',
            rounds, grid, min(rows), length(rows)),
    sprintf('  rep(as.integer(%d + r), %d * w$x), 0L)$result)', base, length(rows)),
    sprintf('writeLines(as.character(codes), "%s")', out)
  ), script)
  processx::process$new(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                        stdout = NULL, stderr = "|")
}

test_that("a grid server and an io-mode-2 session writing halves of one grid at once both land", {
  skip_if_not_installed("processx")
  in_temp_wd({
    g <- host_grid_dir()
    srv <- start_grid_server(g)
    skip_if(is.null(srv), "grid_server not built or did not start")
    on.exit(srv$stop(), add = TRUE)
    expect_equal(gridinit(2L, g, 0L, 0L), 1L)
    w <- setwindow("wind")
    ny <- w$y
    nx <- w$x
    expect_equal(lorv_call("R_writegrid_int", "shared", ny, nx, -1L, rep(7L, ny * nx))$result, 1L)
    half <- ny %/% 2L
    rounds <- 8
    go <- file.path(tempdir(), paste0("go_", Sys.getpid()))
    out <- tempfile("codes_")
    unlink(go)
    p <- start_remote_writer(srv$port, "shared", seq_len(half), 1000L, rounds, go, out)
    on.exit(if (p$is_alive()) p$kill(), add = TRUE)
    # This session reads the grid first, so that its cells are cached when the
    # other writer changes the grid under it.
    expect_equal(lorv_call("R_readblock_int", "shared", 1L, 1L, 1L, 1L, 0L, -1L, m = integer(1))$m, 7L)
    file.create(go)
    mine <- integer(0)
    bottom <- (half + 1):ny
    for (r in seq_len(rounds)) {
      mine <- c(mine, lorv_call("R_writeblock_int", "shared", half + 1L, 1L, length(bottom), nx, -1L,
                                rep(2000L + r, length(bottom) * nx), 0L)$result)
    }
    p$wait(60000)
    expect_false(p$is_alive())
    expect_equal(mine, rep(1L, rounds))
    expect_equal(readLines(out), rep("1", rounds))
    expect_equal(lorv_call("R_clear_grid_cache")$result, 1L)
    got <- lorv_call("R_readgrid_int", "shared", -1L, m = integer(ny * nx))$m
    top <- seq_len(half * nx)
    expect_true(all(got[top] == 1000L + rounds))
    expect_true(all(got[-top] == 2000L + rounds))
    ref <- gdal_cells(file.path(g, "shared"))
    skip_if(is.null(ref), "gdal_translate is not installed")
    expect_equal(ref$cells, got)
  })
})

test_that("two io-mode-2 R sessions writing halves of one grid at once both land", {
  skip_if_not_installed("processx")
  in_temp_wd({
    g <- host_grid_dir()
    expect_equal(gridinit(2L, g, 0L, 0L), 1L)
    w <- setwindow("wind")
    ny <- w$y
    nx <- w$x
    expect_equal(lorv_call("R_writegrid_int", "pair", ny, nx, -1L, rep(7L, ny * nx))$result, 1L)
    half <- ny %/% 2L
    rounds <- 8
    go <- file.path(tempdir(), paste0("go2_", Sys.getpid()))
    out <- tempfile("codes_")
    unlink(go)
    p <- start_remote_writer(0L, "pair", seq_len(half), 1000L, rounds, go, out, root = g)
    on.exit(if (p$is_alive()) p$kill(), add = TRUE)
    expect_equal(lorv_call("R_readblock_int", "pair", ny, 1L, 1L, 1L, 0L, -1L, m = integer(1))$m, 7L)
    file.create(go)
    mine <- integer(0)
    bottom <- (half + 1L):ny
    for (r in seq_len(rounds)) {
      mine <- c(mine, lorv_call("R_writeblock_int", "pair", half + 1L, 1L, length(bottom), nx, -1L,
                                rep(3000L + r, length(bottom) * nx), 0L)$result)
    }
    p$wait(60000)
    expect_false(p$is_alive())
    expect_equal(mine, rep(1L, rounds))
    expect_equal(readLines(out), rep("1", rounds))
    # This session's cached cells follow what the other session wrote.
    got <- lorv_call("R_readgrid_int", "pair", -1L, m = integer(ny * nx))$m
    top <- seq_len(half * nx)
    expect_true(all(got[top] == 1000L + rounds))
    expect_true(all(got[-top] == 3000L + rounds))
  })
})

test_that("the user's grids and files named like temporaries survive every entry point, through R", {
  in_temp_wd({
    g <- host_grid_dir()
    users <- c("lvtemp01_2019", "lvnorth1_2020", "lvjuly20_2021")
    for (u in users) {
      dir.create(file.path(g, u))
      file.copy(list.files(file.path(g, "wind"), full.names = TRUE), file.path(g, u))
    }
    writeLines("notes", file.path(g, "notes.lorv-tmp-32000-1"))
    dir.create(file.path(g, "keep.lorv-tmp-32000-7"))
    writeLines("thesis", file.path(g, "keep.lorv-tmp-32000-7", "thesis.txt"))
    dir.create(file.path(g, "lvn00oow_0000"))
    writeLines("1,2", file.path(g, "lvn00oow_0000", "data.csv"))
    before <- sort(list.files(g, recursive = TRUE, all.files = TRUE))
    expect_equal(gridinit(2L, g, 0L, 0L), 1L)  # settles the folder at start
    w <- setwindow("wind")
    n <- w$y * w$x
    wind <- lorv_call("R_readgrid_int", "wind", -1L, m = integer(n))$m
    expect_equal(describe("absent")$result, -10007L)  # a look at a missing grid settles too
    l <- lorv_call("R_gridlist", "", out = strrep(" ", 200))
    expect_equal(l$result, 1L)
    expect_true(all(users %in% strsplit(trimws(l$out), " ")[[1]]))
    for (u in users) expect_equal(lorv_call("R_readgrid_int", u, -1L, m = integer(n))$m, wind)
    # Written and copied onto like any grid; writes beside them take nothing.
    v <- wind + 1L
    expect_equal(lorv_call("R_writegrid_int", "lvjuly20_2021", w$y, w$x, -1L, v)$result, 1L)
    expect_equal(lorv_call("R_writegrid_int", "wind", w$y, w$x, -1L, v)$result, 1L)
    expect_equal(lorv_call("R_gridcopy", "lvjuly20_2021", "lvjuly21_2021")$result, 1L)
    expect_equal(lorv_call("R_readgrid_int", "lvjuly21_2021", -1L, m = integer(n))$m, ifelse(v == -1L, -1L, v))
    .C("clean_up", PACKAGE = "lorv_lib")
    expect_equal(gridinit(2L, g, 0L, 0L), 1L)
    after <- sort(list.files(g, recursive = TRUE, all.files = TRUE))
    # Everything but the files of the two grids rewritten whole is there as it was.
    kept <- before[!grepl("^(wind|lvjuly20_2021)/", before)]
    expect_equal(setdiff(kept, after), character(0))
    expect_equal(readLines(file.path(g, "keep.lorv-tmp-32000-7", "thesis.txt")), "thesis")
    expect_equal(readLines(file.path(g, "lvn00oow_0000", "data.csv")), "1,2")
    expect_equal(lorv_call("R_readgrid_int", "lvtemp01_2019", -1L, m = integer(n))$m, wind)
  })
})
