# The tests call the package as a user does. When VORKEL_LIB names a library
# folder (the build's rlib), the package is taken from there, and only there.
local({
  lib <- Sys.getenv("VORKEL_LIB", "")
  if (nzchar(lib)) {
    library(vorkel, lib.loc = lib)
    where <- normalizePath(dirname(find.package("vorkel")))
    if (where != normalizePath(lib)) stop("vorkel was loaded from ", where, ", not from ", lib)
  } else {
    library(vorkel)
  }
})

# Plain R versions of the same formulas, cell by cell, in the same order, with
# R's own NA test. Results of the package must be identical() to these.
r_is_na <- function(v) is.na(v) && !is.nan(v)

ref_window_mean <- function(x, w, row, col) {
  kr <- nrow(w)
  kc <- ncol(w)
  e <- trunc((kr - 1) / 2)
  weight_sum <- 0
  product_sum <- 0
  for (k in seq_len(kr)) {
    rr <- row - e + k - 1
    if (rr < 1 || rr > nrow(x)) next
    for (l in seq_len(kc)) {
      cc <- col - e + l - 1
      if (cc < 1 || cc > ncol(x)) next
      wk <- w[k, l]
      xv <- x[rr, cc]
      if (r_is_na(wk) || r_is_na(xv)) next
      weight_sum <- weight_sum + wk
      product_sum <- product_sum + wk * xv
    }
  }
  product_sum / weight_sum
}

ref_smooth <- function(x, w) {
  out <- matrix(0, nrow(x), ncol(x))
  for (r in seq_len(nrow(x))) for (c in seq_len(ncol(x))) out[r, c] <- ref_window_mean(x, w, r, c)
  out
}

# Block cells summed column by column, top to bottom inside each column.
ref_upscale <- function(x, f, fraction) {
  onr <- ceiling(nrow(x) / f)
  onc <- ceiling(ncol(x) / f)
  allowed <- trunc(f * f * fraction)
  out <- matrix(0, onr, onc)
  for (I in seq_len(onr)) for (J in seq_len(onc)) {
    rows <- ((I - 1) * f + 1):min(I * f, nrow(x))
    cols <- ((J - 1) * f + 1):min(J * f, ncol(x))
    s <- 0
    n <- 0
    for (j in cols) for (i in rows) {
      v <- x[i, j]
      if (!r_is_na(v)) {
        n <- n + 1
        s <- s + v
      }
    }
    out[I, J] <- if (f * f - n > allowed || n == 0) NA_real_ else s / n
  }
  out
}

# A double with the given 64 bits (written as a 16-digit hex string).
double_from_hex <- function(hex) {
  bytes <- as.raw(strtoi(substring(hex, seq(1, 15, 2), seq(2, 16, 2)), 16L))
  readBin(rev(bytes), "double", size = 8, endian = "little")
}

random_matrix <- function(nr, nc, na_share = 0.1, seed = 1) {
  set.seed(seed)
  x <- matrix(round(rnorm(nr * nc) * 100, 3), nr, nc)
  x[sample.int(nr * nc, floor(nr * nc * na_share))] <- NA
  x
}

# Runs code on one of the vector paths: "wide" (AVX2, where the processor
# has it) or "baseline" (what every x86-64 processor runs).
with_vector_path <- function(path, code) {
  old <- Sys.getenv("VORKEL_NO_AVX2", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("VORKEL_NO_AVX2") else Sys.setenv(VORKEL_NO_AVX2 = old))
  if (path == "baseline") Sys.setenv(VORKEL_NO_AVX2 = "1") else Sys.unsetenv("VORKEL_NO_AVX2")
  force(code)
}

# Runs code with LORV_THREADS set to `threads` (a string or a number).
with_threads <- function(threads, code) {
  old <- Sys.getenv("LORV_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("LORV_THREADS") else Sys.setenv(LORV_THREADS = old))
  Sys.setenv(LORV_THREADS = as.character(threads))
  force(code)
}

# The result of fun() for every thread setting in `settings`, named by setting.
over_threads <- function(settings, fun) {
  out <- lapply(settings, function(n) with_threads(n, fun()))
  names(out) <- as.character(settings)
  out
}

# expect_identical for large matrices: on a difference it names the first
# differing cells instead of printing a comparison of millions of cells.
expect_same_cells <- function(object, expected, label) {
  ok <- identical(object, expected)
  detail <- ""
  if (!ok) {
    if (!identical(dim(object), dim(expected))) {
      detail <- sprintf("dims %s, expected %s", paste(dim(object), collapse = " x "),
                        paste(dim(expected), collapse = " x "))
    } else {
      a <- as.vector(object)
      b <- as.vector(expected)
      na_a <- is.na(a) & !is.nan(a)
      na_b <- is.na(b) & !is.nan(b)
      same <- (na_a & na_b) | (is.nan(a) & is.nan(b)) | (!is.na(a) & !is.na(b) & a == b)
      cells <- head(which(!same), 5)
      rc <- arrayInd(cells, dim(object))
      detail <- paste(sprintf("[%d, %d] %s, expected %s", rc[, 1], rc[, 2], format(a[cells], digits = 17),
                              format(b[cells], digits = 17)), collapse = "; ")
    }
  }
  expect(ok, sprintf("%s: cells differ: %s", label, detail))
  invisible(object)
}
