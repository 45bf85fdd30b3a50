\name{fill_missing}
\alias{fill_missing}
\title{Fill Missing (or Masked) Cells with a Value}
\description{Sets the cells selected by a mask, by default the \code{NA} ones,
  to one value.}
\usage{fill_missing(x, value, mask = NULL)}
\arguments{
  \item{x}{A numeric or logical matrix, or a one-layer \code{SpatRaster}.}
  \item{value}{A number (not \code{NA}). An integer matrix stays integer when
    the value is a whole number.}
  \item{mask}{A logical matrix of the size of \code{x} without \code{NA}, or
    \code{NULL} for \code{is.na(x)}.}
}
\value{\code{x} with the selected cells set to \code{value}.}
\examples{
m <- matrix(c(1L, NA, 3L, NA), 2)
fill_missing(m, 0)
fill_missing(m, 9, mask = m > 2 & !is.na(m))
}
\seealso{\code{terra::subst()}, \code{terra::classify()} and
  \code{terra::ifel()}: \code{terra::ifel(is.na(x), value, x)} gives what
  \code{fill_missing(x, value)} gives; \code{fill_missing()} also takes any
  logical mask of the size of \code{x}, and keeps integer matrices integer
  when the value is a whole number.}
