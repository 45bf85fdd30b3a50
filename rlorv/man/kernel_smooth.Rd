\name{kernel_smooth}
\alias{kernel_smooth}
\title{Kernel Smoothing that Skips Missing Cells}
\description{Every cell becomes the kernel-weighted mean of the cells around
  it that are not missing, the weights renormalised to those cells (through
  \pkg{vorkel}). \code{NaN} counts as missing.}
\usage{kernel_smooth(x, kernel = 3)}
\arguments{
  \item{x}{A numeric matrix or one-layer \code{SpatRaster}.}
  \item{kernel}{An odd window size (a square of equal weights), or a matrix of
    finite weights with odd numbers of rows and columns.}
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
