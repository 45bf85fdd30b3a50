\name{upscalerowsc}
\alias{upscalerowsc}
\title{Upscaling of a Grid Held Row by Row}
\description{
  Block means of a grid whose rows are the columns of \code{x} (the order in
  which a raster keeps its cells), in the same layout: the same bits as
  \code{t(upscalec(t(x), factor, fraction))}, without either transpose.
}
\usage{
upscalerowsc(x, factor, fraction, nan_missing = FALSE)
}
\arguments{
  \item{x}{numeric matrix: column \code{i} holds row \code{i} of the grid.}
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
\value{A numeric matrix of \code{ceiling(nrow(x) / factor)} rows and
  \code{ceiling(ncol(x) / factor)} columns, column \code{I} holding row
  \code{I} of the upscaled grid.}
\seealso{\code{\link{upscalec}}; \code{\link{vorkel-package}} on threads.}
\examples{
g <- matrix(1:16 + 0, 4)        # a grid as a matrix
upscalec(g, 2L, 0)
t(upscalerowsc(t(g), 2L, 0))    # the same
}
