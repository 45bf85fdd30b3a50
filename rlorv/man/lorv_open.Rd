\name{lorv_open}
\alias{lorv_open}
\alias{lorv_close}
\alias{lorv_session}
\title{Open and Close a Grid Session}
\description{
  A session routes grid requests to the in-process grid service (io mode 2),
  which works on the grids under a root folder, or to a grid server over TCP
  (io mode 1). There is one session per R process; it is closed by
  \code{lorv_close()}, when the package is unloaded and when R ends.
}
\usage{
lorv_open(root, server = NULL, port = 3339, log = FALSE, timeout = 10)
lorv_close()
lorv_session()
}
\arguments{
  \item{root}{Folder the grid names are taken under (io mode 2). With
    \code{server}, optional: the grid server has its own root, and when that
    folder is visible here under the name \code{root}, projections
    (\code{\link{read_grid}}) and raster files (\code{\link{grid_list}}) are
    read from it.}
  \item{server}{Host name or address of a grid server, or the handle of a
    running server started by \code{\link{lorv_server}} (its address and port
    are taken from the handle, and its folder as \code{root} unless
    \code{root} is given; a server listening on every address is reached on
    loopback); \code{NULL} for the in-process service.}
  \item{port}{TCP port of the grid server, a whole number within 1..65535.
    With a server handle leave it out: a port other than the handle's is an
    error of class \code{lorv_argument_error}, as is a handle whose server
    has stopped.}
  \item{log}{\code{TRUE} to append the call log \file{lorv_lib_log.txt} and the
    service log \file{grid_server_log.txt} in the working folder.}
  \item{timeout}{With \code{server}: the longest, in seconds, that one request
    (the opening ping included) waits for the grid server: three attempts,
    each limited to a third of it less the two short pauses between them.
    A dead or silent server then fails the call with an error of class
    \code{lorv_error} (code -631, or -625 when opening) after at most that
    long. Raise it for whole grids that take longer to travel. Ignored in io
    mode 2.}
}
\details{
  A second \code{lorv_open()} while a session is open is refused with an
  error of class \code{lorv_session_error}.

  Before a session with a grid server is opened, the address is tried: if
  nothing accepts a connection within \code{getOption("lorv.connect_timeout", 3)}
  seconds the call fails at once with an error of class
  \code{lorv_connection_error} that names the address (the library itself
  would retry a dead server for minutes).

  Every call of the package can be interrupted with Ctrl-C (or a SIGINT):
  within half a second the library stops what it waits for or computes, and
  the call ends with a condition of class \code{lorv_interrupt}, which is also
  an \code{interrupt}, so \code{tryCatch(..., interrupt = )} catches it and
  without a handler R returns to the prompt. The session stays open and
  usable. The library's own \code{.C} entry points keep their schedule of 25
  attempts 10 s apart when called without the package; \code{lorv_close()}
  restores it.

  The library keeps its access window between sessions; in io mode 2 a new
  session does not use a window left from an earlier one (see
  \code{\link{grid_window}}). A grid server keeps its own window, which a
  session with it uses.
}
\value{
  \code{lorv_open()} returns the session description invisibly (a list with
  \code{io_mode}, \code{root}, \code{server}, \code{port}, of class
  \code{lorv_session}, see \code{\link{print.lorv_session}}); \code{lorv_session()}
  returns it, or \code{NULL} without a session; \code{lorv_close()} returns
  invisibly whether a session was open.
}
\seealso{\code{\link{grid_window}}, \code{\link{lorv_example}},
  \code{\link{lorv_server}}; \pkg{terra}
  has no sessions: it opens each raster file on its own, where a lorv session
  reaches the grids under one root, in process or through a grid server.}
\examples{
d <- lorv_example()
lorv_open(d)
lorv_session()$io_mode
try(lorv_open(d))  # one session at a time
lorv_close()
# Against a grid server started from R on the same folder
srv <- lorv_server(d, port = 0)
lorv_open(server = srv)
lorv_session()$port == srv$port
lorv_close()
close(srv)
\dontrun{
# Against a grid server started with: grid_server --root /data/grids --port 3339
lorv_open(server = "127.0.0.1", port = 3339, timeout = 30)
grid_list()
# A Ctrl-C during a call ends it; the session stays open.
tryCatch(grid_list(), interrupt = function(e) message("stopped"))
lorv_close()
}
}
