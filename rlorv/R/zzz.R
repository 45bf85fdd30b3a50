.onLoad <- function(libname, pkgname) {
  # Worker threads of the libraries: the user's LORV_THREADS stands, then the
  # option lorv.threads, else every core this process may use.
  opt <- getOption("lorv.threads")
  if (!is.null(opt)) lorv_threads(opt)
  else if (!nzchar(Sys.getenv("LORV_THREADS", ""))) Sys.setenv(LORV_THREADS = available_cores())
  # A session still open when R ends is closed like one at unload.
  reg.finalizer(.lorv, function(e) close_at_exit(), onexit = TRUE)
  invisible()
}

.onUnload <- function(libpath) {
  close_at_exit()
  unload_lorv_lib()
}

close_at_exit <- function() {
  if (!is.null(.lorv$dll)) try(lorv_c_void("clean_up"), silent = TRUE)
  .lorv$session <- NULL
}
