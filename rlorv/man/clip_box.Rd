\name{clip_box}
\alias{clip_box}
\title{Crop to the Bounding Box of Non-Zero Cells}
\description{Finds the smallest rectangle holding every non-zero cell and
  crops to it. \code{NA} cells count as zero.}
\usage{clip_box(x)}
\arguments{\item{x}{A numeric or logical matrix, or a one-layer \code{SpatRaster}.}}
\value{The cropped matrix (with its extent updated when it has one) or raster;
  the attribute \code{box} holds \code{row_min}, \code{row_max},
  \code{col_min} and \code{col_max} in \code{x}. A grid without any non-zero
  cell gives a \code{lorv_error} (code -125).}
\examples{
m <- matrix(0, 5, 6)
m[2, 5] <- 1
m[4, 2] <- 2
clip_box(m)
}
\seealso{\code{terra::trim()}, which drops outer rows and columns that hold
  only \code{NA} (or one value); \code{clip_box()} treats 0 and \code{NA}
  alike as empty and says where the box lies (attribute \code{box}).
  \code{terra::crop()}.}
