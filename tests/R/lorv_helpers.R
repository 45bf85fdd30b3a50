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
