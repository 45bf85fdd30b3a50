\name{read_block}
\alias{read_block}
\alias{write_block}
\title{Read and Write Blocks of Grids}
\description{
  A rectangle of cells of a grid, positions counted from 1 in the access
  window (row 1 north, column 1 west).
}
\usage{
read_block(name, row, col, nrow, ncol, buffer = 0, as = c("matrix", "SpatRaster"))
write_block(x, name, row, col, transparency = c("opaque", "transparent", "add"))
}
\arguments{
  \item{name}{Grid name.}
  \item{row, col}{First row and column of the block, whole numbers of at least 1.}
  \item{nrow, ncol}{Rows and columns of the block.}
  \item{buffer}{Cells added on every side of the block; cells outside the grid
    are \code{NA}.}
  \item{as}{\code{"matrix"} or \code{"SpatRaster"}.}
  \item{x}{Matrix (or one-layer \code{SpatRaster}) of the block's cells.}
  \item{transparency}{How the block's cells go into the grid:
    \code{"opaque"} replaces every cell (\code{NA} makes a missing cell),
    \code{"transparent"} leaves the grid's cell where the block holds
    \code{NA}, \code{"add"} adds the block's values to the grid's (a missing
    grid cell takes the block's value; \code{NA} in the block changes nothing).}
}
\value{\code{read_block()}: a matrix of (\code{nrow} + 2 \code{buffer}) x
  (\code{ncol} + 2 \code{buffer}) cells with its extent and cell size, or a
  raster. \code{write_block()}: the name, invisibly. The grid must exist.}
\examples{
d <- lorv_example()
lorv_open(d)
grid_window("ndvi")
read_block("ndvi", 1, 1, 3, 4, buffer = 1)
write_grid(read_grid("ndvi"), "patched")
write_block(matrix(0, 2, 2), "patched", 5, 5)
read_block("patched", 4, 4, 4, 4)
lorv_close()
}
\seealso{\code{terra::crop()} and \code{terra::window()}, which read a part of
  a raster by extent; \code{read_block()} addresses it by row and column of
  the access window and can reach \code{buffer} cells beyond the grid
  (\code{NA} there). \code{\link{read_grid}}.}
