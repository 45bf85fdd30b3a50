\name{lorv_server}
\alias{lorv_server}
\alias{close.lorv_server}
\alias{print.lorv_server}
\alias{format.lorv_server}
\title{Start a Grid Server from R}
\description{
  Starts the grid server program installed with the package on a folder of
  grids, as a child process of this R session, and waits until it accepts
  connections. Sessions in io mode 1 (\code{\link{lorv_open}} with
  \code{server}) then read and write the folder's grids through it, from this
  or any other process.
}
\usage{
lorv_server(root, port = 3339, ..., listen = "127.0.0.1", log = NULL, timeout = 10)

\method{close}{lorv_server}(con, grace = 2, ...)
\method{print}{lorv_server}(x, ...)
\method{format}{lorv_server}(x, ...)
}
\arguments{
  \item{root}{Folder the server takes grid names under; it must exist.}
  \item{port}{TCP port to listen on, a whole number within 0..65535; 0 lets
    the server pick a free port (the handle says which).}
  \item{...}{Further options of the server program, named as its command line
    options with \code{_} for \code{-}: \code{header_timeout = 5000} passes
    \code{--header-timeout 5000}; \code{TRUE} passes an option without a value,
    \code{FALSE} leaves it out.}
  \item{listen}{Address to listen on; the default takes connections from this
    machine only.}
  \item{log}{File the server appends its service log to, or \code{NULL} for
    none.}
  \item{timeout}{Seconds to wait for the server to listen before it is stopped
    and an error is raised.}
  \item{con, x}{A handle returned by \code{lorv_server()}.}
  \item{grace}{Seconds to wait for the server to end after SIGTERM before it
    is killed.}
}
\details{
  The server runs until the handle is closed (\code{close(srv)} or
  \code{srv$stop()}), until the handle is garbage collected, or until R ends,
  whichever comes first. Closing sends it SIGTERM, on which it stops listening
  and ends, and kills it if it has not ended within \code{grace} seconds.
  Closing a server that has stopped does nothing. After it has stopped, the
  handle's \code{status} is its exit status and \code{output} what it printed.

  A server that cannot start (the port is in use, the root cannot be used)
  gives an error of class \code{lorv_server_error} with what the server said.

  The server keeps its own access window for as long as it runs; see
  \code{\link{grid_window}}.
}
\value{
  \code{lorv_server()} returns a handle of class \code{lorv_server}, an
  environment with the elements \code{address}, \code{port} (the port it
  listens on), \code{pid}, \code{root}, \code{log}, \code{process} (the
  \code{processx} process, \code{NULL} once stopped), \code{args} (its
  command line) and the function
  \code{stop(grace = 2)}. \code{close()} returns invisibly whether the server
  was running.
}
\seealso{
  \code{\link{lorv_open}} for sessions with a server;
  \code{processx::process}, which runs it.
}
\examples{
d <- lorv_example()
srv <- lorv_server(d, port = 0)
srv
lorv_open(server = srv$address, port = srv$port)
dim(read_grid("wind"))
lorv_close()
close(srv)
srv
}
