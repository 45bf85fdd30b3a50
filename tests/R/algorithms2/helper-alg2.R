source(file.path(Sys.getenv("LORV_SOURCE_DIR"), "tests/R/lorv_helpers.R"))
lorv_load()

# A row-major buffer of an R matrix (what the algorithms read), and back.
rowmajor <- function(m) as.vector(t(m))
from_rowmajor <- function(v, rows, cols) matrix(v, nrow = rows, ncol = cols, byrow = TRUE)
