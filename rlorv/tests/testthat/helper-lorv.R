# Also run on their own against another installed copy (testthat::test_dir):
# the package is attached here too.
suppressPackageStartupMessages(library(lorv))
has_terra <- requireNamespace("terra", quietly = TRUE)

# Runs `code(dir)` in an io mode 2 session on fresh copies of the bundled grids.
with_example <- function(code) {
  d <- lorv_example()
  on.exit({
    lorv_close()
    unlink(d, recursive = TRUE)
  }, add = TRUE)
  lorv_open(d)
  code(d)
}

# The cells of a grid folder as GDAL reads them, row 1 north.
gdal_cells <- function(path) unname(terra::as.matrix(terra::rast(path), wide = TRUE))

# Whether process `pid` runs (a zombie does not count).
pid_alive <- function(pid) {
  st <- file.path("/proc", pid, "stat")
  if (!file.exists(st)) return(FALSE)
  !grepl("^[0-9]+ \\(.*\\) Z", tryCatch(readLines(st, warn = FALSE)[1], error = function(e) ""))
}

wait_until <- function(cond, seconds = 5) {
  deadline <- Sys.time() + seconds
  while (!cond() && Sys.time() < deadline) Sys.sleep(0.02)
  cond()
}
