\name{zdensity}
\alias{zdensity}
\title{Normal Density of Values}
\description{Replaces every value by the normal probability density at it, for
  a given mean and standard deviation (with pi taken as 3.1415, as the library
  does).}
\usage{zdensity(x, mean = 0, sd = 1)}
\arguments{
  \item{x}{A numeric vector, matrix or one-layer \code{SpatRaster}.}
  \item{mean}{A finite number.}
  \item{sd}{A finite number greater than 0.}
}
\value{\code{x} with densities in place of its values; \code{NA} stays
  \code{NA}.}
\examples{
zdensity(c(-1, 0, 1, NA))
}
\seealso{\code{stats::dnorm()}, which uses the exact pi: its densities differ
  from these by a factor of about 1 + 1.5e-5. \code{\link{connect_rescale}}.}
