# Side by side: vorkel against terra on the same data, in one run.
#   kernelsmoothc, 2000 x 2000, 10 % NA, 9 x 9 kernel
#     vs terra::focal computing the same renormalised weighted mean
#     (focal sum of w * x over the present cells, divided by the focal sum of w
#     over the present cells);
#   upscalec, 4000 x 4000, factor 4 (fraction 1: every block with a present cell)
#     vs terra::aggregate(fun = "mean", na.rm = TRUE).
# Usage: Rscript bench_vorkel.R <library folder holding vorkel>
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[1] else file.path("build", "rlib")
suppressPackageStartupMessages({
  library(vorkel, lib.loc = lib)
  library(terra)
})
terraOptions(progress = 0)

# Seconds per call: the best of `n` timings of `reps` calls each.
best_of <- function(n, fun, reps = 1) {
  one <- function() system.time(for (i in seq_len(reps)) fun())[["elapsed"]] / reps
  min(vapply(seq_len(n), function(i) one(), numeric(1)))
}

make_data <- function(nr, nc, seed) {
  set.seed(seed)
  x <- matrix(runif(nr * nc, -100, 100), nr, nc)
  x[sample.int(nr * nc, nr * nc %/% 10)] <- NA
  x
}

# The formula in plain R, cell by cell, for the bit-for-bit check on a small case.
r_is_na <- function(v) is.na(v) && !is.nan(v)
ref_window_mean <- function(x, w, row, col) {
  e <- trunc((nrow(w) - 1) / 2)
  ws <- 0
  ps <- 0
  for (k in seq_len(nrow(w))) for (l in seq_len(ncol(w))) {
    rr <- row - e + k - 1
    cc <- col - e + l - 1
    if (rr < 1 || rr > nrow(x) || cc < 1 || cc > ncol(x)) next
    if (r_is_na(w[k, l]) || r_is_na(x[rr, cc])) next
    ws <- ws + w[k, l]
    ps <- ps + w[k, l] * x[rr, cc]
  }
  ps / ws
}
ref_upscale <- function(x, f, fraction) {
  out <- matrix(0, ceiling(nrow(x) / f), ceiling(ncol(x) / f))
  for (I in seq_len(nrow(out))) for (J in seq_len(ncol(out))) {
    s <- 0
    n <- 0
    for (j in ((J - 1) * f + 1):min(J * f, ncol(x))) for (i in ((I - 1) * f + 1):min(I * f, nrow(x))) {
      if (!r_is_na(x[i, j])) {
        n <- n + 1
        s <- s + x[i, j]
      }
    }
    out[I, J] <- if (f * f - n > trunc(f * f * fraction) || n == 0) NA_real_ else s / n
  }
  out
}

cat(sprintf("R %s, terra %s, vorkel %s\n", getRversion(), packageVersion("terra"), packageVersion("vorkel")))

## kernel smoothing ----------------------------------------------------------
w <- outer(1:9, 1:9, function(i, j) exp(-((i - 5)^2 + (j - 5)^2) / 8))
small <- make_data(60, 50, 11)
ref <- outer(seq_len(60), seq_len(50), Vectorize(function(r, c) ref_window_mean(small, w, r, c)))
cat(sprintf("kernelsmoothc 60 x 50 bit for bit equal to the plain R formula: %s\n",
            identical(kernelsmoothc(small, w), ref)))

x <- make_data(2000, 2000, 1)
r <- rast(x)
present <- ifel(is.na(r), NA, 1)
terra_smooth <- function() {
  num <- focal(r, w = w, fun = "sum", na.rm = TRUE)
  den <- focal(present, w = w, fun = "sum", na.rm = TRUE)
  as.matrix(num / den, wide = TRUE)
}
t_vorkel <- best_of(3, function() kernelsmoothc(x, w), reps = 3)
t_terra <- best_of(3, terra_smooth)
a <- kernelsmoothc(x, w)
b <- terra_smooth()
both <- is.finite(a) & is.finite(b)
cat(sprintf("kernelsmoothc 2000 x 2000, 10%% NA, 9 x 9: vorkel %.3f s, terra focal %.3f s, ratio %.1fx; cells compared %d, max |difference| %.3g, NaN/NA cells vorkel %d terra %d\n",
            t_vorkel, t_terra, t_terra / t_vorkel, sum(both), max(abs(a[both] - b[both])),
            sum(!is.finite(a)), sum(!is.finite(b))))

## upscaling -----------------------------------------------------------------
small <- make_data(61, 47, 12)
same_small <- function() identical(upscalec(small, 4L, 0.5), ref_upscale(small, 4, 0.5))
Sys.setenv(VORKEL_NO_AVX2 = "1")
same_base <- same_small()
Sys.unsetenv("VORKEL_NO_AVX2")
cat(sprintf("upscalec 61 x 47 factor 4 bit for bit equal to the plain R formula: %s (baseline path: %s)\n",
            same_small(), same_base))
x4 <- make_data(4000, 4000, 2)
r4 <- rast(x4)
terra_up <- function() as.matrix(aggregate(r4, fact = 4, fun = "mean", na.rm = TRUE), wide = TRUE)
terra_up_raster <- function() aggregate(r4, fact = 4, fun = "mean", na.rm = TRUE)
# One plain read of the input, for scale: four running sums over the doubles.
Rcpp::cppFunction("double read_once(NumericVector x) {
  const double* p = x.begin();
  R_xlen_t n = x.size(), i = 0;
  double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  for (; i + 3 < n; i += 4) { a0 += p[i]; a1 += p[i + 1]; a2 += p[i + 2]; a3 += p[i + 3]; }
  for (; i < n; ++i) a0 += p[i];
  return a0 + a1 + a2 + a3;
}")
t_read <- best_of(3, function() read_once(x4), reps = 10)
# upscalec picks its AVX2 path where the processor has it; VORKEL_NO_AVX2 forces
# the baseline x86-64 path, timed too.
Sys.unsetenv("VORKEL_NO_AVX2")
t_up <- best_of(3, function() upscalec(x4, 4L, 1), reps = 10)
u <- upscalec(x4, 4L, 1)
Sys.setenv(VORKEL_NO_AVX2 = "1")
t_up_base <- best_of(3, function() upscalec(x4, 4L, 1), reps = 10)
u_base <- upscalec(x4, 4L, 1)
Sys.unsetenv("VORKEL_NO_AVX2")
t_terra_up <- best_of(3, terra_up_raster)
t_terra_up_m <- best_of(3, terra_up)
v <- terra_up()
both <- is.finite(u) & is.finite(v)
cat(sprintf("upscalec 4000 x 4000 factor 4: vorkel %.4f s (%.1f GB/s of input; one plain read %.4f s, ratio to it %.1f), terra aggregate %.4f s (%.4f s with as.matrix), ratio %.1fx; cells compared %d, max |difference| %.3g, NA cells vorkel %d terra %d\n",
            t_up, 8 * length(x4) / t_up / 1e9, t_read, t_up / t_read, t_terra_up, t_terra_up_m, t_terra_up / t_up,
            sum(both), max(abs(u[both] - v[both])), sum(!is.finite(u)), sum(!is.finite(v))))
cat(sprintf("upscalec baseline x86-64 path (VORKEL_NO_AVX2): %.4f s, ratio to terra %.1fx; same bits as the default path: %s\n",
            t_up_base, t_terra_up / t_up_base, identical(u, u_base)))
