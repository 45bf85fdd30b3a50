source(file.path(Sys.getenv("LORV_SOURCE_DIR"), "tests/R/lorv_helpers.R"))
lorv_load()
suppressMessages(library(terra))

# A fresh temporary root holding writable copies of the bundled grids, with an io
# mode 2 session on it for the duration of `code`.
with_grids <- function(code) {
  root <- tempfile("lorv_gridio_")
  dir.create(root)
  for (g in c("wind", "ndvi")) {
    dir.create(file.path(root, g))
    file.copy(list.files(file.path(lorv_source_dir(), "tests", "data", g), full.names = TRUE),
              file.path(root, g), copy.mode = FALSE)
  }
  root <- normalizePath(root)
  old <- setwd(root)
  on.exit({
    .C("clean_up", PACKAGE = "lorv_lib")
    setwd(old)
    unlink(root, recursive = TRUE)
  }, add = TRUE)
  expect_equal(lorv_call("R_gridinit", 2L, root, 0L, 0L)$result, 1L)
  code(root)
}

setwindow <- function(name) {
  lorv_call("R_setwindow", name, y = 0L, x = 0L, yll = 0, xll = 0, cs = 0, bo = 0L)
}
describe <- function(name) {
  lorv_call("R_griddescribe", name, y = integer(1), x = integer(1), yll = double(1), xll = double(1),
            cs = double(1), ct = integer(1), mn = double(1), mx = double(1), mean = double(1), sd = double(1))
}
# terra's cells of a raster, row by row from the north, NA for missing.
terra_cells <- function(path) values(rast(path), mat = FALSE)
file_md5 <- function(path) unname(tools::md5sum(path))
# The nearest single-precision values, as a float grid holds them.
float_of <- function(x) readBin(writeBin(as.double(x), raw(), size = 4), "double", size = 4, n = length(x))
