\name{upscalec}
\alias{upscalec}
\title{Upscaling of a Matrix by Block Means}
\description{
  Each cell of the result is the mean of the present cells of one block of
  \code{factor} x \code{factor} cells of \code{x}, or \code{NA} when too many
  of the block's cells are missing.
}
\usage{
upscalec(x, factor, fraction)
}
\arguments{
  \item{x}{numeric matrix: the data.}
  \item{factor}{block edge in cells; a single positive whole number.}
  \item{fraction}{share of a block's \code{factor^2} cells that may be
    missing; a single number.}
}
\details{
  The result has \code{ceiling(nrow(x) / factor)} rows and
  \code{ceiling(ncol(x) / factor)} columns; blocks in its last row or column
  may be cut off by the edge of \code{x}, and the cells they lose count as
  missing. A block may have at most \code{trunc(factor^2 * fraction)} missing
  cells; one with more, or with no present cell, is \code{NA}. A
  \code{fraction} of 1 or more lets every block with a present cell through; a
  negative one (or \code{NA}) makes every block \code{NA}. A \code{NaN} cell
  that is not \code{NA} counts as present and makes its block's mean
  \code{NaN}. Within a block the cells are summed column by column. A
  \code{factor} below 1 is an error.
}
\value{A numeric matrix.}
\seealso{\code{\link{vorkel-package}} on threads.}
\examples{
x <- matrix(1:16, 4, 4) + 0
upscalec(x, 2, 0)          # block means 3.5 5.5 / 11.5 13.5
upscalec(x[1:3, 1:3], 2, 0.75)
}
