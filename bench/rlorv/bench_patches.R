# label_patches through lorv against scipy.ndimage.label once per class (what
# a user of Python would run), on the same 4000 x 4000 grid of 3 classes, 8
# neighbours, side by side in one run: per repetition one lorv call (after a
# collection) and one scipy run, interleaved. The matrix path (column-major
# R matrix) and the SpatRaster path (terra's row-major values) are both timed;
# the labels are checked to cut the grid into the same patches as scipy's.
# usage: Rscript bench_patches.R REPS [SIDE]
suppressPackageStartupMessages(library(lorv))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 7L
n <- if (length(args) >= 2) as.integer(args[2]) else 4000L
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
threads <- Sys.getenv("LORV_THREADS")
cat(sprintf("cores: %d   LORV_THREADS: %s   load average: %s\n", parallel::detectCores(),
            if (nzchar(threads)) threads else "(unset: all cores)", paste(readLines("/proc/loadavg"), collapse = " ")))
data <- tempfile("lorv_patches_bench_")
dir.create(data)
set.seed(1)
classes <- matrix(sample(1:3, n * n, TRUE), n, n)
writeBin(as.vector(classes), file.path(data, "classes.i32"), size = 4)
writeLines(sprintf("%d %d", n, n), file.path(data, "shape.txt"))
have_terra <- requireNamespace("terra", quietly = TRUE)
if (have_terra) r <- terra::rast(classes)
py <- function(k) system2("/usr/bin/python3", c(file.path(here, "peers_patches.py"), data, k), stdout = TRUE)
ours <- theirs <- ours_r <- numeric(reps)
for (i in seq_len(reps)) {
  gc()
  ours[i] <- system.time(v <- label_patches(classes))[["elapsed"]]
  if (have_terra) {
    gc()
    ours_r[i] <- system.time(vr <- label_patches(r))[["elapsed"]]
  }
  theirs[i] <- as.numeric(strsplit(sub("^scipy_label ", "", grep("^scipy_label", py(1), value = TRUE)), " ")[[1]])
}
writeBin(as.vector(v), file.path(data, "lorv.i32"), size = 4)
check <- py(0)
same <- any(check == "same_partition 1")
count <- as.integer(sub("^scipy_count ", "", grep("^scipy_count", check, value = TRUE)))
cat(sprintf("label_patches %d^2, 3 classes, 8 neighbours (median of %d)\n", n, reps))
cat(sprintf("  lorv, matrix     %8.1f ms   scipy label x 3 %8.1f ms   %5.2fx   %s (%d patches)\n",
            1e3 * median(ours), 1e3 * median(theirs), median(theirs) / median(ours),
            if (same && attr(v, "count") == count) "same patches" else "DIFFERENT", attr(v, "count")))
if (have_terra) {
  same_r <- isTRUE(all(as.vector(t(v)) == terra::values(vr, mat = FALSE)))
  cat(sprintf("  lorv, SpatRaster %8.1f ms   scipy label x 3 %8.1f ms   %5.2fx   %s\n",
              1e3 * median(ours_r), 1e3 * median(theirs), median(theirs) / median(ours_r),
              if (same_r) "same labels as the matrix" else "DIFFERENT"))
}
cat(sprintf("load average after: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))
unlink(data, recursive = TRUE)
