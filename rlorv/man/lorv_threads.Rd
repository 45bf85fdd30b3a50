\name{lorv_threads}
\alias{lorv_threads}
\title{Worker Threads of the Libraries}
\description{
  The libraries split large computations over worker threads; their number
  is the environment variable \env{LORV_THREADS}. When the package loads it
  keeps a value the user has set, else takes the option \code{lorv.threads},
  else the number of cores this process may run on. Any number of threads
  gives the same results.
}
\usage{lorv_threads(n = NULL)}
\arguments{\item{n}{A whole number of threads, 1 or more; \code{NULL} to only
  ask.}}
\value{The number in force before the call (invisibly when \code{n} is given).}
\examples{
lorv_threads()
old <- lorv_threads(1)
lorv_threads(old)
}
\seealso{\code{terra::terraOptions()} and the \code{cores} argument of
  \code{terra::app()}: \pkg{terra} starts R worker processes per call, while
  these are threads of the libraries, set once for the session and giving
  the same bits for any number.}
