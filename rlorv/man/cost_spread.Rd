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
    in the raster's coordinates for a raster.}
  \item{budget}{The amount at the start cell, a finite number greater than 0.}
  \item{diagonal}{\code{TRUE}: diagonal steps cost 1.4 times the cell's cost;
    \code{FALSE}: as much as the others.}
}
\value{A matrix (or raster) of the budget left in every cell, 0 where the
  spread does not reach, \code{NA} where the cost is \code{NA}; the attribute
  \code{reached} holds the number of cells reached (the start included).
  The start cell holds the whole budget.}
\examples{
d <- lorv_example()
lorv_open(d)
wind <- read_grid("wind")
lorv_close()
cost <- 1 + (max(wind, na.rm = TRUE) - wind) / 25
left <- cost_spread(cost, c(180, 280), 150)
attr(left, "reached")
image(t(left[nrow(left):1, ]) > 0, axes = FALSE)
}
