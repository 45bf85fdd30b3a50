\name{upscalerowsc}
\alias{upscalerowsc}
\title{Upscaling of a Grid Held Row by Row}
\description{
  Block means of a grid whose cells come row by row (the order in which a
  raster keeps them), returned row by row: the same bits as
  \code{upscalec} on the grid as a matrix, without a transpose either way.
}
\usage{
upscalerowsc(x, nrow, ncol, factor, fraction, nan_missing = FALSE)
}
\arguments{
  \item{x}{numeric vector of \code{nrow * ncol} cells, the grid's first row
    first.}
  \item{nrow, ncol}{the grid's extents; single whole numbers.}
  \item{factor}{block edge in cells; a single positive whole number.}
  \item{fraction}{share of a block's \code{factor^2} cells that may be
    missing; a single number.}
  \item{nan_missing}{a single logical: count every \code{NaN} as missing, not
    only \code{NA}.}
}
\details{
  Blocks, thresholds and the order of the additions are those of
  \code{\link{upscalec}} for the grid as a matrix. The results are the same
  bits for any number of threads.
}
\value{A numeric vector of \code{ceiling(nrow / factor) * ceiling(ncol /
  factor)} block means, the first row of blocks first.}
\seealso{\code{\link{upscalec}}; \code{\link{vorkel-package}} on threads.}
\examples{
g <- matrix(1:16 + 0, 4)        # a grid as a matrix
upscalec(g, 2L, 0)
matrix(upscalerowsc(as.vector(t(g)), 4L, 4L, 2L, 0), 2, byrow = TRUE)   # the same
}
