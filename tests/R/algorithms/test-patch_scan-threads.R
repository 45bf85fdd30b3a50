# patch_scan numbers the patches the same way for any LORV_THREADS, read on
# every call; the grid is large enough for its strips to run side by side.
test_that("patch_scan gives the same labels for 1, 2, 3 and 8 threads", {
  old <- Sys.getenv("LORV_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("LORV_THREADS") else Sys.setenv(LORV_THREADS = old), add = TRUE)
  set.seed(8)
  rows <- 1001L; cols <- 997L
  d <- sample(c(-1L, 0L, 1L, 2L), rows * cols, replace = TRUE, prob = c(0.02, 0.33, 0.33, 0.32))
  for (nb in c(4L, 8L)) {
    runs <- lapply(c("1", "2", "3", "8"), function(t) {
      Sys.setenv(LORV_THREADS = t)
      r <- lorv_call("R_patch_scan", data = d, rows, cols, nb, -1L, patches = integer(1))
      expect_equal(r$result, 1L)
      r
    })
    for (r in runs[-1]) {
      expect_identical(r$data, runs[[1]]$data)
      expect_identical(r$patches, runs[[1]]$patches)
    }
    # Labels 0.. in the order of the patches' first cells; -1 cells untouched.
    lab <- runs[[1]]$data
    expect_identical(lab[d == -1L], d[d == -1L])
    firsts <- lab[d >= 0L][!duplicated(lab[d >= 0L])]
    expect_identical(firsts, seq.int(0L, runs[[1]]$patches - 1L))
  }
})
