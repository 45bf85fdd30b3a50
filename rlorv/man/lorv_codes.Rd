\name{lorv_codes}
\alias{lorv_codes}
\alias{lorv_error}
\title{Return Codes of lorv_lib}
\description{
  Every operation of \code{lorv_lib} returns 1 on success and a negative code
  on failure. The package turns a negative code into an R error of class
  \code{lorv_error}, whose message names the operation, the code and its
  meaning, and whose fields \code{operation}, \code{code}, \code{name} and
  \code{meaning} hold the same. \code{lorv_codes()} lists every code of every
  operation.
}
\usage{lorv_codes(operation = NULL)}
\arguments{\item{operation}{\code{NULL} for the whole table, or the name of one
  operation (as in the \code{operation} column).}}
\details{
  Each operation owns a block of codes between -100 and -900 (its first code
  is usually that of an unexpected failure inside it, the others are its
  argument and state tests). Grid operations also return the codes of the
  request routing (operation \code{"routing"}: -620, -630 no session, -631 no
  answer from the grid server) and pass on the grid service's codes -10001 to
  -10019 (operation \code{"service"}, named \code{ErrUnknown} to
  \code{ErrGridServerRetireBadIOMode}). The package checks arguments before
  calling, so most argument codes cannot occur through it; they are listed
  for callers of the \code{.C} entry points.

  Argument errors found by the package are of class
  \code{lorv_argument_error}; session errors of class \code{lorv_session_error}
  and \code{lorv_connection_error}.
}
\value{A data frame with columns \code{operation}, \code{code}, \code{name} and
  \code{meaning}.}
\examples{
head(lorv_codes())
lorv_codes("spread")
d <- lorv_example()
lorv_open(d)
e <- tryCatch(read_grid("no_such_grid"), lorv_error = function(e) e)
conditionMessage(e)
e$code
lorv_close()
}
\seealso{\code{\link{lorv_open}}; conditions of class \code{lorv_error} carry
  the fields \code{operation}, \code{code}, \code{name} and \code{meaning}.}
