\name{print.lorv_session}
\alias{print.lorv_session}
\alias{format.lorv_session}
\alias{summary.lorv_session}
\title{Show a Grid Session}
\description{What \code{\link{lorv_session}()} returns, in a few lines: the io
  mode and where the grids are, and the access window in force.}
\usage{
\method{format}{lorv_session}(x, ...)
\method{print}{lorv_session}(x, ...)
\method{summary}{lorv_session}(object, ...)
}
\arguments{
  \item{x, object}{A session description from \code{\link{lorv_session}}.}
  \item{...}{Ignored.}
}
\value{\code{format()}: the lines \code{print()} shows; \code{print()}: \code{x},
  invisibly; \code{summary()}: the description as a plain list.}
\seealso{\code{\link{lorv_open}}, \code{\link{grid_window}};
  \code{terra::terraOptions()} shows \pkg{terra}'s settings, which play no such
  part: \pkg{terra} has no session.}
\examples{
d <- lorv_example()
lorv_open(d)
lorv_session()
read_grid("ndvi")
lorv_session()
lorv_close()
}
