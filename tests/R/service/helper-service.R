# The host tests' helpers: sessions, grid folders, our grid server.
source(file.path(Sys.getenv("LORV_SOURCE_DIR"), "tests/R/host/helper-host.R"))

# A session on `g` in io mode 2, or in io mode 1 through a grid server on 127.0.0.1;
# returns a function that ends it.
open_session <- function(io_mode, g) {
  if (io_mode == 2L) {
    expect_equal(gridinit(2L, g), 1L)
    return(function() invisible(NULL))
  }
  srv <- start_grid_server(g)
  skip_if(is.null(srv), "grid_server not built or did not start")
  expect_equal(gridinit(1L, "127.0.0.1", srv$port), 1L)
  srv$stop
}
