# Where lorv_lib.so is and how it is called.
#
# Installed from its source tarball, the package builds lorv_lib.so, its grid
# IO library (gridio_gdal.so, which lorv_lib looks for in its own folder) and
# grid_server into libs/ beside its own library. The project's CMake build
# copies the ones it built into lib/ instead. A development copy without
# either takes the folder named by the environment variable LORV_LIB_DIR.

.lorv <- new.env(parent = emptyenv())
.lorv$dll <- NULL
.lorv$symbols <- list()
.lorv$session <- NULL
.lorv$types <- new.env(parent = emptyenv())  # see grid_type()

lorv_lib_dir <- function() {
  for (d in unique(c(paste0("libs", Sys.getenv("R_ARCH")), "libs", "lib"))) {
    own <- system.file(d, package = "lorv")
    if (nzchar(own) && file.exists(file.path(own, "lorv_lib.so"))) return(own)
  }
  env <- Sys.getenv("LORV_LIB_DIR", "")
  if (nzchar(env) && file.exists(file.path(env, "lorv_lib.so"))) return(normalizePath(env))
  ""
}

load_lorv_lib <- function() {
  if (!is.null(.lorv$dll)) return(invisible(.lorv$dll))
  dir <- lorv_lib_dir()
  if (!nzchar(dir)) {
    stop(lorv_condition(paste0("lorv_lib.so is not installed with the package and LORV_LIB_DIR ",
                               "names no folder holding it; install lorv from its source tarball ",
                               "(made by rlorv/dev/make_tarball.sh) or with the project's build"),
                        "lorv_setup_error"))
  }
  .lorv$dll <- dyn.load(file.path(dir, "lorv_lib.so"), local = TRUE, now = TRUE)
  .lorv$symbols <- list()
  install_interrupt_check(.lorv$dll)  # interrupt.R
  invisible(.lorv$dll)
}

unload_lorv_lib <- function() {
  if (is.null(.lorv$dll)) return(invisible())
  path <- .lorv$dll[["path"]]
  try(remove_interrupt_check(.lorv$dll), silent = TRUE)  # interrupt.R
  .lorv$dll <- NULL
  .lorv$symbols <- list()
  try(dyn.unload(path), silent = TRUE)
  invisible()
}

# The entry point `name` of our copy of lorv_lib, looked up once. Symbols are
# resolved in our own DLL object, so another copy of lorv_lib.so loaded by the
# user never answers our calls.
lorv_symbol <- function(name) {
  s <- .lorv$symbols[[name]]
  if (is.null(s)) {
    s <- getNativeSymbolInfo(name, load_lorv_lib())
    .lorv$symbols[[name]] <- s
  }
  s
}

# One .C call with the return code in front; answers the argument list.
# NAOK: NA is how R marks missing cells and we pass it on deliberately (as
# the missing value of integer grids, for instance).
# The symbol is looked up at run time, so the call goes through do.call().
lorv_c <- function(.op, ...) {
  do.call(.C, c(list(lorv_symbol(.op), result = integer(1)), list(...), NAOK = TRUE))
}

# The same, turning a failing code into a lorv_error naming `operation`.
lorv_c_ok <- function(operation, .op, ..., ok = 1L) {
  r <- lorv_c(.op, ...)
  if (!(r$result %in% ok)) lorv_fail(operation, r$result)
  r
}
