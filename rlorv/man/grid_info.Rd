\name{grid_info}
\alias{grid_info}
\title{Describe a Grid}
\description{Rows, columns, extent, cell size, cell type and statistics of a grid.}
\usage{grid_info(name)}
\arguments{\item{name}{Grid name, under the session's root (io mode 2) or the
  server's (io mode 1).}}
\value{A list with \code{name}, \code{nrow}, \code{ncol}, \code{xmin},
  \code{ymin}, \code{xmax}, \code{ymax}, \code{cellsize}, \code{type}
  (\code{"integer"} or \code{"double"}), \code{min}, \code{max}, \code{mean}
  and \code{sd}.}
\seealso{\code{\link{grid_window}}, \code{\link{read_grid}}}
\examples{
d <- lorv_example()
lorv_open(d)
str(grid_info("wind"))
lorv_close()
}
