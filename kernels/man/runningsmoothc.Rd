\name{runningsmoothc}
\alias{runningsmoothc}
\alias{runningsmoothrowsc}
\title{Kernel Smoothing with Equal Weights by Running Sums}
\description{
  The mean of the present cells under a kernel whose weights are all equal (a
  box, a circle, any 0/1 mask), for every cell, in time independent of the
  kernel's size for a box and proportional to its number of runs of weights
  otherwise.
}
\usage{
runningsmoothc(x, w, nan_missing = FALSE, nan_as_na = FALSE)
runningsmoothrowsc(x, nrow, ncol, w, nan_missing = FALSE, nan_as_na = FALSE)
}
\arguments{
  \item{x}{numeric matrix: the data; for \code{runningsmoothrowsc} a numeric
    vector of \code{nrow * ncol} cells of a grid, its first row first (the
    order in which a raster keeps them).}
  \item{nrow, ncol}{the grid's extents; single whole numbers.}
  \item{w}{numeric matrix of weights: every entry is \code{0}, \code{NA} or
    one common finite non-zero value.}
  \item{nan_missing}{a single logical: treat every \code{NaN} of \code{x} as
    missing, not only \code{NA}.}
  \item{nan_as_na}{a single logical: give \code{NA} instead of \code{NaN} in
    the result.}
}
\details{
  The window and its offset are those of \code{\link{kernelsmoothc}}; the
  cells under the common weight that lie inside \code{x} and are not missing
  are averaged. Cells under a weight of \code{0} or \code{NA} are outside the
  window (\code{kernelsmoothc} multiplies them by 0, so an infinite value there
  gives \code{NaN} in its result). A window without a present cell gives
  \code{NaN}.

  Each window's sum is built from sums over blocks of the window's length,
  aligned on the matrix, with no subtraction: it is the direct sum of the same
  cells in another order, so it differs from \code{kernelsmoothc} only by
  rounding, bounded by about \code{2 * n * .Machine$double.eps} times the mean
  of the absolute values of the window's \code{n} cells, whatever their
  magnitudes. Measured on windows of 3 x 3 to 101 x 101 cells with 10\%
  missing (\file{bench/vorkel/running_accuracy.R}): on cells of one sign the
  largest difference was 1.1e-14 relative to the direct sum (from 1e-300 to
  1e300 and mixed magnitudes), most of it the direct sum's own rounding; on
  mixed signs it was at most 1.1e-15 relative to the mean of the window's
  absolute values (relative to the direct sum itself, which cancellation can
  bring near 0, up to 2.7e-10: any other order of the same additions differs
  so).
  An infinite or \code{NaN} cell affects only the windows that hold
  it. The results are the same bits for any number of threads.
}
\value{A numeric matrix of the dimensions of \code{x}; for
  \code{runningsmoothrowsc}, which takes square kernels only, a numeric vector
  of the grid's means in the same row-by-row order (the means of the grid as a
  matrix, without a transpose either way).}
\seealso{\code{\link{kernelsmoothc}} for the exact direct sum with any weights;
  \code{\link{vorkel-package}} on threads.}
\examples{
x <- matrix(c(1, 3, NA, 4, 5, 6), 2)
runningsmoothc(x, matrix(1, 3, 3))
kernelsmoothc(x, matrix(1, 3, 3))
matrix(runningsmoothrowsc(as.vector(t(x)), 2L, 3L, matrix(1, 3, 3)), 2, byrow = TRUE)
}
