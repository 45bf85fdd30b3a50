# Independent labelling for comparison: breadth-first over equal neighbours,
# labels in the order of the patches' first cells in the buffer.
ref_patches <- function(d, rows, cols, nb, missing) {
  lab <- rep(NA_integer_, length(d))
  dr <- c(-1, 1, 0, 0, -1, -1, 1, 1)[seq_len(nb)]
  dc <- c(0, 0, 1, -1, 1, -1, 1, -1)[seq_len(nb)]
  nxt <- 0L
  for (k in seq_along(d)) {
    if (!is.na(lab[k]) || d[k] == missing || d[k] < 0) next
    lab[k] <- nxt
    queue <- k
    while (length(queue)) {
      q <- queue[1]; queue <- queue[-1]
      r <- (q - 1) %/% cols; c <- (q - 1) %% cols
      rr <- r + dr; cc <- c + dc
      ok <- rr >= 0 & rr < rows & cc >= 0 & cc < cols
      nk <- rr[ok] * cols + cc[ok] + 1
      nk <- nk[is.na(lab[nk]) & d[nk] == d[k]]
      lab[nk] <- nxt
      queue <- c(queue, nk)
    }
    nxt <- nxt + 1L
  }
  out <- d
  out[!is.na(lab)] <- lab[!is.na(lab)]
  list(data = out, patches = nxt)
}

test_that("patch_scan labels the documented small grids", {
  r <- lorv_call("R_patch_scan", data = c(5L, 5L, 7L, 5L), 2L, 2L, 4L, -9999L, patches = integer(1))
  expect_equal(r$result, 1L)
  expect_equal(r$data, c(0L, 0L, 1L, 0L))
  expect_equal(r$patches, 2L)
  chk <- c(1L, 2L, 2L, 1L)
  expect_equal(lorv_call("R_patch_scan", data = chk, 2L, 2L, 4L, -1L, patches = 0L)$patches, 4L)
  expect_equal(lorv_call("R_patch_scan", data = chk, 2L, 2L, 8L, -1L, patches = 0L)$patches, 2L)
})

test_that("patch_scan agrees with a breadth-first labelling on an R matrix", {
  set.seed(9)
  m <- matrix(sample(c(-1L, 0L, 1L, 2L, 99L), 17 * 23, replace = TRUE), 17, 23)
  for (nb in c(4L, 8L)) {
    # An R matrix passed unchanged: rows = ncol, cols = nrow.
    r <- lorv_call("R_patch_scan", data = m, ncol(m), nrow(m), nb, 99L, patches = 0L)
    ref <- ref_patches(as.vector(m), ncol(m), nrow(m), nb, 99L)
    expect_equal(r$result, 1L)
    expect_equal(r$patches, ref$patches)
    expect_equal(as.vector(r$data), ref$data)
    expect_true(all(r$data[m == 99L | m < 0] == m[m == 99L | m < 0]))
  }
})

test_that("patch_scan with nothing to label returns 1 and zero patches", {
  r <- lorv_call("R_patch_scan", data = c(-1L, 7L, -3L, 7L), 2L, 2L, 8L, 7L, patches = 5L)
  expect_equal(r$result, 1L)
  expect_equal(r$patches, 0L)
  expect_equal(r$data, c(-1L, 7L, -3L, 7L))
})

test_that("patch_scan codes touch no buffer", {
  for (cs in list(list(0L, 2L, 4L, -222L), list(2L, 0L, 4L, -223L), list(2L, -2L, 8L, -223L),
                  list(2L, 2L, 6L, -224L), list(2L, 2L, 0L, -224L))) {
    r <- lorv_call("R_patch_scan", data = c(1L, 1L, 2L, 2L), cs[[1]], cs[[2]], cs[[3]], -1L, patches = 77L)
    expect_equal(r$result, cs[[4]])
    expect_equal(r$data, c(1L, 1L, 2L, 2L))
    expect_equal(r$patches, 77L)
  }
})
