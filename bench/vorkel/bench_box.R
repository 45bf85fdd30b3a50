# Side by side in one run: box means by running sums (runningsmoothc) against
# scipy's uniform_filter pair (values and valid mask, the same mean) and terra's
# focal (two focal sums), and the direct sum (kernelsmoothc) for scale.
#   3000 x 3000, 10 % NA, boxes 9, 31, 101: runningsmoothc on 1 thread and on
#   all cores; scipy (one thread); kernelsmoothc on all cores (31 only)
#   1000 x 1000, box 31: terra::focal (sum over values / sum over the present cells)
# Results are checked: against scipy within 1e-9 relative to the mean |x| (its
# running sums subtract, ours do not), against kernelsmoothc within the bound
# of the help page, and ours identical for 1 thread and all cores.
# Usage: Rscript bench_box.R <rlib> <python>
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[1] else file.path("build", "rlib")
python <- if (length(args) >= 2) args[2] else "/usr/bin/python3"
here <- dirname(normalizePath(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)[1])))
suppressPackageStartupMessages({
  library(vorkel, lib.loc = lib)
  library(terra)
})
terraOptions(progress = 0)
reps <- as.integer(Sys.getenv("LORV_BENCH_REPS", "5"))
cores <- as.integer(system("nproc", intern = TRUE))
load <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")
cat(sprintf("cores %d; threads: 1 and %d (LORV_THREADS); scipy and terra one thread; load %s; best of %d\n",
            cores, cores, load(), reps))

with_threads <- function(n, code) {
  old <- Sys.getenv("LORV_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("LORV_THREADS") else Sys.setenv(LORV_THREADS = old))
  Sys.setenv(LORV_THREADS = as.character(n))
  force(code)
}
best <- function(fun) min(vapply(seq_len(reps), function(i) system.time(fun())[["elapsed"]], 0))

set.seed(1)
nr <- 3000
nc <- 3000
x <- matrix(runif(nr * nc, -100, 100), nr, nc)
x[sample.int(nr * nc, nr * nc %/% 10)] <- NA
inp <- tempfile(fileext = ".f64")
out <- tempfile(fileext = ".f64")
writeBin(as.vector(t(x)), inp)  # row-major for numpy
cat(sprintf("%-5s %12s %12s %12s %9s %9s %s\n", "box", "ours 1 thr", "ours all", "scipy pair", "1 thr", "all",
            "checks"))
for (k in c(9, 31, 101)) {
  w <- matrix(1, k, k)
  # Interleaved: ours on one thread, on all, then scipy, rep by rep.
  t1 <- ta <- ts <- Inf
  for (r in seq_len(reps)) {
    t1 <- min(t1, with_threads(1, system.time(a1 <- runningsmoothc(x, w))[["elapsed"]]))
    ta <- min(ta, with_threads(cores, system.time(aa <- runningsmoothc(x, w))[["elapsed"]]))
    ts <- min(ts, as.numeric(system2(python, c(file.path(here, "box_scipy.py"), inp, nr, nc, k, 1, out),
                                     stdout = TRUE)))
  }
  sp <- matrix(readBin(out, "double", nr * nc), nr, nc, byrow = TRUE)
  m <- runningsmoothc(abs(x), w)
  ok <- is.finite(aa) & is.finite(sp)
  scipy_ok <- identical(is.nan(aa), is.nan(sp)) && all(abs(aa[ok] - sp[ok]) <= 1e-9 * m[ok])
  checks <- sprintf("threads identical %s; scipy agrees %s (max rel %.2g)", identical(a1, aa), scipy_ok,
                    max(abs(aa[ok] - sp[ok]) / m[ok]))
  cat(sprintf("%-5d %10.1fms %10.1fms %10.1fms %8.2fx %8.2fx %s\n", k, 1e3 * t1, 1e3 * ta, 1e3 * ts, ts / t1, ts / ta,
              checks))
  if (k == 31) {
    td <- with_threads(cores, best(function() d <<- kernelsmoothc(x, w)))
    ok <- is.finite(d)
    bound <- (2 * k * k + 4) * .Machine$double.eps * m[ok]
    cat(sprintf("      direct sum (kernelsmoothc) all cores %.1f ms; running within the bound of it: %s\n",
                1e3 * td, all(abs(aa[ok] - d[ok]) <= bound)))
  }
}

# terra's focal on a smaller grid (its box sums cost k^2 per cell).
set.seed(2)
y <- matrix(runif(1e6, -100, 100), 1000, 1000)
y[sample.int(1e6, 1e5)] <- NA
ry <- rast(y)
w <- matrix(1, 31, 31)
tt <- to <- Inf
for (r in seq_len(max(1, reps %/% 2))) {
  tt <- min(tt, system.time({
    num <- focal(ry, w, fun = "sum", na.rm = TRUE)
    den <- focal(!is.na(ry), w, fun = "sum", na.rm = TRUE)
    q <- as.matrix(num / den, wide = TRUE)
  })[["elapsed"]])
  to <- min(to, with_threads(cores, system.time(a <- runningsmoothc(y, w))[["elapsed"]]))
}
q[!is.finite(q)] <- NaN
ok <- is.finite(q) & is.finite(a)
cat(sprintf("1000 x 1000, box 31: terra focal pair %.1f ms, ours all cores %.1f ms (%.0fx); agree %s (max |d| %.2g)\n",
            1e3 * tt, 1e3 * to, tt / to, identical(is.nan(q), is.nan(a)) && all(abs(q[ok] - a[ok]) < 1e-9),
            max(abs(q[ok] - a[ok]))))
cat(sprintf("load after: %s\n", load()))
