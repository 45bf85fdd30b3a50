# Two worker threads at most while the package is checked.
if (!nzchar(Sys.getenv("LORV_THREADS"))) Sys.setenv(LORV_THREADS = 2)
library(testthat)
library(lorv)

test_check("lorv")
