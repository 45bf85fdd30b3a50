\name{kernel_smooth}
\alias{kernel_smooth}
\title{Kernel Smoothing that Skips Missing Cells}
\description{Every cell becomes the kernel-weighted mean of the cells around
  it that are not missing, the weights renormalised to those cells (through
  \pkg{vorkel}). \code{NaN} counts as missing.}
\usage{kernel_smooth(x, size = 3, method = c("auto", "running", "direct"), out = NULL, ...)}
\arguments{
  \item{x}{A numeric matrix or one-layer \code{SpatRaster}. Or the name of a grid (then \code{out} names the result).}
  \item{size}{An odd window size (a square of equal weights), or a matrix of
    finite weights with odd numbers of rows and columns.}
  \item{method}{\code{"running"}: running block sums over the values and over
    the cells present, for kernels whose non-zero weights are all equal (a
    box, a circle, any 0/1 mask); the time per cell does not grow with a box's
    size, and grows with the number of runs of weights of another mask.
    \code{"direct"}: the sum over every weight of the window for every cell,
    the bits of \code{vorkel::kernelsmoothc}. \code{"auto"} (the default)
    takes running sums where the kernel allows them.}
  \item{out}{With a grid name for \code{x}: the name of the grid to write
    (required, except for \code{upscale()}, which then answers the upscaled
    matrix). The grid is computed tile by tile, never held whole, and
    dispatched through \pkg{future.apply}; a name ending in \code{.tif}
    writes a GeoTIFF file; see \code{\link{grid_apply}}.}
  \item{...}{With a grid name: \code{tile} (megabytes a process may spend on
    one tile and its halo, default 256, or \code{c(rows, cols)} in cells) and
    \code{overwrite} (\code{FALSE}).}
}
\details{Running sums add the same cells as the direct sum in another order,
  without subtractions, so they differ from it by rounding only: at most about
  \code{2 * n * .Machine$double.eps} times the mean absolute value of the
  window's \code{n} cells, whatever the magnitudes (measured: 1.1e-14 relative
  to the direct sum on cells of one sign, 1.1e-15 relative to the mean
  absolute value on mixed signs). Under running sums a cell with a weight of 0
  is outside the window; the direct sum multiplies it by 0, so an infinite
  value there gives \code{NA}. A one-layer raster with a square kernel of
  equal weights is smoothed from its cells as terra keeps them, without a
  transpose. The results are the same for any number of threads
  (\code{LORV_THREADS}).}
\value{A double matrix (or raster) of the same size; \code{NA} where no cell of
  the window is present.}
\seealso{\code{terra::focal(x, w, fun = "mean", na.rm = TRUE)} gives the
  same means of the cells present for a box of equal weights;
  \code{kernel_smooth()} also renormalises any other weights to the cells
  present, and is exact against the direct sum only with
  \code{method = "direct"}. \code{\link{upscale}}; \code{vorkel::runningsmoothc},
  \code{vorkel::kernelsmoothc}; \code{\link{grid_apply}} for tiled work on grids
  larger than memory.}
\examples{
d <- lorv_example()
lorv_open(d)
ndvi <- read_grid("ndvi")
lorv_close()
s <- kernel_smooth(ndvi, 7)
range(s, na.rm = TRUE)
exact <- kernel_smooth(ndvi, 7, method = "direct")
max(abs(s - exact), na.rm = TRUE)
circle <- outer(-3:3, -3:3, function(a, b) (a^2 + b^2 <= 9) + 0)
kernel_smooth(ndvi, circle)[1:3, 1:3]
}
