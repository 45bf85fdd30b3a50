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
  \item{start}{\code{c(row, col)}, or \code{c(x, y)} for a raster, or one
    point as a \code{SpatVector} or an \pkg{sf} object (for a raster, or a
    matrix from \code{\link{read_grid}}).}
  \item{amount}{The amount at the start cell, greater than 0.}
}
\value{A matrix (or raster) of the amount left in each wetted cell, 0
  elsewhere, \code{NA} where direction or cost is \code{NA}.}
\details{
  The start cell receives the whole amount and each cell entered, downstream
  or upstream, gets what is left after its own cost. The walk follows the
  codes as they are: where the flow path from the start runs into a cycle
  (two cells flowing into each other, as \code{terra::terrain(x, "flowdir")}
  makes in flat areas), it goes round the cycle, lap after lap, until the
  amount is used up, and every cell of the cycle, the start cell too when it
  lies on it, is overwritten with what was left on the last lap; so the
  start cell then holds less than the amount. \code{wet_spread} warns once
  when its walk met a cycle. A cycle whose costs cannot use the amount up
  (zero or negative costs) is cut and reported as a \code{lorv_error} (code
  -244).

  \pkg{terra} has no direct counterpart: \code{terra::flowAccumulation()}
  counts the cells draining into each cell and \code{terra::watershed()}
  marks the cells draining to one outlet, while \code{wet_spread} spreads an
  amount along one flow path and into its tributaries, charging costs on the
  way, and stops where the amount is used up.
}
\examples{
# A 2 x 2 grid: north-west flows south, north-east south-west, south-west east.
d <- matrix(c(4L, 1L, 8L, 0L), 2)
wet_spread(d, 1, c(1, 1), 5)
# Two cells flowing into each other: a warning, and the start holds the
# amount of the last lap.
try(wet_spread(matrix(c(1L, 16L, 0L), 1), 1, c(1, 1), 5))
}
\seealso{\code{terra::terrain()} (\code{v = "flowdir"} makes direction grids
  in these codes), \code{terra::flowAccumulation()},
  \code{terra::watershed()}, \code{\link{cost_spread}}}
