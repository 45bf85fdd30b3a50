source(file.path(Sys.getenv("LORV_SOURCE_DIR"), "tests/R/lorv_helpers.R"))
lorv_load()

# A row-major buffer of an R matrix (what the algorithms read), and back.
rowmajor <- function(m) as.vector(t(m))
from_rowmajor <- function(v, rows, cols) matrix(v, nrow = rows, ncol = cols, byrow = TRUE)

# Runs `code` in a fresh temporary folder with a logging session open, so that
# the call log "lorv_lib_log.txt" collects the lines; hands back the lines
# written by `code`, without their time stamps. Skips when no logging session
# can be opened on this build (io mode 2 needs the grid IO library).
logged_lines <- function(code) {
  wd <- tempfile("lorv_alg2_")
  dir.create(wd)
  old <- setwd(wd)
  on.exit({
    .C("clean_up", PACKAGE = "lorv_lib")
    setwd(old)
  }, add = TRUE)
  rc <- lorv_call("R_gridinit", 2L, normalizePath(wd), 0L, 1L)$result
  if (rc != 1L || !file.exists("lorv_lib_log.txt")) skip(paste("no logging session on this build:", rc))
  before <- length(readLines("lorv_lib_log.txt", warn = FALSE))
  force(code)
  lines <- readLines("lorv_lib_log.txt", warn = FALSE)
  stamp <- "^[0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\| "
  new <- lines[seq_len(length(lines) - before) + before]
  expect_true(all(grepl(stamp, new)))
  sub(stamp, "", new)
}
