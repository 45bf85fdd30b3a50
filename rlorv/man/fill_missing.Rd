\name{fill_missing}
\alias{fill_missing}
\title{Fill Missing (or Masked) Cells with a Value}
\description{Sets the cells selected by a mask, by default the \code{NA} ones,
  to one value.}
\usage{fill_missing(x, value, mask = NULL, out = NULL, ...)}
\arguments{
  \item{x}{A numeric or logical matrix, or a one-layer \code{SpatRaster}. Or the name of a grid (then \code{mask} is \code{NULL} or the name of a grid whose cells other than 0 and missing are filled).}
  \item{value}{A number (not \code{NA}). An integer matrix stays integer when
    the value is a whole number.}
  \item{mask}{A logical matrix of the size of \code{x} without \code{NA}, or
    \code{NULL} for \code{is.na(x)}.}
  \item{out}{With a grid name for \code{x}: the name of the grid to write
    (required, except for \code{upscale()}, which then answers the upscaled
    matrix). The grid is computed tile by tile, never held whole, and
    dispatched through \pkg{future.apply}; a name ending in \code{.tif}
    writes a GeoTIFF file; see \code{\link{grid_apply}}.}
  \item{...}{With a grid name: \code{tile} (megabytes a process may spend on
    one tile and its halo, default 256, or \code{c(rows, cols)} in cells) and
    \code{overwrite} (\code{FALSE}).}
}
\value{\code{x} with the selected cells set to \code{value}.}
\examples{
m <- matrix(c(1L, NA, 3L, NA), 2)
fill_missing(m, 0)
fill_missing(m, 9, mask = m > 2 & !is.na(m))
}
\seealso{\code{terra::subst()}, \code{terra::classify()} and
  \code{terra::ifel()}: \code{terra::ifel(is.na(x), value, x)} gives what
  \code{fill_missing(x, value)} gives; \code{fill_missing()} also takes any
  logical mask of the size of \code{x}, and keeps integer matrices integer
  when the value is a whole number. \code{\link{grid_apply}} for tiled work on grids larger than memory.}
