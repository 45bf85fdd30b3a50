\name{lorv_example}
\alias{lorv_example}
\title{A Folder with Copies of the Bundled Grids}
\description{
  Copies the two grids that come with the package, \code{wind} (an integer
  grid of 366 x 556 cells) and \code{ndvi} (a float grid of 37 x 38 cells),
  into a fresh temporary folder, to open a session on.
}
\usage{lorv_example()}
\value{The path of the folder.}
\examples{
d <- lorv_example()
list.files(d)
}
\seealso{\code{system.file("ex/elev.tif", package = "terra")}, \pkg{terra}'s
  own example raster (a file to read, where \code{lorv_example()} copies
  grids into a folder you may write to); \code{\link{lorv_open}}.}
