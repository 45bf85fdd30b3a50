\name{connect_rescale}
\alias{connect_rescale}
\title{Rescale Connectivity Values to Normalised Densities}
\description{Inside a mask, every connectivity value v becomes the standard
  normal density at \code{offset - v / scale}, divided by the sum of the
  weights inside the mask; a value 0 inside the mask has no density (0).}
\usage{connect_rescale(values, weights = 1, mask = NULL, scale = 1, offset = 0, sum = FALSE,
                out = NULL, ...)}
\arguments{
  \item{values}{A numeric matrix or one-layer \code{SpatRaster} of connectivity.
    Or the name of a grid: then \code{weights} is one number or a grid name,
    \code{mask} \code{NULL} or a grid name (cells other than 0 and missing
    take part), and the result is written to the grid \code{out} (or, with
    \code{sum = TRUE}, answered). The sums run cell by cell in the order of
    the whole-grid call, so the results are the same to the bit.}
  \item{weights}{A matrix of weights of the same size, or one number for all.}
  \item{mask}{A logical matrix of the same size: the cells that take part;
    \code{NULL} for all. Cells whose value or weight is \code{NA} take no part.}
  \item{scale}{A finite number other than 0.}
  \item{offset}{A finite number.}
  \item{sum}{\code{TRUE} to return the sum of the normalised densities only.}
  \item{out}{With a grid name for \code{values}: the name of the grid to write,
    tile by tile (a GeoTIFF file where it ends in \code{.tif}); see
    \code{\link{grid_apply}}.}
  \item{...}{With a grid name: \code{tile} and \code{overwrite}, as for
    \code{\link{grid_apply}}.}
}
\value{A matrix (or raster) of normalised densities, \code{NA} outside the
  mask; or, with \code{sum = TRUE}, one number.}
\examples{
v <- matrix(c(0.5, 1, 2, 0), 2)
connect_rescale(v, weights = 1)
connect_rescale(v, weights = 1, sum = TRUE)
}
\seealso{\code{stats::dnorm()} and \code{terra::app()} compute densities
  cell by cell; \code{connect_rescale()} also divides them by their weighted
  sum inside the mask (and \code{sum = TRUE} returns that sum), with the
  library's value of pi (3.1415). \code{\link{zdensity}}. \code{\link{grid_apply}} for tiled work on grids larger than memory.}
