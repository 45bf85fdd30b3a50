\name{label_patches}
\alias{label_patches}
\title{Label Connected Patches of Equal Values}
\description{
  Labels the patches of a grid: connected cells holding the same value.
  Labels count from 1 in the order in which the patches first appear,
  reading row by row from the north.
}
\usage{label_patches(x, directions = 8)}
\arguments{
  \item{x}{An integer or logical matrix (doubles that hold whole numbers are
    taken too), or a one-layer \code{SpatRaster}: the classes.}
  \item{directions}{4 (rook) or 8 (queen) neighbours.}
}
\value{An integer matrix (or raster) of labels, \code{NA} for cells that are
  \code{NA} or negative (these are never labelled); the attribute \code{count}
  holds the number of patches, on a matrix as on a \code{SpatRaster}
  (\code{attr(x, "count")}). Unlike \code{terra::patches()}, which joins all
  non-\code{NA} cells (or, with \code{values = TRUE} in newer versions, cells
  of a value) and numbers them in its own order, patches here are of one value
  each and are numbered in reading order from the north-west.}
\examples{
d <- lorv_example()
lorv_open(d)
wind <- read_grid("wind")
lorv_close()
classes <- wind
classes[] <- findInterval(wind, c(0, 50, 100, 150, 200))
p <- label_patches(classes)
attr(p, "count")
}
\seealso{\code{terra::patches()}, \code{igraph::components()} (connected
  components of a graph), \code{\link{clip_box}}}
