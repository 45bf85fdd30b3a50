\name{grid_list}
\alias{grid_list}
\alias{grid_copy}
\alias{grid_delete}
\alias{grid_create}
\title{List, Copy, Delete and Create Grids}
\description{Housekeeping of the grids under the session's root.}
\usage{
grid_list(root = "")
grid_copy(from, to)
grid_delete(name)
grid_create(name, type = c("integer", "double"))
}
\arguments{
  \item{root}{Folder to list; \code{""} for the session's root.}
  \item{from, to}{Names of the grid to copy and of the copy.}
  \item{name}{Grid name.}
  \item{type}{Cell type of the new grid.}
}
\details{
  \code{grid_create()} makes an empty grid of the access window's extent and
  cell size (a window must be set). \code{grid_list()} warns when the names do
  not all fit into the list the library returns (9999 characters).
}
\value{\code{grid_list()} returns the grid names; the others return the name
  of the grid they made or deleted, invisibly.}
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
