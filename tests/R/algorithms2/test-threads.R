# LORV_THREADS is read on every call: an R session that changes it with
# Sys.setenv gets the new team size at the next call, and every size gives the
# same numbers. The inputs are large enough for the workers to start.
with_threads <- function(n, code) {
  old <- Sys.getenv("LORV_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("LORV_THREADS") else Sys.setenv(LORV_THREADS = old), add = TRUE)
  Sys.setenv(LORV_THREADS = as.character(n))
  force(code)
}

test_that("eudist gives the same distances for 1, 2, 3 and 8 threads", {
  set.seed(5)
  rows <- 601L; cols <- 599L; k <- 8L
  layers <- lapply(seq_len(k), function(i) matrix(round(runif(rows * cols, -50, 50), 3), rows, cols))
  layers[[3]][sample(rows * cols, 500)] <- -9
  ref <- round(runif(k, -50, 50), 3)
  want <- sqrt(Reduce(`+`, lapply(seq_len(k), function(i) {
    d <- (ref[i] - layers[[i]])^2
    d[layers[[i]] == -9] <- 0
    d
  })))
  runs <- lapply(c(1L, 2L, 3L, 8L), function(n) with_threads(n, eudist("dbl", ref, layers, -9, 1L)))
  for (r in runs) expect_equal(r$code, 1L)
  expect_equal(runs[[1]]$result, want)
  for (r in runs[-1]) expect_identical(r$result, runs[[1]]$result)
})

test_that("floyd_warshall gives the same closure for 1, 2, 3 and 8 threads", {
  set.seed(6)
  n <- 331L
  fw <- function(D, mode) {
    r <- lorv_call("R_floyd_warshall", n, as.double(rowmajor(D)), as.integer(mode), NAOK = TRUE)
    expect_equal(r$result, 1L)
    r[[3]]
  }
  links <- matrix(0, n, n)
  pick <- sample(n * n, 4 * n)
  links[pick] <- sample(1:100, length(pick), replace = TRUE)
  diag(links) <- 0
  odd <- links
  odd[sample(n * n, 20)] <- c(NaN, Inf)   # the general path
  probs <- links / 100                     # mode 0
  for (case in list(list(links, 1L), list(odd, 1L), list(probs, 0L))) {
    runs <- lapply(c(1L, 2L, 3L, 8L), function(t) with_threads(t, fw(case[[1]], case[[2]])))
    for (r in runs[-1]) expect_identical(r, runs[[1]])
  }
  # The one-thread closure of the plain links is the shortest paths (checked
  # here on a few sources against a plain Bellman-Ford relaxation in R).
  D <- from_rowmajor(with_threads(1L, fw(links, 1L)), n, n)
  w <- links; w[w == 0] <- Inf; diag(w) <- 0
  for (s in c(1L, 17L, 200L)) {
    dist <- w[s, ]
    repeat {
      nd <- pmin(dist, apply(dist + w, 2, min))
      if (identical(nd, dist)) break
      dist <- nd
    }
    dist[is.infinite(dist)] <- 0
    dist[s] <- 0
    expect_equal(D[s, ], dist)
  }
})
