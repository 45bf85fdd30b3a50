\name{cost_spread}
\alias{cost_spread}
\title{Spread a Budget over a Cost Grid}
\description{
  Spreads a budget from one start cell over a grid of costs: each step into a
  neighbouring cell spends that cell's cost (times 1.4 on a diagonal step),
  and every cell gets the largest budget left on arriving there.
}
\usage{cost_spread(cost, start, budget, diagonal = TRUE)}
\arguments{
  \item{cost}{A numeric matrix (R's orientation) or a one-layer \code{SpatRaster}
    of costs. Negative and \code{NA} cells are barriers.}
  \item{start}{The start cell: \code{c(row, col)} for a matrix, \code{c(x, y)}
    in the raster's coordinates for a raster, or one point as a
    \code{SpatVector} or an \pkg{sf} object (\code{sf}, \code{sfc} or
    \code{sfg}) for a raster or a matrix from \code{\link{read_grid}} (which
    carries its extent). The point's projection is taken to be the grid's.}
  \item{budget}{The amount at the start cell, a finite number greater than 0.}
  \item{diagonal}{\code{TRUE}: diagonal steps cost 1.4 times the cell's cost;
    \code{FALSE}: as much as the others.}
}
\value{A matrix (or raster) of the budget left in every cell, 0 where the
  spread does not reach, \code{NA} where the cost is \code{NA}. The start
  cell holds the whole budget. The number of cells reached (the start
  included) is the attribute \code{reached}, on a matrix as on a
  \code{SpatRaster} (\code{attr(x, "reached")}; \pkg{terra} operations on
  the raster make new rasters without it). A matrix from
  \code{\link{read_grid}} gives a matrix with its extent and projection.}
\details{
  How this differs from \code{terra::costDist()}: \code{costDist} gives every
  cell the least accumulated cost to the nearest target cell, each step
  costing the mean of the two cells' costs times the distance between their
  centres (in map units, \eqn{\sqrt{2}}{sqrt(2)} cells on a diagonal).
  \code{cost_spread} starts from one cell with a budget and charges each step
  the full cost of the cell entered, times 1.4 on a diagonal step (not
  \eqn{\sqrt{2}}{sqrt(2)}), regardless of the cell size; the start cell's own
  cost is not charged. It returns what is left of the budget, not the cost
  spent, and stops where the budget runs out: the cost distance of a reached
  cell is \code{budget - result}, and cells beyond the budget are 0 rather
  than their distance. Negative costs are barriers here (\code{costDist}
  refuses them).
}
\examples{
d <- lorv_example()
lorv_open(d)
wind <- read_grid("wind")
lorv_close()
cost <- 1 + (max(wind, na.rm = TRUE) - wind) / 25
left <- cost_spread(cost, c(180, 280), 150)
attr(left, "reached")
image(t(left[nrow(left):1, ]) > 0, axes = FALSE)
if (requireNamespace("terra", quietly = TRUE)) {
  r <- terra::rast(unclass(cost))
  pt <- terra::vect(matrix(c(280, 366 - 180 + 0.5), 1), type = "points")
  attr(cost_spread(r, pt, 150), "reached")
}
}
\seealso{\code{terra::costDist()} (accumulated cost distance, see Details),
  \code{\link{wet_spread}}, \code{\link{read_grid}}}
