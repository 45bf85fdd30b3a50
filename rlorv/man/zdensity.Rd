\name{zdensity}
\alias{zdensity}
\title{Normal Density of Values}
\description{Replaces every value by the normal probability density at it, for
  a given mean and standard deviation (with pi taken as 3.1415, as the library
  does).}
\usage{zdensity(x, mean = 0, sd = 1, out = NULL, ...)}
\arguments{
  \item{x}{A numeric vector, matrix or one-layer \code{SpatRaster}. Or, with \code{out}, the name of a grid.}
  \item{mean}{A finite number.}
  \item{sd}{A finite number greater than 0.}
  \item{out}{With a grid name for \code{x}: the name of the grid to write
    (required, except for \code{upscale()}, which then answers the upscaled
    matrix). The grid is computed tile by tile, never held whole, and
    dispatched through \pkg{future.apply}; a name ending in \code{.tif}
    writes a GeoTIFF file; see \code{\link{grid_apply}}.}
  \item{...}{With a grid name: \code{tile} (megabytes a process may spend on
    one tile and its halo, default 256, or \code{c(rows, cols)} in cells) and
    \code{overwrite} (\code{FALSE}).}
}
\value{\code{x} with densities in place of its values; \code{NA} stays
  \code{NA}.}
\examples{
zdensity(c(-1, 0, 1, NA))
}
\seealso{\code{stats::dnorm()}, which uses the exact pi: its densities differ
  from these by a factor of about 1 + 1.5e-5. \code{\link{connect_rescale}}. \code{\link{grid_apply}} for tiled work on grids larger than memory.}
