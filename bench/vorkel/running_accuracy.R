# The largest difference between the running sums (runningsmoothc) and the
# direct sum (kernelsmoothc) over many random inputs: relative to |direct| for
# cells of one sign, and relative to the mean of |x| over the window for mixed
# signs (where |direct| itself may be ~0 and any other order of the same sum
# differs relatively without bound). Usage: Rscript running_accuracy.R <rlib>
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1) library(vorkel, lib.loc = args[1]) else library(vorkel)
circle <- function(r) outer(-r:r, -r:r, function(a, b) (a^2 + b^2 <= r^2) + 0)
kernels <- list(box3 = matrix(1, 3, 3), box9 = matrix(1, 9, 9), box31 = matrix(1, 31, 31),
                box101 = matrix(1, 101, 101), circle15 = circle(15))
scales <- list(
  "same sign, 1e-300" = function(n) abs(rnorm(n)) * 1e-300,
  "same sign, 1e300" = function(n) abs(rnorm(n)) * 1e300,
  "same sign, any magnitude" = function(n) abs(rnorm(n)) * 10^runif(n, -300, 300),
  "mixed signs, unit" = function(n) rnorm(n),
  "mixed signs, any magnitude" = function(n) rnorm(n) * 10^runif(n, -300, 300))
set.seed(11)
cat(sprintf("%-28s %-9s %14s %14s\n", "values", "kernel", "max rel |d|", "max d/mean|x|"))
for (s in names(scales)) for (k in names(kernels)) {
  w <- kernels[[k]]
  nr <- if (nrow(w) > 50) 260 else 300
  x <- matrix(scales[[s]](nr * nr), nr, nr)
  x[sample(length(x), length(x) %/% 10)] <- NA
  a <- runningsmoothc(x, w)
  d <- kernelsmoothc(x, w)
  m <- kernelsmoothc(abs(x), (w != 0) + 0)
  ok <- is.finite(d) & d != 0
  cat(sprintf("%-28s %-9s %14.3g %14.3g\n", s, k, max(abs(a[ok] - d[ok]) / abs(d[ok])),
              max(abs(a[ok] - d[ok]) / m[ok])))
}
