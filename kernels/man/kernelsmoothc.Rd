\name{kernelsmoothc}
\alias{kernelsmoothc}
\title{Kernel Smoothing of a Matrix}
\description{
  Every cell of the result is the kernel-weighted mean of \code{x} around that
  cell, exactly as \code{\link{calckernelc}} computes it there.
}
\usage{
kernelsmoothc(x, w)
}
\arguments{
  \item{x}{numeric matrix: the data.}
  \item{w}{numeric matrix of weights.}
}
\details{
  Near the edges only the window cells inside \code{x} are used, renormalised
  by their own weights. A cell whose window leaves nothing in (all \code{NA},
  or a kernel without rows or columns) becomes \code{NaN}. \code{x} is not
  modified.
}
\value{A numeric matrix of the dimensions of \code{x}.}
\seealso{\code{\link{calckernelc}}; \code{\link{vorkel-package}} on threads.}
\examples{
kernelsmoothc(matrix(c(1, 3, 2, 4), 2, 2), matrix(1, 2, 2))
kernelsmoothc(matrix(1:4, 1), matrix(1, 3, 3))   # 1.5 2 3 3.5
}
