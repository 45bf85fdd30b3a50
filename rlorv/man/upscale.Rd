\name{upscale}
\alias{upscale}
\title{Upscale by Block Means}
\description{Aggregates \code{factor} x \code{factor} blocks of cells into one
  cell holding the mean of the block's cells that are present (through
  \pkg{vorkel}). \code{NaN} counts as missing.}
\usage{upscale(x, factor, max_missing = 1, out = NULL, ...)}
\arguments{
  \item{x}{A numeric matrix or one-layer \code{SpatRaster}. Or the name of a grid (tiles then fall on multiples of \code{factor}).}
  \item{factor}{The block edge in cells, a whole number of at least 1.}
  \item{max_missing}{The share (0..1) of a block's \code{factor^2} cells that may
    be missing; cells a block loses at the edge of \code{x} count as missing.
    1 takes every block with one cell present, like
    \code{terra::aggregate(x, factor, mean, na.rm = TRUE)}.}
  \item{out}{With a grid name for \code{x}: the name of the grid to write
    (required, except for \code{upscale()}, which then answers the upscaled
    matrix). The grid is computed tile by tile, never held whole, and
    dispatched through \pkg{future.apply}; a name ending in \code{.tif}
    writes a GeoTIFF file; see \code{\link{grid_apply}}.}
  \item{...}{With a grid name: \code{tile} (megabytes a process may spend on
    one tile and its halo, default 256, or \code{c(rows, cols)} in cells) and
    \code{overwrite} (\code{FALSE}).}
}
\value{A matrix (or raster) of \code{ceiling(nrow / factor)} x
  \code{ceiling(ncol / factor)} cells, the cell size \code{factor} times
  larger; \code{NA} for blocks with too many missing cells.}
\details{Each block's cells are summed column by column, as
  \code{vorkel::upscalec} sums them; a one-layer raster is upscaled from its
  cells as terra keeps them, row by row, without a transpose, with the same
  bits as its matrix (\code{vorkel::upscalerowsc}). The results are the same
  for any number of threads (\code{LORV_THREADS}).}
\seealso{\code{terra::aggregate(x, fact, fun = "mean", na.rm = TRUE)} gives
  the same block means with \code{max_missing = 1}; \code{upscale()} makes a
  block \code{NA} when more of its cells than \code{max_missing} are missing.
  \code{\link{kernel_smooth}}; \code{\link{grid_apply}} for tiled work on grids
  larger than memory.}
\examples{
upscale(matrix(1:16 + 0, 4), 2)
}
