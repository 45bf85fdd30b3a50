# Side by side: vorkel against terra on the same data, in one run.
#   kernelsmoothc, 2000 x 2000, 10 % NA, 9 x 9 kernel
#     vs terra::focal computing the same renormalised weighted mean
#     (focal sum of w * x over the present cells, divided by the focal sum of w
#     over the present cells: two focal sums, terra's default settings);
#   upscalec, 4000 x 4000, factor 4 (fraction 1: every block with a present cell)
#     vs terra::aggregate(fun = "mean", na.rm = TRUE), and vs one plain read of
#     the input on the same number of threads.
# Both kernels are timed for LORV_THREADS = 1, 2, 4, 8 and unset (all the cores
# the process may use); every result is checked against the one-thread result
# bit for bit and against terra's.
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

with_env <- function(name, value, code) {
  old <- Sys.getenv(name, unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv(name) else do.call(Sys.setenv, setNames(list(old), name)))
  if (is.na(value)) Sys.unsetenv(name) else do.call(Sys.setenv, setNames(list(value), name))
  force(code)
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

# Cells where both are numbers agree to rounding, and both have the same missing cells.
agreement <- function(a, b) {
  both <- is.finite(a) & is.finite(b)
  sprintf("cells compared %d, max |difference| %.3g, missing cells vorkel %d terra %d, same missing cells: %s",
          sum(both), max(abs(a[both] - b[both])), sum(!is.finite(a)), sum(!is.finite(b)),
          identical(!is.finite(a), !is.finite(b)))
}

cores <- as.integer(system("nproc", intern = TRUE))
load <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")
setting <- Sys.getenv("LORV_THREADS", unset = "")
cat(sprintf("R %s, terra %s, vorkel %s\n", getRversion(), packageVersion("terra"), packageVersion("vorkel")))
cat(sprintf("cores this process may use: %d (of %d online); LORV_THREADS at start: %s; load average: %s\n",
            cores, parallel::detectCores(), if (nzchar(setting)) setting else "unset (all cores)", load()))
cat("terra runs focal and aggregate on one thread (its default; neither takes a thread setting).\n")
thread_settings <- c("1", "2", "4", "8", NA)   # NA: LORV_THREADS unset, all the cores
thread_label <- function(s) if (is.na(s)) sprintf("all (%d)", cores) else s

# One plain read of the input, for scale: eight running sums over the doubles
# in two-lane vectors, the input split evenly between `threads` threads.
Rcpp::cppFunction(includes = c("#include <thread>", "#include <vector>"), "
double read_once(NumericVector x, int threads) {
  typedef double vd __attribute__((vector_size(16)));
  const double* p = x.begin();
  const R_xlen_t n = x.size();
  std::vector<double> part(threads);
  auto work = [&](int t) {
    R_xlen_t i = n * t / threads, end = n * (t + 1) / threads;
    vd a0 = {0, 0}, a1 = a0, a2 = a0, a3 = a0, v;
    for (; i + 8 <= end; i += 8) {
      memcpy(&v, p + i, 16); a0 += v; memcpy(&v, p + i + 2, 16); a1 += v;
      memcpy(&v, p + i + 4, 16); a2 += v; memcpy(&v, p + i + 6, 16); a3 += v;
    }
    vd s = a0 + a1 + a2 + a3;
    double r = s[0] + s[1];
    for (; i < end; ++i) r += p[i];
    part[t] = r;
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (auto& t : pool) t.join();
  double r = 0;
  for (double v : part) r += v;
  return r;
}")

## kernel smoothing ----------------------------------------------------------
w <- outer(1:9, 1:9, function(i, j) exp(-((i - 5)^2 + (j - 5)^2) / 8))
small <- make_data(60, 50, 11)
ref <- outer(seq_len(60), seq_len(50), Vectorize(function(r, c) ref_window_mean(small, w, r, c)))
cat(sprintf("kernelsmoothc 60 x 50 bit for bit equal to the plain R formula: %s (baseline path: %s)\n",
            identical(kernelsmoothc(small, w), ref),
            identical(with_env("VORKEL_NO_AVX2", "1", kernelsmoothc(small, w)), ref)))

x <- make_data(2000, 2000, 1)
r <- rast(x)
present <- ifel(is.na(r), NA, 1)
terra_smooth <- function() {
  num <- focal(r, w = w, fun = "sum", na.rm = TRUE)
  den <- focal(present, w = w, fun = "sum", na.rm = TRUE)
  as.matrix(num / den, wide = TRUE)
}
t_terra <- best_of(2, terra_smooth)
b <- terra_smooth()
# The machine's limit on one core: 81 taps x 4 M cells at one AVX2 core's
# 12.5 G taps/s (two vector additions per tap and four cells, two adders).
limit <- 81 * length(x) / 12.5e9
one <- with_env("LORV_THREADS", "1", kernelsmoothc(x, w))
t_base <- with_env("LORV_THREADS", "1", with_env("VORKEL_NO_AVX2", "1", best_of(3, function() kernelsmoothc(x, w))))
same_base <- identical(with_env("LORV_THREADS", "1", with_env("VORKEL_NO_AVX2", "1", kernelsmoothc(x, w))), one)
t_alloc <- best_of(5, function() matrix(0, 2000, 2000))
cat(sprintf("\nkernelsmoothc 2000 x 2000, 10%% NA, 9 x 9 kernel; terra focal (two sums) %.3f s; %s\n",
            t_terra, agreement(one, b)))
cat(sprintf("limit on one core %.3f s; baseline x86-64 path (VORKEL_NO_AVX2) on one thread %.3f s, same bits: %s; R's allocation of a result this size alone %.4f s\n",
            limit, t_base, same_base, t_alloc))
cat(sprintf("%-9s %10s %8s %10s %10s %10s  %s\n", "threads", "seconds", "speedup", "x limit", "x terra", "same bits", "load"))
smooth_times <- c()
for (s in thread_settings) {
  t <- with_env("LORV_THREADS", s, best_of(9, function() kernelsmoothc(x, w)))
  same <- identical(with_env("LORV_THREADS", s, kernelsmoothc(x, w)), one)
  smooth_times[thread_label(s)] <- t
  cat(sprintf("%-9s %10.4f %8.1f %10.2f %10.0f %10s  %s\n", thread_label(s), t, smooth_times[[1]] / t,
              t / limit, t_terra / t, same, load()))
}

## upscaling -----------------------------------------------------------------
small <- make_data(61, 47, 12)
same_small <- function() identical(upscalec(small, 4L, 0.5), ref_upscale(small, 4, 0.5))
cat(sprintf("\nupscalec 61 x 47 factor 4 bit for bit equal to the plain R formula: %s (baseline path: %s)\n",
            same_small(), with_env("VORKEL_NO_AVX2", "1", same_small())))
x4 <- make_data(4000, 4000, 2)
r4 <- rast(x4)
terra_up <- function() as.matrix(aggregate(r4, fact = 4, fun = "mean", na.rm = TRUE), wide = TRUE)
terra_up_raster <- function() aggregate(r4, fact = 4, fun = "mean", na.rm = TRUE)
t_terra_up <- best_of(3, terra_up_raster)
t_terra_up_m <- best_of(3, terra_up)
v <- terra_up()
u1 <- with_env("LORV_THREADS", "1", upscalec(x4, 4L, 1))
t_up_base <- with_env("LORV_THREADS", "1", with_env("VORKEL_NO_AVX2", "1", best_of(3, function() upscalec(x4, 4L, 1), reps = 10)))
same_up_base <- identical(with_env("LORV_THREADS", "1", with_env("VORKEL_NO_AVX2", "1", upscalec(x4, 4L, 1))), u1)
t_alloc_up <- best_of(5, function() matrix(0, 1000, 1000), reps = 10)
cat(sprintf("upscalec 4000 x 4000 factor 4; terra aggregate %.4f s (%.4f s with as.matrix); %s\n",
            t_terra_up, t_terra_up_m, agreement(u1, v)))
cat(sprintf("baseline x86-64 path (VORKEL_NO_AVX2) on one thread %.4f s, same bits: %s; R's allocation of a result this size alone %.4f s\n",
            t_up_base, same_up_base, t_alloc_up))
cat(sprintf("%-9s %10s %8s %10s %10s %10s %10s %10s  %s\n", "threads", "seconds", "speedup", "GB/s", "read s",
            "x read", "x terra", "same bits", "load"))
for (s in thread_settings) {
  n <- if (is.na(s)) cores else as.integer(s)
  t <- with_env("LORV_THREADS", s, best_of(5, function() upscalec(x4, 4L, 1), reps = 10))
  same <- identical(with_env("LORV_THREADS", s, upscalec(x4, 4L, 1)), u1)
  t_read <- best_of(5, function() read_once(x4, n), reps = 10)
  if (identical(s, "1")) t_up1 <- t
  cat(sprintf("%-9s %10.4f %8.1f %10.1f %10.4f %10.2f %10.1f %10s  %s\n", thread_label(s), t, t_up1 / t,
              8 * length(x4) / t / 1e9, t_read, t / t_read, t_terra_up / t, same, load()))
}
cat(sprintf("\nload average at the end: %s\n", load()))
