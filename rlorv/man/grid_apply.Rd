\name{grid_apply}
\alias{grid_apply}
\title{Tile by Tile over a Grid Larger than Memory}
\description{Runs \code{fun} on every tile of grid \code{x} (with a halo of
  \code{halo} cells around it, missing beyond the grid's edge) and writes what
  it answers into the grid \code{out}, never holding either grid whole.
  \code{\link{kernel_smooth}}, \code{\link{upscale}},
  \code{\link{label_patches}}, \code{\link{fill_missing}},
  \code{\link{zdensity}} and \code{\link{eudist}} work the same way when they
  are given grid names, and give exactly what the whole-grid call gives.}
\usage{grid_apply(x, fun, ..., out, halo = 0, type = c("double", "integer"),
           tile = NULL, overwrite = FALSE)}
\arguments{
  \item{x}{The name of a grid of the open session, or in io mode 2 of a
    raster file in its folder (a GeoTIFF, say), read through GDAL.}
  \item{fun}{A function of a numeric matrix (the tile and its halo, in R's
    orientation, \code{NA} for missing cells) and of \code{...}, answering a
    numeric matrix of the same size, or of the tile's size without its
    halo.}
  \item{...}{More arguments for \code{fun}.}
  \item{out}{The name of the grid to write; it must not exist unless
    \code{overwrite} is \code{TRUE}. In io mode 2 a name ending in
    \code{.tif} or \code{.tiff} writes a tiled GeoTIFF file (BigTIFF when
    it needs one) instead of an ESRI grid: an ESRI grid addresses its cells
    with 32-bit offsets, so a float grid of more than about a billion cells
    (32,000 x 32,000) cannot be one.}
  \item{halo}{Cells read around each tile, a whole number.}
  \item{type}{The cell type of \code{out}: \code{"double"} (single-precision
    float cells) or \code{"integer"}.}
  \item{tile}{The size of the tiles: megabytes a process may spend on one
    tile and its halo, the copies that reading, computing and writing make
    included (about 48 bytes a cell; default
    \code{getOption("lorv.tile", 256)}), or \code{c(rows, cols)} in cells.
    Tiles span the grid's width where such a band fits, and there are four
    tiles a worker at least. Every process works on one tile at a time, so
    this bounds the memory of every process whatever the grid's size.}
  \item{overwrite}{Whether \code{out} may replace an existing grid.}
}
\details{
The tiles are handed to \pkg{future.apply}, so the \code{future::plan()} in
force decides where they run: in this process (\code{sequential}), on local
cores (\code{multisession}) or on other machines (\code{cluster}, for example
with \code{parallelly::makeClusterPSOCK()}). Every worker opens its own
session with the arguments of this one: in io mode 2 the workers must see
the session's folder under the same path; in io mode 1 they reach the same
grid server. Inside a worker the kernels run on the cores divided among the
workers (\code{LORV_THREADS}, or the option \code{lorv.tile_threads}).

The output is written under a temporary name of its own (the name of
\code{out} followed by \code{.lorvtmp-} and a random token) and takes its
name once every tile is done (a GeoTIFF is synced and renamed over the file
it replaces, whose GDAL side file \code{.aux.xml} goes with it). When a tile fails, a worker dies or the call
is interrupted, the temporary grid is removed, the tiles not yet started
stop at once, and the error names the tile. Progress over the tiles is
reported through \pkg{progressr} (enable it with
\code{progressr::handlers(global = TRUE)}).

In io mode 2 the access window is set to the grid \code{x}. A grid server
keeps one window for all grids, so there the tiles cover the window in force
and \code{upscale()} answers a matrix instead of writing a grid.
}
\value{The name \code{out}, invisibly.}
\examples{
d <- lorv_example()
lorv_open(d)
future::plan("sequential")
grid_apply("ndvi", function(m) m * 2, out = "ndvi2", tile = c(10, 20))
kernel_smooth("ndvi", 5, out = "ndvi_s", tile = c(10, 20))
p <- label_patches("wind", out = "wind_p", tile = c(100, 1))
attr(p, "count")
# A GeoTIFF output, as large as the disk allows.
kernel_smooth("wind", 9, out = "wind_s.tif", tile = c(100, 1))
grid_window("ndvi_s")
range(read_grid("ndvi_s"), na.rm = TRUE)
lorv_close()
}
\seealso{\code{\link{kernel_smooth}}, \code{\link{label_patches}},
  \code{\link{upscale}}, \code{\link{read_block}}}
