\name{eudist}
\alias{eudist}
\title{Euclidean Distance to a Reference over a Stack of Layers}
\description{For every cell, the Euclidean distance between its values in the
  layers of a stack and a reference vector.}
\usage{eudist(stack, reference, skip_missing = TRUE, out = NULL, ...)}
\arguments{
  \item{stack}{A numeric array of nrow x ncol x layers, a list of equal
    matrices, or a \code{SpatRaster} with one layer per value. Values are
    finite or \code{NA}. Or a character vector (or list) of names of grids of one window, one per value.}
  \item{reference}{One number per layer.}
  \item{skip_missing}{\code{TRUE}: layers missing in a cell or in the reference
    are left out of that cell's sum; \code{FALSE}: such a cell has no distance.}
  \item{out}{With a grid name for \code{x}: the name of the grid to write
    (required, except for \code{upscale()}, which then answers the upscaled
    matrix). The grid is computed tile by tile, never held whole, and
    dispatched through \pkg{future.apply}; a name ending in \code{.tif}
    writes a GeoTIFF file; see \code{\link{grid_apply}}.}
  \item{...}{With a grid name: \code{tile} (megabytes a process may spend on
    one tile and its halo, default 256, or \code{c(rows, cols)} in cells) and
    \code{overwrite} (\code{FALSE}).}
}
\value{A double matrix (or raster) of distances, \code{NA} where a cell has no
  distance (a missing layer with \code{skip_missing = FALSE}, or no layer left).}
\examples{
a <- array(c(3, 0, 1, 4, 0, 1), c(1, 2, 3))
eudist(a, c(0, 0, 0))
}
\seealso{\code{terra::app()} with \code{function(v) sqrt(sum((v - reference)^2))}
  gives the same distances where no layer is missing; \code{eudist()} skips
  missing layers (\code{skip_missing = TRUE}) instead of answering \code{NA}.
  \code{terra::distance()} is another thing: the geometric distance to cells
  or points. \code{\link{grid_apply}} for tiled work on grids larger than memory.}
