# Shared by the R test folders: where the build is and how to load lorv_lib.
lorv_build_dir <- function() {
  d <- Sys.getenv("LORV_BUILD_DIR", "")
  if (d == "") d <- file.path(Sys.getenv("LORV_SOURCE_DIR", getwd()), "build")
  normalizePath(d, mustWork = TRUE)
}
lorv_source_dir <- function() {
  d <- Sys.getenv("LORV_SOURCE_DIR", "")
  if (d == "") d <- getwd()
  normalizePath(d, mustWork = TRUE)
}
lorv_load <- function() {
  lib <- file.path(lorv_build_dir(), "lorv_lib.so")
  if (!is.loaded("R_clip_int", PACKAGE = "lorv_lib")) dyn.load(lib)
  invisible(lib)
}
# .C call that returns the whole argument list; `$result` holds the return code.
lorv_call <- function(name, ...) .C(name, result = integer(1), ..., PACKAGE = "lorv_lib")

# Runs `code` in a fresh temporary folder with a logging session open, so that
# the call log "lorv_lib_log.txt" collects the lines; hands back the lines that
# `code` wrote, without their time stamps (each checked on the way). Skips when
# no logging session can be opened on this build (io mode 2 needs the grid IO
# library).
logged_lines <- function(code) {
  wd <- tempfile("lorv_log_")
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
  stamp <- "^[0-9]{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\| "
  new <- lines[seq_len(length(lines) - before) + before]
  expect_true(all(grepl(stamp, new)))
  sub(stamp, "", new)
}
