\name{lorv-package}
\alias{lorv-package}
\alias{lorv}
\docType{package}
\title{Raster Grids and Raster Analysis over lorv_lib}
\description{
  R functions over the \code{lorv_lib} raster library and the \pkg{vorkel}
  kernel package. Grids are matrices in R's usual orientation (row 1 north,
  column 1 west) with \code{NA} for missing cells; every function that takes a
  grid matrix also takes a one-layer \code{SpatRaster} of \pkg{terra} and then
  returns one.

  Open a session with \code{\link{lorv_open}}, choose the access window with
  \code{\link{grid_window}}, read and write grids with \code{\link{read_grid}}
  and \code{\link{write_grid}}. The algorithms (\code{\link{cost_spread}},
  \code{\link{wet_spread}}, \code{\link{label_patches}}, \code{\link{eudist}},
  \code{\link{all_pairs}}, \code{\link{zdensity}}, \code{\link{connect_rescale}},
  \code{\link{clip_box}}, \code{\link{fill_missing}}, \code{\link{kernel_smooth}},
  \code{\link{upscale}}) need no session.

  Arguments are checked in R before the library is called; a failure in the
  library raises an error of class \code{lorv_error} (see
  \code{\link{lorv_codes}}).

  Installed from its source tarball, the package compiles \file{lorv_lib.so},
  its grid IO library and the grid server (\code{\link{lorv_server}}) into its
  own \file{libs} folder; the project's build puts its copies into the
  package's \file{lib} folder. A copy that has neither takes the folder named
  by the environment variable \env{LORV_LIB_DIR}. The libraries' worker
  threads are set with \code{\link{lorv_threads}}.
}
\seealso{\code{vignette("connectivity", package = "lorv")}}
\examples{
d <- lorv_example()
lorv_open(d)
wind <- read_grid("wind")
dim(wind)
lorv_close()
}
\keyword{package}
