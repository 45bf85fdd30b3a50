# Calls that return: Ctrl-C (SIGINT) ends any wait for a grid server within
# half a second with a lorv_interrupt condition and the session stays usable;
# a dead or silent server fails a call within lorv_open()'s timeout.

# A peer on a free loopback port that answers pings and holds every other
# request open without answering.
start_silent_peer <- function() {
  exe <- file.path(build_dir(), "lorv_fake_peer")
  if (!file.exists(exe)) return(NULL)
  out <- tempfile("peer_out_")
  pid_file <- tempfile("peer_pid_")
  system(sprintf("timeout 120 %s silent 0 110 > %s 2>&1 & echo $! > %s", shQuote(exe), shQuote(out),
                 shQuote(pid_file)))
  pid <- as.integer(readLines(pid_file, warn = FALSE)[1])
  deadline <- Sys.time() + 10
  while (Sys.time() < deadline && alive(pid)) {
    first <- if (file.exists(out)) readLines(out, n = 1, warn = FALSE) else character(0)
    if (length(first) && grepl("^listening on [0-9]+", first))
      return(list(port = as.integer(sub("^listening on ([0-9]+).*", "\\1", first)), pid = pid,
                  stop = function() if (alive(pid)) tools::pskill(pid)))
    Sys.sleep(0.05)
  }
  if (alive(pid)) tools::pskill(pid)
  NULL
}

# An interactive R child reading `lines` as typed at its prompt. `on_line(line,
# p)` sees each line of its output as it comes. Bounded by `limit` seconds.
run_child <- function(lines, on_line, limit = 60) {
  script <- tempfile("child_", fileext = ".R")
  writeLines(lines, script)
  p <- processx::process$new(file.path(R.home("bin"), "R"),
                             c("--interactive", "--no-save", "--no-restore", "--quiet", "--vanilla"),
                             stdin = script, stdout = "|", stderr = "|")
  on.exit(if (p$is_alive()) p$kill(), add = TRUE)
  seen <- list()
  deadline <- Sys.time() + limit
  while (p$is_alive() && Sys.time() < deadline) {
    p$poll_io(50)
    for (l in p$read_output_lines()) {
      seen[[length(seen) + 1L]] <- list(line = l, at = Sys.time())
      on_line(l, p)
    }
  }
  for (l in p$read_output_lines()) seen[[length(seen) + 1L]] <- list(line = l, at = Sys.time())
  list(seen = seen, err = paste(p$read_error_lines(), collapse = "\n"), alive = p$is_alive())
}

first_at <- function(seen, pattern) {
  for (s in seen) if (grepl(pattern, s$line)) return(s$at)
  NULL
}

test_that("a SIGINT 1 s into a call against a silent server is back at the prompt within 2 s, session usable", {
  skip_if_not_installed("processx")
  peer <- start_silent_peer()
  skip_if(is.null(peer), "lorv_fake_peer not built or did not start")
  on.exit(peer$stop(), add = TRUE)
  lines <- c(
    "suppressPackageStartupMessages(library(lorv))",
    sprintf('lorv_open(server = "127.0.0.1", port = %d, timeout = 30)', peer$port),
    # Caught by a handler, as an interrupt of class lorv_interrupt.
    'cat("CALL-1\\n"); r <- tryCatch(grid_list(), interrupt = function(e) e); cat("CAUGHT", class(r), "|", conditionMessage(r), "\\n")',
    # Taken by no handler: back at the prompt, the rest of the line not run.
    'cat("CALL-2\\n"); grid_list(); cat("NOT REACHED\\n")',
    'cat("PROMPT\\n")',
    # Still the same session, and the library still computes.
    'cat("SESSION", lorv_session()$io_mode, max(label_patches(matrix(c(1L, 0L, 0L, 1L), 2)), na.rm = TRUE), "\\n")',
    'q("no")')
  sent <- list()
  res <- run_child(lines, function(l, p) {
    if (l %in% c("CALL-1", "CALL-2")) {
      Sys.sleep(1)
      sent[[l]] <<- Sys.time()
      p$interrupt()
    }
  })
  out <- vapply(res$seen, `[[`, "", "line")
  expect_length(sent, 2L)
  caught <- grep("^CAUGHT", out, value = TRUE)
  expect_equal(caught, "CAUGHT lorv_interrupt interrupt condition | gridlist was interrupted by the user ")
  t1 <- first_at(res$seen, "^CAUGHT")
  t2 <- first_at(res$seen, "^PROMPT")
  expect_false(is.null(t1))
  expect_false(is.null(t2))
  if (!is.null(t1)) expect_lt(as.numeric(difftime(t1, sent[["CALL-1"]], units = "secs")), 2)
  if (!is.null(t2)) expect_lt(as.numeric(difftime(t2, sent[["CALL-2"]], units = "secs")), 2)
  expect_false("NOT REACHED" %in% out)
  expect_true("SESSION 1 2 " %in% out, info = paste(c(out, res$err), collapse = "\n"))
})

test_that("a call against a silent server fails within the timeout, with the code of no answer", {
  peer <- start_silent_peer()
  skip_if(is.null(peer), "lorv_fake_peer not built or did not start")
  on.exit({ lorv_close(); peer$stop() }, add = TRUE)
  lorv_open(server = "127.0.0.1", port = peer$port, timeout = 1.5)
  t0 <- Sys.time()
  e <- expect_error(grid_list(), class = "lorv_error")
  took <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  expect_equal(e$code, -631L)
  expect_gt(took, 1.2)  # three attempts were made, not one
  expect_lt(took, 1.6)
})

test_that("a server killed mid-session fails the next call within the timeout, not minutes", {
  g <- grid_dir()
  srv <- start_server(g)
  skip_if(is.null(srv), "grid_server not built or did not start")
  on.exit({ lorv_close(); srv$stop(); unlink(g, recursive = TRUE) }, add = TRUE)
  lorv_open(server = "127.0.0.1", port = srv$port, timeout = 2)
  expect_true("wind" %in% grid_list())
  srv$stop()
  t0 <- Sys.time()
  e <- expect_error(grid_list(), class = "lorv_error")
  expect_equal(e$code, -631L)
  expect_lt(as.numeric(difftime(Sys.time(), t0, units = "secs")), 2.5)
  # The session is still there; closing it works and a new one opens.
  expect_true(lorv_close())
  expect_error(lorv_open(server = "127.0.0.1", port = srv$port, timeout = 2), class = "lorv_connection_error")
})

test_that("timeout is checked and the interrupt code is documented", {
  expect_error(lorv_open(server = "127.0.0.1", timeout = 0), class = "lorv_argument_error")
  expect_error(lorv_open(server = "127.0.0.1", timeout = NA), "timeout must not be NA")
  expect_error(lorv_open(server = "127.0.0.1", timeout = "5"), class = "lorv_argument_error")
  m <- lorv:::code_meaning("gridlist", -99L)
  expect_equal(m$name, "interrupted")
  # -99 from any operation becomes the interrupt condition, never a lorv_error.
  cond <- tryCatch(lorv:::lorv_fail("spread", -99L), condition = function(c) c)
  expect_s3_class(cond, c("lorv_interrupt", "interrupt", "condition"), exact = TRUE)
  expect_equal(cond$operation, "spread")
})
