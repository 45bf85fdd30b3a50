source(file.path(Sys.getenv("LORV_SOURCE_DIR"), "tests/R/lorv_helpers.R"))
lorv_load()

# A row-major buffer of an R matrix (what the algorithms read), and back.
rowmajor <- function(m) as.vector(t(m))
from_rowmajor <- function(v, rows, cols) matrix(v, nrow = rows, ncol = cols, byrow = TRUE)

# eudist through .C on a list of equally sized layers (R matrices).
eudist <- function(type, reference, layers, missing, skip = 0L) {
  rows <- nrow(layers[[1]]); cols <- ncol(layers[[1]])
  stack <- unlist(lapply(layers, rowmajor))
  conv <- if (type == "int") as.integer else as.double
  r <- lorv_call(paste0("R_eudist_", type), length(layers), rows, cols, conv(missing), conv(reference),
                 conv(stack), double(rows * cols), as.integer(skip))
  list(code = r$result, result = from_rowmajor(r[[8]], rows, cols))
}
