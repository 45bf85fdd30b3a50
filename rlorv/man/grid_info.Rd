\name{grid_info}
\alias{grid_info}
\alias{format.lorv_grid_info}
\alias{print.lorv_grid_info}
\alias{summary.lorv_grid_info}
\title{Describe a Grid}
\description{Rows, columns, extent, cell size, cell type and statistics of a grid.}
\usage{
grid_info(name)
\method{format}{lorv_grid_info}(x, ...)
\method{print}{lorv_grid_info}(x, ...)
\method{summary}{lorv_grid_info}(object, ...)
}
\arguments{
  \item{name}{Grid name, under the session's root (io mode 2) or the
    server's (io mode 1).}
  \item{x, object}{What \code{grid_info()} returned.}
  \item{...}{Ignored.}
}
\value{A list with \code{name}, \code{nrow}, \code{ncol}, \code{xmin},
  \code{ymin}, \code{xmax}, \code{ymax}, \code{cellsize}, \code{type}
  (\code{"integer"} or \code{"double"}), \code{min}, \code{max}, \code{mean}
  and \code{sd}, of class \code{lorv_grid_info}: it prints in five lines, and
  \code{summary()} gives its numbers as one named vector.}
\seealso{\code{\link{grid_window}}, \code{\link{read_grid}};
  \code{terra::rast()} shows a raster's geometry and \code{terra::global()}
  its statistics: \code{grid_info()} answers from the grid's own statistics
  (\code{sta.adf}) where the grid has them, and its \code{sd} is the sample
  standard deviation.}
\examples{
d <- lorv_example()
lorv_open(d)
grid_info("wind")
summary(grid_info("ndvi"))
lorv_close()
}
