# One side of the 12,000 x 12,000 raster comparison: smoothing with a 7 x 7 box
# then block means by 4, either through lorv (kernel_smooth + upscale on the
# SpatRaster) or with terra (focal mean + aggregate mean, NA skipped). Runs in
# its own process so that its peak memory is its own: the peak is reset once the
# input raster is made (/proc/self/clear_refs) and read after the work (VmHWM).
# Writes the result's values (row-major doubles) to <out>; prints one line.
#   Rscript bench_raster.R <ours|terra> <rlib> <out> [n]
args <- commandArgs(trailingOnly = TRUE)
side <- args[1]
lib <- args[2]
out <- args[3]
n <- if (length(args) >= 4) as.integer(args[4]) else 12000L
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(terra)
  if (side == "ours") library(lorv)
})
terraOptions(progress = 0)
set.seed(3)
r <- rast(nrows = n, ncols = n, xmin = 0, xmax = n * 30, ymin = 0, ymax = n * 30, crs = "EPSG:32633")
v <- runif(n * n, 0, 100)
v[sample.int(n * n, (n * n) %/% 20)] <- NA
values(r) <- v
rm(v)
invisible(gc())
peak_kb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", s, value = TRUE)))
}
rss_kb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", s, value = TRUE)))
}
before <- rss_kb()
reset <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
t <- system.time({
  if (side == "ours") {
    u <- upscale(kernel_smooth(r, 7), 4)
  } else {
    s <- focal(r, w = 7, fun = "mean", na.rm = TRUE)
    u <- aggregate(s, fact = 4, fun = "mean", na.rm = TRUE)
  }
  vals <- values(u, mat = FALSE)
})[["elapsed"]]
peak <- peak_kb()
writeBin(vals, out)
cat(sprintf("%-5s %dx%d: %.2f s, peak RSS %.2f GB (input held before: %.2f GB%s)\n", side, n, n, t, peak / 2^20,
            before / 2^20, if (reset) "" else "; peak not reset, includes making the input"))
