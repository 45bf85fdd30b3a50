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

# Long calls: one row per call. `setup` makes its input (not timed), `call` is
# interrupted `delay` s (default 1) after it starts, `op` names the operation
# in the lorv_interrupt condition (NA: a loop of short calls, where the
# interrupt may also land in R between two of them, so any interrupt will do),
# `check` runs in the child afterwards and must print `want`, by default what
# it prints in this process, which was never interrupted; `ready`, a function
# polled here, says when the library call has begun (the delay counts from
# then). With `toplevel` no
# handler takes the interrupt: R must be back at its prompt.
run_interrupt_cases <- function(cases, prelude, limit) {
  lines <- prelude
  for (k in cases) {
    lines <- c(lines, k$setup,
               if (isTRUE(k$toplevel))
                 # Taken by no handler: back at the prompt, the rest of the line not run.
                 c(sprintf('cat("CALL-%s\\n"); r <- %s; cat("NOT REACHED\\n")', k$id, k$call),
                   sprintf('r <- NULL; cat("CAUGHT-%s at the prompt\\n")', k$id))
               else
                 sprintf(paste0('cat("CALL-%s\\n"); r <- tryCatch({%s; "FINISHED"}, interrupt = function(e) e); ',
                                'cat("CAUGHT-%s", class(r), "|", if (is.character(r)) r else conditionMessage(r), "\\n")'),
                         k$id, k$call, k$id),
               sprintf('cat("CHECK-%s", format(%s, digits = 15), "\\n")', k$id, k$check),
               "rm(r); invisible(gc())")
  }
  lines <- c(lines, 'q("no")')
  ids <- vapply(cases, `[[`, "", "id")
  delays <- vapply(cases, function(k) if (is.null(k$delay)) 1 else k$delay, 0)
  names(delays) <- ids
  readies <- setNames(lapply(cases, `[[`, "ready"), ids)
  sent <- list()
  res <- run_child(lines, function(l, p) {
    if (grepl("^CALL-", l)) {
      id <- sub("^CALL-", "", l)
      # A slow machine may spend the first seconds in R before the library is
      # called: where the case can tell, wait (bounded) until it has begun.
      if (!is.null(readies[[id]])) {
        until <- Sys.time() + 30
        while (!readies[[id]]() && Sys.time() < until) Sys.sleep(0.02)
      }
      Sys.sleep(delays[[id]])
      sent[[id]] <<- Sys.time()
      p$interrupt()
    }
  }, limit = limit)
  out <- vapply(res$seen, `[[`, "", "line")
  info <- paste(c(tail(out, 30), res$err), collapse = "\n")
  for (k in cases) {
    caught <- grep(sprintf("^CAUGHT-%s ", k$id), out, value = TRUE)
    expect_length(caught, 1L)
    if (isTRUE(k$toplevel)) {
      expect_equal(caught, sprintf("CAUGHT-%s at the prompt", k$id))
    } else if (is.na(k$op)) {
      expect_match(caught, " interrupt condition \\|", info = k$id)
    } else {
      expect_equal(caught, sprintf("CAUGHT-%s lorv_interrupt interrupt condition | %s was interrupted by the user ",
                                   k$id, k$op), info = info)
    }
    back <- first_at(res$seen, sprintf("^CAUGHT-%s ", k$id))
    expect_false(is.null(back) || is.null(sent[[k$id]]), label = k$id)
    if (!is.null(back) && !is.null(sent[[k$id]]))
      expect_lt(as.numeric(difftime(back, sent[[k$id]], units = "secs")), 2, label = k$id)
    want <- if (is.null(k$want)) format(eval(parse(text = k$check)), digits = 15) else k$want
    expect_true(sprintf("CHECK-%s %s ", k$id, want) %in% out, info = paste(k$id, info, sep = "\n"))
  }
  expect_false("NOT REACHED" %in% out)
  expect_false(res$alive)
}

compute_cases <- list(
  list(id = "spread", setup = "x <- matrix(1, 8000, 8000)", call = "cost_spread(x, c(4000, 4000), 1e9)",
       op = "spread", check = "sum(cost_spread(matrix(c(1, 2, 3, 1, NA, 1, 2, 1, 1), 3), c(2, 1), 5), na.rm = TRUE)"),
  # Every cell drains into column 1 and so into the start cell: 64 M cells
  # wetted. The R side takes about the first second to lay out the cells.
  list(id = "wet", setup = "x <- matrix(16L, 8000, 8000); x[, 1] <- 64L", call = "wet_spread(x, 1e-6, c(1, 1), 1e9)",
       op = "wetspread", delay = 1.6, check = "sum(wet_spread(matrix(c(64L, 64L, 16L, 16L), 2), 0.5, c(1, 1), 3))"),
  list(id = "pairs", setup = "set.seed(3); x <- matrix(runif(3500^2), 3500)", call = "all_pairs(x)",
       op = "floyd_warshall", check = "sum(all_pairs(matrix(c(0, 1, 5, 1, 0, 1, 5, 1, 0), 3)))"),
  list(id = "smooth_direct", setup = "set.seed(4); x <- matrix(runif(4000^2), 4000)",
       call = 'kernel_smooth(x, 61, "direct")', op = "kernel_smooth",
       check = 'sum(kernel_smooth(matrix(1:25 + 0, 5), 3, "direct"))'),
  # A wide kernel: each of the tasks the threads share takes many seconds, so
  # the other threads must leave theirs too.
  list(id = "smooth_wide", setup = "set.seed(4); x <- matrix(runif(4000^2), 4000)",
       call = 'kernel_smooth(x, 201, "direct")', op = "kernel_smooth",
       check = 'sum(kernel_smooth(matrix(1:49 + 0, 7), 5, "direct"))'),
  list(id = "smooth_prompt", setup = "set.seed(4); x <- matrix(runif(4000^2), 4000)",
       call = 'kernel_smooth(x, 61, "direct")', op = NA, toplevel = TRUE,
       check = 'sum(kernel_smooth(matrix(1:25 + 0, 5), 3, "direct"))'),
  # A running sum or a patch scan of 64 M cells takes well under 2 s: a loop
  # of them is interrupted, inside a call or between two.
  list(id = "smooth_running", setup = "set.seed(5); x <- matrix(runif(8000^2), 8000)",
       call = 'for (i in 1:40) kernel_smooth(x, 5, "running")', op = NA,
       check = 'sum(kernel_smooth(matrix(1:25 + 0, 5), 3, "running"))'),
  list(id = "patches", setup = "set.seed(6); x <- matrix(sample(0:1, 8000^2, TRUE), 8000)",
       call = "for (i in 1:40) label_patches(x)", op = NA,
       check = "max(label_patches(matrix(c(1L, 0L, 0L, 1L, 1L, 0L, 0L, 0L, 1L), 3), 4), na.rm = TRUE)"),
  list(id = "upscale", setup = "set.seed(7); x <- matrix(runif(8000^2), 8000)",
       call = "for (i in 1:200) upscale(x, 3)", op = NA, check = "sum(upscale(matrix(1:36 + 0, 6), 2))")
)

# Megabytes free on the file system of `path`, NA when df cannot tell.
disk_free_mb <- function(path) {
  out <- tryCatch(system2("df", c("-Pm", shQuote(path)), stdout = TRUE), error = function(e) character())
  if (length(out) < 2L) return(NA_real_)
  as.numeric(strsplit(trimws(out[2]), "[[:space:]]+")[[1]][4])
}

# Megabytes of memory this machine can still give, NA when it does not say.
mem_available_mb <- function() {
  line <- grep("^MemAvailable:", tryCatch(readLines("/proc/meminfo"), error = function(e) character()), value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(sub("^MemAvailable:[[:space:]]*([0-9]+).*", "\\1", line[1])) / 1024
}

# The children hold a few copies of matrices of 64 M or 144 M cells.
skip_unless_memory <- function(mb) {
  free <- mem_available_mb()
  skip_if(is.na(free) || free < mb, sprintf("less than %d MB of memory available", mb))
}

child_prelude <- 'Sys.setenv(LORV_THREADS = "2"); suppressPackageStartupMessages(library(lorv))'

test_that("a SIGINT 1 s into a long computation is back within 2 s with a lorv_interrupt, session still works", {
  skip_if_not_installed("processx")
  skip_unless_memory(4000)
  run_interrupt_cases(compute_cases, child_prelude, limit = 240)
})

test_that("a SIGINT into a long read or write of a grid is back within 2 s; the grid keeps its old cells", {
  skip_if_not_installed("processx")
  d <- tempfile("lorv_sigint_")
  dir.create(d)
  on.exit(unlink(d, recursive = TRUE), add = TRUE)
  # 12,000 x 12,000 float cells (576 MB on disk) go row by row, straight
  # between the matrix and the grid IO library.
  n <- 12000
  skip_unless_memory(6000)
  skip_if(is.na(free <- disk_free_mb(d)) || free < 4000, "less than 4 GB free for the grid")
  files <- 'paste(sort(list.files(d, recursive = TRUE, all.files = TRUE)), collapse = ",")'
  same <- sprintf('identical(unname(read_grid("big")[, ]), old) && identical(%s, before)', files)
  prelude <- c(child_prelude, sprintf('d <- "%s"; lorv_open(d)', d),
               sprintf("w <- grid_window(0, 0, 1, %d, %d); stopifnot(w$block_only)", n, n),
               sprintf("old <- matrix(as.double(seq_len(%d) %%%% 251), %d, %d); write_grid(old, \"big\")", n * n, n, n),
               sprintf("before <- %s; invisible(read_grid(\"big\"))", files))
  # The write has begun once its new grid shows in the folder.
  started <- function() length(list.files(d, all.files = TRUE, no.. = TRUE)) > 1L
  cases <- list(
    list(id = "write", setup = "new <- old + 1", call = 'write_grid(new, "big", overwrite = TRUE)', op = "writegrid",
         check = same, want = "TRUE", ready = started, delay = 0.2),
    list(id = "read", setup = "rm(new)", call = 'read_grid("big")', op = "readgrid", check = same, want = "TRUE",
         delay = 0.5))
  run_interrupt_cases(cases, prelude, limit = 120)
})
