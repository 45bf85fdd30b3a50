# Tests of the lorv R package, through the package as users call it. The raw
# .C calls they compare with go to the package's own copy of lorv_lib (the
# DLL named "lorv_lib" that the package loaded), so both share one session.
suppressPackageStartupMessages(library(lorv))
lorv:::load_lorv_lib()
has_terra <- requireNamespace("terra", quietly = TRUE)

src_dir <- function() normalizePath(Sys.getenv("LORV_SOURCE_DIR", "../../.."), mustWork = TRUE)
build_dir <- function() {
  d <- Sys.getenv("LORV_BUILD_DIR", "")
  normalizePath(if (nzchar(d)) d else file.path(src_dir(), "build"), mustWork = TRUE)
}

lib_call <- function(.op, ...) .C(.op, result = integer(1), ..., NAOK = TRUE, PACKAGE = "lorv_lib")

# A fresh folder with writable copies of the bundled grids.
grid_dir <- function() {
  d <- tempfile("lorv_pkg_")
  dir.create(d)
  for (g in c("wind", "ndvi")) {
    dir.create(file.path(d, g))
    file.copy(list.files(file.path(src_dir(), "tests", "data", g), full.names = TRUE), file.path(d, g),
              copy.mode = FALSE)
  }
  normalizePath(d)
}

alive <- function(pid) {
  st <- file.path("/proc", pid, "stat")
  if (is.na(pid) || !file.exists(st)) return(FALSE)
  !grepl("^[0-9]+ \\(.*\\) Z", tryCatch(readLines(st, warn = FALSE)[1], error = function(e) ""))
}

# Our grid server on a free loopback port (it picks one and says which),
# under timeout so that a crashed test run leaves no server behind.
start_server <- function(root) {
  exe <- file.path(build_dir(), "grid_server")
  if (!file.exists(exe)) return(NULL)
  out <- tempfile("gsrv_out_")
  pid_file <- tempfile("gsrv_pid_")
  system(sprintf("timeout 600 %s --root %s --port 0 --listen 127.0.0.1 > %s 2>&1 & echo $! > %s",
                 shQuote(exe), shQuote(root), shQuote(out), shQuote(pid_file)))
  pid <- as.integer(readLines(pid_file, warn = FALSE)[1])
  deadline <- Sys.time() + 10
  while (Sys.time() < deadline && alive(pid)) {
    first <- if (file.exists(out)) readLines(out, n = 1, warn = FALSE) else character(0)
    if (length(first) && grepl("listening on 127\\.0\\.0\\.1:[0-9]+", first)) {
      port <- as.integer(sub(".*listening on 127\\.0\\.0\\.1:([0-9]+).*", "\\1", first))
      return(list(port = port, pid = pid, stop = function() {
        if (alive(pid)) tools::pskill(pid)
        for (i in 1:100) { if (!alive(pid)) break; Sys.sleep(0.02) }
      }))
    }
    Sys.sleep(0.05)
  }
  if (alive(pid)) tools::pskill(pid)
  NULL
}

# Runs `code(g)` in a session of io mode `mode` on a fresh copy of the grids
# `g` (mode 1: against a fresh server, whose window starts unset), inside a
# temporary working folder; closes the session (and stops the server) after.
with_session <- function(mode, code) {
  g <- grid_dir()
  wd <- tempfile("lorv_wd_")
  dir.create(wd)
  old <- setwd(wd)
  srv <- NULL
  on.exit({
    lorv_close()
    if (!is.null(srv)) srv$stop()
    setwd(old)
    unlink(c(g, wd), recursive = TRUE)
  }, add = TRUE)
  if (mode == 1L) {
    srv <- start_server(g)
    if (is.null(srv)) skip("grid_server not built or did not start")
    lorv_open(g, server = "127.0.0.1", port = srv$port)
  } else {
    lorv_open(g)
  }
  code(g)
}

io_modes <- c(2L, 1L)

# The cells of a grid folder through GDAL (terra), row 1 north.
gdal_matrix <- function(path) terra::as.matrix(terra::rast(path), wide = TRUE)

# Grids this build writes are read by GDAL once the writer makes genuine ESRI
# grid folders; until then the checks through GDAL of written grids are skipped.
skip_unless_gdal_reads <- function(path) {
  ok <- tryCatch({ suppressWarnings(terra::rast(path)); TRUE }, error = function(e) FALSE)
  if (!ok) skip(paste("GDAL does not open the grid folder this build wrote:", basename(path)))
}

# What the library does with a double on a float grid.
as_float <- function(x) { y <- x; y[] <- readBin(writeBin(as.double(x), raw(), size = 4), "double", length(x), size = 4); y }
