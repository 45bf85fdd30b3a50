source(file.path(Sys.getenv("LORV_SOURCE_DIR"), "tests/R/lorv_helpers.R"))
lorv_load()

# A fresh temporary folder holding writable copies of the bundled grids.
host_grid_dir <- function() {
  d <- tempfile("lorv_grids_")
  dir.create(d)
  src <- file.path(lorv_source_dir(), "tests", "data")
  for (g in c("wind", "ndvi")) {
    dir.create(file.path(d, g))
    files <- list.files(file.path(src, g), full.names = TRUE)
    file.copy(files, file.path(d, g), copy.mode = FALSE)
  }
  normalizePath(d)
}

# Runs `code` inside a fresh temporary working folder (the call log and the
# service log land there) and closes any session afterwards.
in_temp_wd <- function(code) {
  wd <- tempfile("lorv_wd_")
  dir.create(wd)
  old <- setwd(wd)
  on.exit({
    .C("clean_up", PACKAGE = "lorv_lib")
    setwd(old)
  }, add = TRUE)
  force(code)
}

call_log_lines <- function() {
  if (!file.exists("lorv_lib_log.txt")) return(character(0))
  readLines("lorv_lib_log.txt", warn = FALSE)
}
# Log lines without their "2011-Mar-07 14:02:33 | " stamps.
unstamped <- function(lines) sub("^[0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\| ", "", lines)

gridinit <- function(io_mode, source, port = 0L, do_log = 0L) {
  lorv_call("R_gridinit", as.integer(io_mode), source, as.integer(port), as.integer(do_log))$result
}

describe <- function(name) {
  r <- lorv_call("R_griddescribe", name, y = integer(1), x = integer(1), yll = double(1), xll = double(1),
                 cs = double(1), ct = integer(1), mn = double(1), mx = double(1), mean = double(1),
                 sd = double(1))
  r
}

window_args <- function(y = 0L, x = 0L, yll = 0, xll = 0, cs = 0, bo = 0L) {
  list(y = as.integer(y), x = as.integer(x), yll = as.double(yll), xll = as.double(xll),
       cs = as.double(cs), bo = as.integer(bo))
}
setwindow <- function(name, w = window_args()) {
  do.call(lorv_call, c(list("R_setwindow", name), w))
}
makewindow <- function(w) do.call(lorv_call, c(list("R_makewindow"), w))
getwindow <- function(w = window_args(-7, -7, -7, -7, -7, -7)) do.call(lorv_call, c(list("R_getwindow"), w))

# The reference cells of a grid through GDAL (rgdal-free: gdal_translate to a
# plain text grid), row-major from the top row.
gdal_cells <- function(path) {
  out <- tempfile(fileext = ".asc")
  status <- system2("gdal_translate", c("-q", "-of", "AAIGrid", shQuote(path), shQuote(out)),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0) return(NULL)
  lines <- readLines(out)
  hdr <- 0
  nodata <- NA
  for (l in lines) {
    if (grepl("^[a-zA-Z_]", l)) {
      hdr <- hdr + 1
      if (grepl("^NODATA_value", l, ignore.case = TRUE)) nodata <- as.numeric(strsplit(trimws(l), " +")[[1]][2])
    } else break
  }
  v <- scan(text = lines[-seq_len(hdr)], quiet = TRUE)
  list(cells = v, nodata = nodata)
}

# A program that listens on a loopback port it is given (`args(port)` builds its
# arguments) and prints a line once it does; returns list(port, pid, stop()), or
# NULL when it is not built or did not start.
start_on_free_port <- function(exe, args) {
  if (!file.exists(exe)) return(NULL)
  for (attempt in 1:5) {
    port <- sample(20000:45000, 1)
    out <- tempfile("listener_out_")
    pid_file <- tempfile("listener_pid_")
    # Started through the shell so that its pid is known and it can be stopped;
    # under timeout, which passes the stop on to the program and ends one that a
    # crashed test run left behind.
    cmd <- sprintf("timeout 900 %s %s > %s 2>&1 & echo $! > %s", shQuote(exe),
                   paste(shQuote(args(port)), collapse = " "), shQuote(out), shQuote(pid_file))
    system(cmd, wait = TRUE)
    pid <- as.integer(readLines(pid_file, warn = FALSE)[1])
    deadline <- Sys.time() + 10
    up <- FALSE
    while (Sys.time() < deadline) {
      if (file.exists(out) && length(readLines(out, warn = FALSE)) > 0) { up <- TRUE; break }
      if (!pid_alive(pid)) break
      Sys.sleep(0.05)
    }
    if (up && pid_alive(pid)) {
      return(list(port = port, pid = pid,
                  stop = function() {
                    if (pid_alive(pid)) tools::pskill(pid)
                    for (i in 1:100) { if (!pid_alive(pid)) break; Sys.sleep(0.02) }
                  }))
    }
    if (pid_alive(pid)) tools::pskill(pid)
  }
  NULL
}

# Our grid server on a free loopback port; returns list(port, log, stop()).
start_grid_server <- function(root, log = tempfile("gsrv_", fileext = ".log")) {
  srv <- start_on_free_port(file.path(lorv_build_dir(), "grid_server"),
                            function(port) c("--root", root, "--port", port, "--listen", "127.0.0.1", "--log", log))
  if (!is.null(srv)) srv$log <- log
  srv
}

# A peer that answers pings and nothing else properly: "wrong-class",
# "wrong-action" or "echo" (the request sent back).
start_wrong_peer <- function(fault) {
  start_on_free_port(file.path(lorv_build_dir(), "lorv_fake_peer"), function(port) c(fault, port, 600))
}
pid_alive <- function(pid) {
  if (is.na(pid)) return(FALSE)
  st <- file.path("/proc", pid, "stat")
  if (!file.exists(st)) return(FALSE)
  s <- tryCatch(readLines(st, warn = FALSE)[1], error = function(e) "")
  # A zombie has exited.
  !grepl("^[0-9]+ \\(.*\\) Z", s)
}
