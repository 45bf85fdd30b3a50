\name{calckernelc}
\alias{calckernelc}
\title{Kernel-Weighted Mean of a Matrix Around One Cell}
\description{
  The mean of the cells of \code{x} around one centre cell, each weighted by
  the kernel cell that covers it, divided by the sum of the weights actually
  used.
}
\usage{
calckernelc(x, w, row, col)
}
\arguments{
  \item{x}{numeric matrix: the data.}
  \item{w}{numeric matrix of weights with \code{kr} rows and \code{kc} columns.}
  \item{row, col}{centre cell, counted from 1; single numbers.}
}
\details{
  The kernel is offset by \code{e = (kr - 1) \%/\% 2} (division toward zero,
  from the row count) in both directions: kernel cell \code{(k, l)} weighs the
  data cell \code{(row - e + k - 1, col - e + l - 1)}. An odd square kernel is
  centred on the cell; an even one reaches one cell further toward larger
  indices. The kernel is walked row by row.

  Cells outside \code{x} are left out, and so is every cell whose data or
  weight is \code{NA}; the weights of the cells left in are summed and divide
  the sum of the products, so kernels need not sum to 1. A window that leaves
  nothing in gives \code{NaN} (0 / 0), as does a kernel without rows. The
  centre may lie outside \code{x}.
}
\value{A single number.}
\seealso{\code{\link{kernelsmoothc}}}
\examples{
x <- matrix(c(1, 3, 2, 4), 2, 2)
calckernelc(x, matrix(1, 3, 3), 1, 1)   # 2.5
x[2, 2] <- NA
calckernelc(x, matrix(1, 3, 3), 2, 2)   # 2
}
