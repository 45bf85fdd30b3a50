\name{grid_window}
\alias{grid_window}
\title{The Access Window}
\description{
  Grids are read and written through the access window: its rows, columns,
  lower-left corner and cell size. \code{grid_window(name)} sets it from a
  grid, \code{grid_window(xmin, ymin, cellsize, nrow, ncol)} from numbers (or
  from a \code{SpatRaster}), \code{grid_window()} returns the window in force.
}
\usage{grid_window(name, xmin, ymin, cellsize, nrow, ncol)}
\arguments{
  \item{name}{A grid name, or a \code{SpatRaster} whose geometry to take; or,
    given by position, \code{xmin}.}
  \item{xmin, ymin}{Lower-left corner, finite numbers.}
  \item{cellsize}{Cell size, a finite number greater than 0.}
  \item{nrow, ncol}{Rows and columns, whole numbers of at least 1.}
}
\details{
  A grid server (io mode 1) keeps the first window it was given: asking for
  another one then answers the earlier window, and \code{grid_window()} warns,
  naming both windows. Reads always come in the size of the window in force.

  When a window holds too many cells for whole grids to be kept in memory,
  the service serves blocks only (\code{block_only} is \code{TRUE});
  \code{\link{read_grid}} and \code{\link{write_grid}} then work block by
  block by themselves.

  In io mode 2 a new session starts without a window of its own:
  \code{grid_window()} returns \code{NULL} until one is set, and
  \code{\link{read_grid}} sets it from the grid it reads.
}
\value{An object of class \code{lorv_window}: a list with \code{nrow},
  \code{ncol}, \code{xmin}, \code{ymin}, \code{xmax}, \code{ymax},
  \code{cellsize} and \code{block_only}; \code{NULL} from \code{grid_window()}
  when no window is set.}
\examples{
d <- lorv_example()
lorv_open(d)
grid_window("wind")
grid_window(616030, 4391730, 20, 10, 10)
grid_window()
lorv_close()
}
\seealso{\code{terra::ext()} and \code{terra::rast()} (a template raster)
  describe geometries as a window does; where \code{terra::resample()}
  interpolates, reading through a window takes the grid cell under each
  window cell's centre. \code{\link{read_grid}} reads a grid in its own
  geometry unless given a window.}
