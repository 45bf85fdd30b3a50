\name{kernel_smooth}
\alias{kernel_smooth}
\title{Kernel Smoothing that Skips Missing Cells}
\description{Every cell becomes the kernel-weighted mean of the cells around
  it that are not missing, the weights renormalised to those cells (through
  \pkg{vorkel}). \code{NaN} counts as missing.}
\usage{kernel_smooth(x, kernel = 3, out = NULL, ...)}
\arguments{
  \item{x}{A numeric matrix or one-layer \code{SpatRaster}. Or the name of a grid (then \code{out} names the result).}
  \item{kernel}{An odd window size (a square of equal weights), or a matrix of
    finite weights with odd numbers of rows and columns.}
  \item{out}{With a grid name for \code{x}: the name of the grid to write
    (required, except for \code{upscale()}, which then answers the upscaled
    matrix). The grid is computed tile by tile, never held whole, and
    dispatched through \pkg{future.apply}; see \code{\link{grid_apply}}.}
  \item{...}{With a grid name: \code{tile} (megabytes a process may spend on
    one tile and its halo, default 256, or \code{c(rows, cols)} in cells) and
    \code{overwrite} (\code{FALSE}).}
}
\value{A double matrix (or raster) of the same size; \code{NA} where no cell of
  the window is present.}
\examples{
d <- lorv_example()
lorv_open(d)
ndvi <- read_grid("ndvi")
lorv_close()
s <- kernel_smooth(ndvi, 7)
range(s, na.rm = TRUE)
}
\seealso{\code{\link{grid_apply}} for tiled work on grids larger than memory.}
