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
\section{Threads}{
  \code{kernelsmoothc} and \code{upscalec} split large inputs between worker
  threads that start and end inside the call; the result is the same, bit for
  bit, for any number of threads. The environment variable
  \env{LORV_THREADS} sets the number (a positive integer; \code{1} computes on
  R's thread alone); unset or invalid, it is the number of cores the process
  may run on. Small inputs stay on one thread. On x86-64 processors with AVX2
  both use wider vector instructions, with the same results; setting
  \env{VORKEL_NO_AVX2} to a non-empty value keeps them to baseline x86-64.
}
\keyword{package}
