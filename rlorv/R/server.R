# A grid server started from R: the installed package's grid_server program,
# run as a child process (processx) on a folder, for io mode 1 sessions.
#
# The handle is an environment, so that stopping it is seen by every copy of
# it and a finalizer can stop the server when the last reference goes (and
# when R ends).

grid_server_path <- function() {
  dir <- lorv_lib_dir()
  exe <- if (nzchar(dir)) file.path(dir, "grid_server") else ""
  if (!nzchar(exe) || !file.exists(exe))
    stop(lorv_condition(paste0("grid_server is not installed with the package",
                               if (nzchar(dir)) paste0(" (looked in ", dir, ")") else "",
                               "; install lorv from its source tarball or with the project's build"),
                        "lorv_setup_error", call = sys.call(-1)))
  exe
}

# Extra server options as command line words: `header_timeout = 5000` gives
# "--header-timeout 5000", `flag = TRUE` gives "--flag", FALSE leaves it out.
server_option_args <- function(opts) {
  if (!length(opts)) return(character())
  nm <- names(opts)
  if (is.null(nm) || any(!nzchar(nm)) || anyDuplicated(nm))
    arg_error("every server option in ... must be named, once each", sys.call(-1))
  bad <- !grepl("^[a-z][a-z0-9_]*$", nm)
  if (any(bad))
    arg_error(sprintf("server option names are lower-case words joined by '_', not %s",
                      paste(sQuote(nm[bad], FALSE), collapse = ", ")), sys.call(-1))
  out <- character()
  for (i in seq_along(opts)) {
    v <- opts[[i]]
    flag <- paste0("--", gsub("_", "-", nm[i], fixed = TRUE))
    if (is.logical(v) && length(v) == 1L && !is.na(v)) {
      if (v) out <- c(out, flag)
    } else if ((is.numeric(v) || is.character(v)) && length(v) == 1L && !is.na(v)) {
      out <- c(out, flag, if (is.numeric(v)) format(v, scientific = FALSE) else v)
    } else {
      arg_error(sprintf("server option %s must be one number, string, TRUE or FALSE, not %s", nm[i],
                        describe_value(v)), sys.call(-1))
    }
  }
  out
}

read_lines_if <- function(path) {
  if (!file.exists(path)) return(character())
  tryCatch(readLines(path, warn = FALSE), error = function(e) character())
}

lorv_server <- function(root, port = 3339, ..., listen = "127.0.0.1", log = NULL, timeout = 10) {
  check_string(root, "root")
  if (!dir.exists(root)) arg_error(sprintf("root folder %s does not exist", root))
  root <- normalizePath(root)
  port <- check_count(port, "port", 0, 65535)
  check_string(listen, "listen")
  if (!is.null(log)) {
    check_string(log, "log")
    log <- file.path(normalizePath(dirname(log), mustWork = FALSE), basename(log))
  }
  timeout <- check_number(timeout, "timeout", above = 0)
  extra <- server_option_args(list(...))
  exe <- grid_server_path()

  args <- c("--root", root, "--port", as.character(port), "--listen", listen,
            if (!is.null(log)) c("--log", log), extra)
  files <- tempfile("lorv_server_")
  dir.create(files)
  out <- file.path(files, "stdout.txt")
  err <- file.path(files, "stderr.txt")
  # Output goes to files, never to pipes nobody reads; cleanup kills the
  # process should the handle be collected before its finalizer runs.
  p <- processx::process$new(exe, args, stdout = out, stderr = err, cleanup = TRUE, cleanup_tree = TRUE)
  # Until the handle is made, an interrupt or error here must not leave it running.
  started <- FALSE
  on.exit(if (!started) {
    if (p$is_alive()) p$kill()
    unlink(files, recursive = TRUE)
  }, add = TRUE)

  # It says "grid_server listening on ADDR:PORT root DIR" once it accepts connections.
  pattern <- "^grid_server listening on (.*):([0-9]+) root "
  deadline <- Sys.time() + timeout
  line <- character()
  repeat {
    line <- grep(pattern, read_lines_if(out), value = TRUE)
    if (length(line) || !p$is_alive() || Sys.time() > deadline) break
    Sys.sleep(0.02)
  }
  if (!length(line)) {
    alive <- p$is_alive()
    if (alive) p$kill()
    p$wait(1000)
    status <- p$get_exit_status()
    said <- c(read_lines_if(err), read_lines_if(out))
    msg <- if (alive) sprintf("grid_server did not listen within %g s (stopped)", timeout)
           else sprintf("grid_server exited with status %s before it listened", format(status))
    said <- said[nzchar(said) & !grepl("^usage:|^ ", said)]
    if (length(said)) msg <- paste0(msg, ": ", paste(said, collapse = "; "))
    stop(lorv_condition(msg, "lorv_server_error", status = status))
  }
  m <- regmatches(line[1], regexec(pattern, line[1]))[[1]]

  h <- new.env(parent = emptyenv())
  h$process <- p
  h$pid <- p$get_pid()
  h$address <- m[2]
  h$port <- as.integer(m[3])
  h$root <- root
  h$log <- log
  h$files <- files
  h$args <- args
  h$stop <- function(grace = 2) {
    grace <- check_number(grace, "grace", 0, 3600)
    stop_server(h, grace)
  }
  class(h) <- "lorv_server"
  reg.finalizer(h, function(e) try(stop_server(e, 0.5), silent = TRUE), onexit = TRUE)
  started <- TRUE
  h
}

# SIGTERM, which the server answers by closing its listener and ending;
# SIGKILL if it has not ended after `grace` seconds.
stop_server <- function(h, grace = 2) {
  p <- h$process
  if (is.null(p)) return(invisible(FALSE))
  was_alive <- p$is_alive()
  if (was_alive) {
    p$signal(tools::SIGTERM)
    p$wait(timeout = as.integer(grace * 1000))
    if (p$is_alive()) {
      p$kill()
      p$wait(1000)
    }
  }
  h$status <- p$get_exit_status()
  h$output <- c(read_lines_if(file.path(h$files, "stdout.txt")), read_lines_if(file.path(h$files, "stderr.txt")))
  unlink(h$files, recursive = TRUE)
  h$process <- NULL
  invisible(was_alive)
}

close.lorv_server <- function(con, grace = 2, ...) {
  grace <- check_number(grace, "grace", 0, 3600)
  invisible(stop_server(con, grace))
}

lorv_server_running <- function(x) !is.null(x$process) && x$process$is_alive()

format.lorv_server <- function(x, ...) {
  state <- if (lorv_server_running(x)) "running"
           else if (is.null(x$process)) sprintf("stopped (exit status %s)", format(x$status))
           else sprintf("ended (exit status %s)", format(x$process$get_exit_status()))
  c(sprintf("<lorv grid server> %s:%d, pid %d, %s", x$address, x$port, x$pid, state),
    sprintf("  root: %s", x$root),
    if (!is.null(x$log)) sprintf("  log:  %s", x$log),
    if (lorv_server_running(x))
      sprintf("  connect with lorv_open(server = \"%s\", port = %d)", x$address, x$port))
}

print.lorv_server <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}
