\name{eudist}
\alias{eudist}
\title{Euclidean Distance to a Reference over a Stack of Layers}
\description{For every cell, the Euclidean distance between its values in the
  layers of a stack and a reference vector.}
\usage{eudist(stack, reference, skip_missing = TRUE)}
\arguments{
  \item{stack}{A numeric array of nrow x ncol x layers, a list of equal
    matrices, or a \code{SpatRaster} with one layer per value. Values are
    finite or \code{NA}.}
  \item{reference}{One number per layer.}
  \item{skip_missing}{\code{TRUE}: layers missing in a cell or in the reference
    are left out of that cell's sum; \code{FALSE}: such a cell has no distance.}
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
  or points.}
