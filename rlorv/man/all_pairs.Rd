\name{all_pairs}
\alias{all_pairs}
\title{Closure of Paths between All Pairs}
\description{Floyd-Warshall closure of a square matrix of direct links
  (\code{d[i, j]} the link from i to j): the shortest sums of link lengths, or
  the largest products of link values (such as probabilities).}
\usage{all_pairs(d, mode = c("sum", "product"))}
\arguments{
  \item{d}{A square numeric matrix; 0 and \code{NA} mean no link. Links are
    finite and not negative; in \code{"product"} mode within 0..1.}
  \item{mode}{\code{"sum"} or \code{"product"}.}
}
\value{The closed matrix; \code{NA} off the diagonal where there is no path.
  The diagonal is left as given.}
\examples{
d <- matrix(c(0, NA, NA, 2, 0, NA, NA, 3, 0), 3)
all_pairs(d)
all_pairs(d / 4, "product")
}
\seealso{\code{igraph::distances()}: shortest paths of a graph, 0 on the
  diagonal and \code{Inf} where there is no path, and no mode for products;
  \code{all_pairs()} works on a dense matrix of links, leaves the diagonal as
  given, answers \code{NA} for no path, and in mode \code{"product"} finds the
  paths of the largest product (the most probable ones).
  \code{\link{eudist}}.}
