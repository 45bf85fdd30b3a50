\name{grid_list}
\alias{grid_list}
\alias{grid_copy}
\alias{grid_delete}
\alias{grid_create}
\alias{format.lorv_grid_list}
\alias{print.lorv_grid_list}
\title{List, Copy, Delete and Create Grids}
\description{Housekeeping of the grids under the session's root.}
\usage{
grid_list(root = "")
grid_copy(from, to)
grid_delete(name)
grid_create(name, type = c("integer", "double"))
\method{format}{lorv_grid_list}(x, ...)
\method{print}{lorv_grid_list}(x, ...)
}
\arguments{
  \item{root}{Folder to list; \code{""} for the session's root.}
  \item{from, to}{Names of the grid to copy and of the copy.}
  \item{name}{Grid name.}
  \item{type}{Cell type of the new grid.}
  \item{x}{What \code{grid_list()} returned.}
  \item{...}{Ignored.}
}
\details{
  \code{grid_create()} makes an empty grid of the access window's extent and
  cell size (a window must be set). \code{grid_list()} warns when the names do
  not all fit into the list the library returns (9999 characters).

  \code{grid_list()} shows every raster \code{\link{read_grid}} reads: the
  grid folders the library lists and, where this R session sees the folder
  (always in io mode 2; against a grid server when the root given to
  \code{\link{lorv_open}} is visible here), the raster files in it, GeoTIFFs
  for instance. Names of new grids follow the rules given under
  \code{\link{read_grid}}; \code{grid_copy()} and \code{grid_create()} refuse
  names a grid cannot have with a \code{lorv_argument_error}.
}
\value{\code{grid_list()} returns the names, a character vector of class
  \code{lorv_grid_list} whose attribute \code{type} gives each one's kind
  (\code{"ESRI grid"}, \code{"GeoTIFF"}, \code{"GeoTIFF grid folder"},
  \code{"raster file (.ext)"}, or \code{"grid"} where the folder is not
  visible) and whose attribute \code{cells} gives its cell type where it can
  be told from a few bytes (\code{"integer"} or \code{"float"} for ESRI
  grids, \pkg{terra}'s data type for raster files, \code{""} otherwise); it
  prints one line per raster. The others return the name of the
  grid they made or deleted, invisibly.}
\seealso{\code{list.files()} and \code{terra::rast()}: \pkg{terra} opens raster
  files one by one; \code{grid_list()} lists what one session can read, and
  \code{grid_copy()} always makes an ESRI grid (\code{terra::writeRaster()}
  writes other formats).}
\examples{
d <- lorv_example()
lorv_open(d)
grid_list()
grid_copy("ndvi", "ndvi2")
grid_window("ndvi")
grid_create("empty", "double")
grid_delete("ndvi2")
grid_list()
lorv_close()
}
