\name{read_grid}
\alias{read_grid}
\alias{write_grid}
\title{Read and Write Whole Grids}
\description{
  \code{read_grid()} reads a grid through the access window as a matrix in
  R's orientation (row 1 north, column 1 west), integer or double by the
  grid's cell type, \code{NA} for missing cells, with the window's extent and
  cell size as the attributes \code{extent} (\code{xmin}, \code{xmax},
  \code{ymin}, \code{ymax}) and \code{cellsize}; or as a \code{SpatRaster}
  with the window's extent and the grid's projection when it is known.
  \code{write_grid()} writes a matrix or a one-layer \code{SpatRaster} as a
  grid.
}
\usage{
read_grid(name, as = c("matrix", "SpatRaster"))
write_grid(x, name, overwrite = FALSE)
}
\arguments{
  \item{name}{Grid name.}
  \item{as}{\code{"matrix"}, or \code{"SpatRaster"} (needs \pkg{terra}).}
  \item{x}{A numeric or logical matrix, or a one-layer \code{SpatRaster}.
    Integer and logical matrices make integer grids, double ones float grids.}
  \item{overwrite}{\code{TRUE} to replace an existing grid.}
}
\details{
  Without a window, \code{read_grid()} sets it from the grid. A matrix that
  carries the attributes \code{extent} and \code{cellsize} (as
  \code{read_grid()} returns it), and any \code{SpatRaster}, sets the window to
  its own geometry before it is written; other matrices must have the size
  of the window in force.

  Float grids hold single precision: \code{write_grid()} refuses infinite
  values and values beyond that range; \code{NA} and \code{NaN} become missing
  cells.

  When the window is too large for whole grids (see \code{\link{grid_window}}),
  both go in io mode 2 straight between the grid IO library and the matrix,
  row by row, with a progress bar on long transfers (a grid written this way
  replaces the grid of that name whole, as a whole-grid write does); against a
  grid server they work block by block, and \code{read_grid()} always reads
  blocks of the window in force, so that no answer can be larger than the
  matrix it fills. The option \code{lorv.block_cells} sets the cells per block
  and per step of the progress bar (default 4194304).

  In io mode 2 the cell type of a grid is looked up once per session and
  kept; grids written by other means during the session should be described
  again with \code{\link{grid_info}}.
}
\value{\code{read_grid()}: the matrix or raster. \code{write_grid()}: the name,
  invisibly.}
\seealso{\code{\link{read_block}}, \code{\link{grid_window}}}
\examples{
d <- lorv_example()
lorv_open(d)
wind <- read_grid("wind")
dim(wind)
attr(wind, "extent")
write_grid(wind * 2L, "wind2")
identical(read_grid("wind2"), wind * 2L)
if (requireNamespace("terra", quietly = TRUE)) {
  r <- read_grid("wind", as = "SpatRaster")
  print(r)
}
lorv_close()
}
