# Sessions: one per R process, in process (io mode 2) or against a grid
# server (io mode 1).

lorv_open <- function(root, server = NULL, port = 3339, log = FALSE, timeout = 10) {
  check_flag(log, "log")
  timeout <- check_number(timeout, "timeout", lower = 0.01, upper = 86400)
  if (!is.null(.lorv$session))
    stop(lorv_condition(sprintf("a lorv session is open already (%s); close it with lorv_close() first",
                                session_label(.lorv$session)), "lorv_session_error"))
  if (is.null(server)) {
    check_string(root, "root")
    if (!dir.exists(root)) arg_error(sprintf("root folder %s does not exist", root))
    root <- normalizePath(root)
    forget_types()
    r <- lorv_c("R_gridinit", 2L, root, 0L, as.integer(log))
    if (r$result != 1L) lorv_fail("gridinit", r$result)
    # The library keeps its access window (and the folder its grid cache
    # reads from) across sessions; a window of an earlier session points at
    # that session's folder, so this session starts as if there were none.
    .lorv$session <- list(io_mode = 2L, root = root, server = NULL, port = NA_integer_, window_set = FALSE)
  } else {
    root <- if (missing(root)) NULL else root
    if (inherits(server, "lorv_server")) {
      h <- server_handle_address(server, if (missing(port)) NULL else port)
      server <- h$host
      port <- h$port
      # The server's folder is on this machine: projections and raster files
      # are read from it, unless the caller names another.
      if (is.null(root)) root <- h$root
    }
    check_string(server, "server")
    port <- check_count(port, "port", 1, 65535)
    if (!is.null(root)) check_string(root, "root", allow_empty = TRUE)
    # The library retries a dead server for minutes; find out first, quickly.
    probe_server(server, port, min(timeout, getOption("lorv.connect_timeout", 3)))
    set_client_timing(timeout)
    r <- lorv_c("R_gridinit", 1L, server, port, as.integer(log))
    if (r$result != 1L) lorv_fail("gridinit", r$result)
    # The grid server's window is the server's: it stands for this session too.
    .lorv$session <- list(io_mode = 1L, root = root, server = server, port = port,
                          window_set = TRUE)
  }
  invisible(lorv_session())
}

lorv_close <- function() {
  was_open <- !is.null(.lorv$session)
  if (!is.null(.lorv$dll)) lorv_c_void("clean_up")
  if (!is.null(.lorv$dll)) lorv_c("R_lorv_set_client_timing", 0L, 0L, 0L)  # the .C pairs' schedule again
  .lorv$session <- NULL
  forget_types()
  invisible(was_open)
}

lorv_session <- function() {
  s <- .lorv$session
  if (is.null(s)) return(NULL)
  # What the session keeps for itself about the window stays inside.
  structure(s[setdiff(names(s), c("window_set", "window_grid"))], class = "lorv_session")
}

format.lorv_session <- function(x, ...) {
  w <- if (!is.null(.lorv$session)) tryCatch(current_window(), error = function(e) NULL)
  c(sprintf("lorv session: %s", session_label(x)),
    if (x$io_mode == 1L && !is.null(x$root)) sprintf("grid folder : %s", x$root),
    sprintf("window      : %s", if (is.null(w)) "none set" else format(w)))
}

print.lorv_session <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}

summary.lorv_session <- function(object, ...) unclass(object)

# clean_up has no return-code slot.
lorv_c_void <- function(.op) invisible(do.call(.C, list(lorv_symbol(.op))))

session_label <- function(s) {
  if (s$io_mode == 2L) sprintf("io mode 2 on %s", s$root)
  else sprintf("io mode 1 with the grid server at %s:%d", s$server, s$port)
}

need_session <- function() {
  if (is.null(.lorv$session))
    stop(lorv_condition("no lorv session is open; open one with lorv_open()", "lorv_session_error",
                        call = sys.call(-1)))
  .lorv$session
}

# Host, port and folder of a running server started by lorv_server(). A server
# listening on every address is reached on loopback. A `port` given beside the
# handle must be the handle's.
server_handle_address <- function(h, port = NULL) {
  if (!lorv_server_running(h))
    arg_error(sprintf("server: the grid server of this handle is not running (%s); start one with lorv_server()",
                      sub("^<lorv grid server> ", "", format(h)[1])), sys.call(-1))
  if (!is.null(port)) {
    port <- check_count(port, "port", 1, 65535)
    if (port != h$port)
      arg_error(sprintf("port %d differs from the port %d of the server handle; leave port out", port, h$port),
                sys.call(-1))
  }
  host <- switch(h$address, "0.0.0.0" = "127.0.0.1", "::" = , "[::]" = "::1", h$address)
  list(host = host, port = h$port, root = h$root)
}

# Something must accept a TCP connection at server:port within `timeout`
# seconds; the error names the address.
probe_server <- function(server, port, timeout) {
  ok <- tryCatch({
    con <- suppressWarnings(socketConnection(host = server, port = port, blocking = TRUE, open = "r+b",
                                             timeout = timeout))
    close(con)
    TRUE
  }, error = function(e) FALSE)
  if (!ok)
    stop(lorv_condition(sprintf("no grid server answers at %s:%d (nothing accepted a connection within %g s)",
                                server, port, timeout), "lorv_connection_error"))
  invisible(TRUE)
}

# Threads of the libraries: LORV_THREADS, read by lorv_lib when it starts
# worker threads. By default the cores this process may run on.
lorv_threads <- function(n = NULL) {
  old <- Sys.getenv("LORV_THREADS", "")
  if (!is.null(n)) {
    n <- check_count(n, "n", 1, 4096)
    Sys.setenv(LORV_THREADS = n)
  }
  invisible_if(!is.null(n), as.integer(old))
}

invisible_if <- function(cond, x) if (cond) invisible(x) else x

available_cores <- function() {
  st <- tryCatch(readLines("/proc/self/status", warn = FALSE), error = function(e) character(0))
  line <- grep("^Cpus_allowed_list:", st, value = TRUE)
  if (length(line)) {
    n <- 0L
    for (part in strsplit(trimws(sub("^Cpus_allowed_list:", "", line)), ",")[[1]]) {
      ends <- as.integer(strsplit(part, "-")[[1]])
      n <- n + if (length(ends) == 2L) ends[2] - ends[1] + 1L else 1L
    }
    if (!is.na(n) && n > 0L) return(n)
  }
  n <- parallel::detectCores()
  if (is.na(n) || n < 1L) 1L else n
}

# A fresh temporary folder holding writable copies of the bundled grids
# (wind and ndvi), for examples and first steps.
lorv_example <- function() {
  d <- tempfile("lorv_example_")
  dir.create(d)
  file.copy(system.file("extdata", c("wind", "ndvi"), package = "lorv"), d, recursive = TRUE)
  normalizePath(d)
}
