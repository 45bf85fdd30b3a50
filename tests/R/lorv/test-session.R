test_that("a session opens in io mode 2, refuses a second one and closes", {
  g <- grid_dir()
  on.exit({ lorv_close(); unlink(g, recursive = TRUE) }, add = TRUE)
  lorv_open(g)
  expect_equal(lorv_session()$io_mode, 2L)
  expect_equal(lorv_session()$root, g)
  e <- expect_error(lorv_open(g), class = "lorv_session_error")
  expect_match(conditionMessage(e), "open already.*io mode 2 on .*lorv_close")
  # The first session still answers.
  expect_equal(grid_info("wind")$nrow, 366L)
  expect_true(lorv_close())
  expect_false(lorv_close())
  expect_null(lorv_session())
  expect_error(grid_info("wind"), class = "lorv_session_error")
  # The library's session is closed as well: the router answers no session.
  expect_equal(lib_call("R_getwindow", 0L, 0L, 0, 0, 0, 0L)$result, -630L)
})

test_that("a session opens again after a close and after a failed open", {
  g <- grid_dir()
  on.exit({ lorv_close(); unlink(g, recursive = TRUE) }, add = TRUE)
  expect_error(lorv_open(file.path(g, "no_such_folder")), "does not exist", class = "lorv_argument_error")
  expect_null(lorv_session())
  lorv_open(g)
  lorv_close()
  lorv_open(g)
  expect_equal(grid_info("ndvi")$ncol, 38L)
})

test_that("io mode 1 opens against our server and a dead address fails at once, naming it", {
  g <- grid_dir()
  srv <- start_server(g)
  skip_if(is.null(srv), "grid_server not built or did not start")
  on.exit({ lorv_close(); srv$stop(); unlink(g, recursive = TRUE) }, add = TRUE)
  lorv_open(server = "127.0.0.1", port = srv$port)
  expect_equal(lorv_session()$io_mode, 1L)
  expect_equal(grid_info("wind")$ncol, 556L)
  lorv_close()
  srv$stop()
  # Nothing listens there now: the library would retry for minutes.
  t0 <- Sys.time()
  e <- expect_error(lorv_open(server = "127.0.0.1", port = srv$port), class = "lorv_connection_error")
  expect_lt(as.numeric(difftime(Sys.time(), t0, units = "secs")), 10)
  expect_match(conditionMessage(e), sprintf("127.0.0.1:%d", srv$port), fixed = TRUE)
  expect_null(lorv_session())
})

test_that("session arguments are checked before anything is opened", {
  cases <- list(
    list(quote(lorv_open(c("a", "b"))), "root must be one character string"),
    list(quote(lorv_open(NA_character_)), "root must be one character string"),
    list(quote(lorv_open(".", log = NA)), "log must be TRUE or FALSE"),
    list(quote(lorv_open(server = "127.0.0.1", port = 0)), "port must lie within 1..65535"),
    list(quote(lorv_open(server = "127.0.0.1", port = 3339.5)), "port must be a whole number"),
    list(quote(lorv_open(server = "", port = 3339)), "server must not be empty"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], class = "lorv_argument_error", info = deparse(case[[1]]))
  expect_null(lorv_session())
})

test_that("LORV_THREADS is set for the libraries and can be changed", {
  old <- Sys.getenv("LORV_THREADS")
  on.exit(Sys.setenv(LORV_THREADS = old), add = TRUE)
  expect_true(nzchar(old))
  expect_gte(as.integer(old), 1L)
  expect_equal(lorv_threads(), as.integer(old))
  prev <- lorv_threads(3)
  expect_equal(prev, as.integer(old))
  expect_equal(Sys.getenv("LORV_THREADS"), "3")
  expect_error(lorv_threads(0), "within 1..4096")
  expect_error(lorv_threads(2.5), "whole number")
  # Without a setting of the user's, the package's default is the cores this
  # process may run on.
  res <- system2(file.path(R.home("bin"), "Rscript"),
                 c("-e", shQuote("cat(Sys.getenv('LORV_THREADS'), lorv:::available_cores())")),
                 stdout = TRUE, env = c("LORV_THREADS=", "R_DEFAULT_PACKAGES=lorv"))
  v <- as.integer(strsplit(tail(res, 1), " ")[[1]])
  expect_equal(v[1], v[2])
  expect_gte(v[1], 1L)
})

test_that("log = TRUE writes the call log in the working folder", {
  g <- grid_dir()
  wd <- tempfile("lorv_logwd_")
  dir.create(wd)
  old <- setwd(wd)
  on.exit({ lorv_close(); setwd(old); unlink(c(g, wd), recursive = TRUE) }, add = TRUE)
  lorv_open(g, log = TRUE)
  grid_info("wind")
  lorv_close()
  log <- readLines(file.path(wd, "lorv_lib_log.txt"))
  expect_true(any(grepl("\\| Entering gridinit$", log)))
  expect_true(any(grepl("\\| griddescribe returned with code: 1$", log)))
})

test_that("unloading the package closes its session; loaded again, it opens a new one", {
  g <- grid_dir()
  on.exit(unlink(g, recursive = TRUE), add = TRUE)
  code <- sprintf(paste(
    "library(lorv); lorv_open('%s'); stopifnot(grid_info('wind')$nrow == 366L)",
    "unloadNamespace('lorv'); stopifnot(!'lorv_lib' %%in%% names(getLoadedDLLs()))",
    "library(lorv); stopifnot(is.null(lorv_session())); lorv_open('%s')",
    "cat('rows', grid_info('ndvi')$nrow, '\\n')", sep = "; "), g, g)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE, stderr = TRUE)
  expect_true(any(grepl("^rows 37", out)), info = paste(out, collapse = "\n"))
})
