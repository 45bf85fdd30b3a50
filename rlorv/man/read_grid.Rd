\name{read_grid}
\alias{read_grid}
\alias{write_grid}
\alias{format.lorv_grid}
\alias{print.lorv_grid}
\alias{summary.lorv_grid}
\title{Read and Write Whole Grids}
\description{
  \code{read_grid()} reads a grid in its own geometry (or through a window
  you give) as a matrix in R's orientation (row 1 north, column 1 west),
  integer or double by the grid's cell type, \code{NA} for missing cells; or
  as a \code{SpatRaster} with the grid's extent and projection.
  \code{write_grid()} writes a matrix or a one-layer \code{SpatRaster} as an
  ESRI grid, with its projection and a cell type that follows the data.
}
\usage{
read_grid(name, as = c("matrix", "SpatRaster"), window = NULL)
write_grid(x, name, overwrite = FALSE, datatype = NULL)
\method{format}{lorv_grid}(x, ...)
\method{print}{lorv_grid}(x, ...)
\method{summary}{lorv_grid}(object, ...)
}
\arguments{
  \item{name}{Grid name: an ESRI grid folder under the session's root, or any
    raster file GDAL reads there (a GeoTIFF, for instance) for
    \code{read_grid()}. Names hold no spaces or control characters, no
    \code{"."} or \code{".."} parts, at most 9999 bytes, and are not marked
    \code{"bytes"}; \code{write_grid()} refuses names ending in a raster file
    extension such as \code{.tif} (a grid is a folder: write such files with
    \code{terra::writeRaster()}).}
  \item{as}{\code{"matrix"}, or \code{"SpatRaster"} (needs \pkg{terra}).}
  \item{window}{\code{NULL} (the grid's own geometry), or the window to read
    through: a window from \code{\link{grid_window}}, a \code{SpatRaster} or a
    matrix from \code{read_grid()}. Cells of the window off the grid are
    \code{NA}.}
  \item{x}{A numeric or logical matrix, or a one-layer \code{SpatRaster}; for
    the methods, a matrix from \code{read_grid()}.}
  \item{object}{A matrix from \code{read_grid()}.}
  \item{overwrite}{\code{TRUE} to replace an existing grid.}
  \item{datatype}{\code{NULL}, or terra's name of the cell type:
    \code{"INT4S"} (32-bit integer cells) or \code{"FLT4S"} (32-bit float
    cells). By default integer, logical and factor rasters and integer and
    logical matrices make integer grids, the rest float grids; a raster
    whose cells all hold whole numbers within the 32-bit range (the output of
    \code{terra::classify()}, for instance, which \code{terra::is.int()} may
    not flag) counts as integer too: pass \code{datatype = "FLT4S"} for a
    float grid.
    \code{"INT4S"} refuses values with fractions.}
  \item{...}{Passed on (\code{summary}) or ignored.}
}
\details{
  \strong{Geometry.} \code{read_grid(name)} sets the access window from the
  grid itself, so two grids read one after the other each come back whole,
  as \code{terra::rast()} would give them. In io mode 2 every read may set
  the window; a grid server keeps the first window it was given (unless it
  was started with \code{grid_server --replace-window}), and a grid whose
  geometry differs from the server's window is an error of class
  \code{lorv_window_error} (also a \code{lorv_error}) that names both windows;
  pass \code{window = grid_window()} to read through the server's window
  anyway. A matrix that carries the attributes \code{extent} and
  \code{cellsize} (as \code{read_grid()} returns it), and any
  \code{SpatRaster}, sets the window to its own geometry before it is
  written, under the same rule; other matrices must have the size of the
  window in force.

  \strong{Projection.} The matrix carries the grid's projection as WKT in the
  attribute \code{crs} (and, for ESRI grids, the text of their
  \code{prj.adf} in the attribute \code{prj}). In io mode 2,
  \code{write_grid()} writes the projection of a \code{SpatRaster}, or the
  \code{crs} attribute of a matrix, as the grid's \code{prj.adf} in ESRI WKT
  (a matrix read from an ESRI grid whose \code{crs} is unchanged gives the
  new grid that grid's \code{prj.adf} as it was). A new grid gets it in the
  same all-or-nothing write as its cells, and a projection GDAL cannot read
  is refused before anything is written; an existing grid that is
  overwritten gets its new \code{prj.adf} right after its cells. Grids
  written later through the same window without a projection of their own
  get it too, as grids written through a window taken from a grid get that
  grid's. Against a grid server the
  server writes the grids: a grid then gets the projection of the grid the
  server's window was taken from, and where the server's folder is visible
  here, \code{write_grid()} warns when that is not the projection of
  \code{x}. \code{read_grid(as = "SpatRaster")}
  carries the projection in both io modes: against a grid server it is read
  from the grid folder when the root given to \code{\link{lorv_open}} is a
  folder this R session sees, and is otherwise empty.

  \strong{Cells.} Float grids hold single precision: \code{write_grid()}
  refuses infinite values and values beyond that range; \code{NA} and
  \code{NaN} become missing cells. An existing grid written block by block
  keeps its cell type.

  When the window is too large for whole grids (see \code{\link{grid_window}}),
  both go in io mode 2 straight between the grid IO library and the matrix,
  row by row, with a progress bar on long transfers (a grid written this way
  replaces the grid of that name whole, as a whole-grid write does); against a
  grid server they work block by block, and \code{read_grid()} always reads
  blocks of the window in force, so that no answer can be larger than the
  matrix it fills. The option \code{lorv.block_cells} sets the cells per block
  and per step of the progress bar (default 4194304). A grid of
  more than 2^31 - 1 cells cannot be read whole: read it in parts with
  \code{\link{read_block}}.

  In io mode 2 the cell type of a grid is looked up once per session and
  kept; grids written by other means during the session should be described
  again with \code{\link{grid_info}}.

  A grid matrix has the class \code{"lorv_grid"} before \code{"matrix"}: it
  prints in a few lines, as \pkg{terra} shows a raster, and is a matrix for
  everything else (\code{unclass()} gives the plain matrix).
}
\value{\code{read_grid()}: the matrix or raster. \code{write_grid()}: the name,
  invisibly. \code{format()}: the lines \code{print()} shows.
  \code{summary()}: the summary of the cell values.}
\seealso{\code{\link{read_block}}, \code{\link{grid_window}},
  \code{\link{grid_list}}; \code{terra::rast()} and \code{terra::writeRaster()}
  are the \pkg{terra} neighbours: they read and write raster files in their
  own geometry, where \code{read_grid()} can also read through a window and
  \code{write_grid()} writes only ESRI grid folders.}
\examples{
d <- lorv_example()
lorv_open(d)
wind <- read_grid("wind")
wind
ndvi <- read_grid("ndvi")   # in its own geometry, not wind's
dim(ndvi)
write_grid(wind * 2L, "wind2")
identical(read_grid("wind2"), wind * 2L)
grid_info("wind2")$type
if (requireNamespace("terra", quietly = TRUE)) {
  r <- read_grid("wind", as = "SpatRaster")
  print(r)
  write_grid(r > 100, "windy")       # a logical raster: an integer grid
  grid_info("windy")$type
}
lorv_close()
}
