test_that("lorv_server serves the grids of its folder in io mode 1", {
  d <- lorv_example()
  on.exit(unlink(d, recursive = TRUE), add = TRUE)
  local_w <- with_example(function(e) read_grid("wind"))
  srv <- lorv_server(d, port = 0)
  on.exit(close(srv), add = TRUE, after = FALSE)
  expect_s3_class(srv, "lorv_server")
  expect_gt(srv$port, 0)
  expect_true(pid_alive(srv$pid))
  expect_match(format(srv)[1], sprintf("127.0.0.1:%d, pid %d, running", srv$port, srv$pid), fixed = TRUE)
  expect_output(print(srv), "root: ", fixed = TRUE)

  lorv_open(server = srv$address, port = srv$port)
  on.exit(lorv_close(), add = TRUE, after = FALSE)
  remote_w <- read_grid("wind")
  expect_identical(unname(remote_w[, ]), unname(local_w[, ]))
  write_grid(remote_w, "wind_remote")
  lorv_close()
  # Written by the server into its folder.
  expect_true(dir.exists(file.path(d, "wind_remote")))

  expect_true(close(srv))
  expect_false(pid_alive(srv$pid))
  expect_null(srv$process)
  expect_match(format(srv)[1], "stopped", fixed = TRUE)
  expect_false(close(srv))  # a second close does nothing
})

test_that("a server that cannot listen is an error saying why", {
  d <- lorv_example()
  on.exit(unlink(d, recursive = TRUE), add = TRUE)
  srv <- lorv_server(d, port = 0)
  on.exit(close(srv), add = TRUE, after = FALSE)
  err <- expect_error(lorv_server(d, port = srv$port), class = "lorv_server_error")
  expect_match(conditionMessage(err), "exited with status 1")
  expect_match(conditionMessage(err), "cannot listen")
  expect_error(lorv_server(file.path(d, "no_such_folder")), class = "lorv_argument_error")
  expect_error(lorv_server(d, port = 70000), class = "lorv_argument_error")
  expect_error(lorv_server(d, port = 0, 5000), class = "lorv_argument_error")
})

test_that("a server whose handle is collected is stopped", {
  d <- lorv_example()
  on.exit(unlink(d, recursive = TRUE), add = TRUE)
  pid <- local(lorv_server(d, port = 0)$pid)
  expect_true(pid_alive(pid))
  gc()
  expect_true(wait_until(function() { gc(); !pid_alive(pid) }, 5))
})

test_that("server options pass to the program, and its refusals come back", {
  d <- lorv_example()
  on.exit(unlink(d, recursive = TRUE), add = TRUE)
  srv <- lorv_server(d, port = 0, header_timeout = 4000, idle_timeout = 30000)
  expect_true(all(c("--header-timeout", "4000", "--idle-timeout", "30000") %in% srv$args))
  expect_true(close(srv))
  err <- expect_error(lorv_server(d, port = 0, no_such_option = 1), class = "lorv_server_error")
  expect_match(conditionMessage(err), "exited with status 2")
  expect_match(conditionMessage(err), "unknown option --no-such-option", fixed = TRUE)
  expect_error(lorv_server(d, port = 0, BadName = 1), class = "lorv_argument_error")
  # One that has no time to start is stopped and said so.
  expect_error(lorv_server(d, port = 0, timeout = 1e-6), "did not listen within", class = "lorv_server_error")
})

test_that("stop() waits its grace, and reports what the server said", {
  d <- lorv_example()
  on.exit(unlink(d, recursive = TRUE), add = TRUE)
  srv <- lorv_server(d, port = 0)
  # A refused argument leaves the server running.
  expect_error(srv$stop(grace = -1), class = "lorv_argument_error")
  expect_error(close(srv, grace = NA), class = "lorv_argument_error")
  expect_true(pid_alive(srv$pid))
  expect_true(srv$stop(grace = 5))
  expect_equal(srv$status, 0L)
  expect_true(any(grepl("^grid_server stopped", srv$output)))
  expect_false(pid_alive(srv$pid))
})
