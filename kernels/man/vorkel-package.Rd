\name{vorkel-package}
\alias{vorkel-package}
\alias{vorkel}
\docType{package}
\title{Kernel Smoothing and Upscaling of Numeric Matrices}
\description{
  Kernel-weighted means of a numeric matrix around one cell
  (\code{\link{calckernelc}}) or for every cell (\code{\link{kernelsmoothc}}),
  and upscaling by block means (\code{\link{upscalec}}).

  Matrices are R numeric matrices (integer and logical matrices are converted).
  Missing cells are \code{NA}; a \code{NaN} that is not \code{NA} counts as a
  value and spreads into every sum it enters.
}
\keyword{package}
