# A session opened on the handle of a grid server started from R: the handle
# gives the address, the port and the folder; a stopped server or another
# port is refused before anything is tried.

test_that("lorv_open(server = <lorv_server>) takes host, port and folder from the handle", {
  skip_if_not_installed("processx")
  g <- grid_dir()
  on.exit(unlink(g, recursive = TRUE), add = TRUE)
  local_w <- local({
    lorv_open(g)
    on.exit(lorv_close())
    read_grid("wind")
  })
  srv <- tryCatch(lorv_server(g, port = 0), lorv_setup_error = function(e) NULL)
  skip_if(is.null(srv), "grid_server is not installed with the package")
  on.exit(close(srv), add = TRUE, after = FALSE)

  lorv_open(server = srv, timeout = 5)
  on.exit(lorv_close(), add = TRUE, after = FALSE)
  s <- lorv_session()
  expect_equal(s$io_mode, 1L)
  expect_equal(s$server, srv$address)
  expect_equal(s$port, srv$port)
  expect_equal(s$root, srv$root)
  remote_w <- read_grid("wind")
  expect_identical(unname(remote_w[, ]), unname(local_w[, ]))
  expect_true(lorv_close())

  # A root given beside the handle is kept.
  lorv_open(tempdir(), server = srv, timeout = 5)
  expect_equal(lorv_session()$root, tempdir())
  lorv_close()

  e <- expect_error(lorv_open(server = srv, port = if (srv$port == 1L) 2L else srv$port - 1L),
                    class = "lorv_argument_error")
  expect_match(conditionMessage(e), sprintf("the port %d of the server handle", srv$port), fixed = TRUE)
  expect_null(lorv_session())
  # The handle's own port may be named.
  lorv_open(server = srv, port = srv$port, timeout = 5)
  expect_equal(lorv_session()$port, srv$port)
  lorv_close()

  close(srv)
  e <- expect_error(lorv_open(server = srv), class = "lorv_argument_error")
  expect_match(conditionMessage(e), "not running", fixed = TRUE)
  expect_null(lorv_session())
})
