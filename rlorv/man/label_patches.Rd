\name{label_patches}
\alias{label_patches}
\title{Label Connected Patches of Equal Values}
\description{
  Labels the patches of a grid: connected cells holding the same value.
  Labels count from 1 in the order in which the patches first appear,
  reading row by row from the north.
}
\usage{label_patches(x, directions = 8, out = NULL, ...)}
\arguments{
  \item{x}{An integer or logical matrix (doubles that hold whole numbers are
    taken too), or a one-layer \code{SpatRaster}: the classes. Or the name of a grid: its bands are labelled, the labels merged across band borders and numbered as the whole-grid call numbers them; the answer is the output name with the patch count as attribute \code{count}.}
  \item{directions}{4 (rook) or 8 (queen) neighbours.}
  \item{out}{With a grid name for \code{x}: the name of the grid to write
    (required, except for \code{upscale()}, which then answers the upscaled
    matrix). The grid is computed tile by tile, never held whole, and
    dispatched through \pkg{future.apply}; a name ending in \code{.tif}
    writes a GeoTIFF file; see \code{\link{grid_apply}}.}
  \item{...}{With a grid name: \code{tile} (megabytes a process may spend on
    one tile and its halo, default 256, or \code{c(rows, cols)} in cells) and
    \code{overwrite} (\code{FALSE}).}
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
  components of a graph), \code{\link{clip_box}} \code{\link{grid_apply}} for tiled work on grids larger than memory.}
