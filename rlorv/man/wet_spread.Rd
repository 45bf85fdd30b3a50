\name{wet_spread}
\alias{wet_spread}
\title{Spread an Amount along Flow Directions}
\description{
  Follows a flow-direction grid downstream from a start cell and fills the
  cells that drain into that path, upstream; each cell entered subtracts its
  cost from the amount, and every wetted cell gets the amount left on arrival.
}
\usage{wet_spread(direction, cost, start, amount)}
\arguments{
  \item{direction}{An integer matrix (or raster) of flow directions, coded 1
    east, 2 south-east, 4 south, 8 south-west, 16 west, 32 north-west, 64
    north, 128 north-east; 0, negative and \code{NA} cells have no flow.}
  \item{cost}{A matrix of costs of the same size, or one number for every cell.
    An \code{NA} cost stops the walk.}
  \item{start}{\code{c(row, col)}, or \code{c(x, y)} for a raster.}
  \item{amount}{The amount at the start cell, greater than 0.}
}
\value{A matrix (or raster) of the amount left in each wetted cell, 0
  elsewhere, \code{NA} where direction or cost is \code{NA}. A walk that runs
  into a cycle of directions its costs cannot exhaust is cut and reported as
  a \code{lorv_error} (code -244).}
\examples{
# A 2 x 2 grid: north-west flows south, north-east south-west, south-west east.
d <- matrix(c(4L, 1L, 8L, 0L), 2)
wet_spread(d, 1, c(1, 1), 5)
}
