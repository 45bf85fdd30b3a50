# The lorv front end against the peer an R user would pick, same input, side
# by side in one run, results checked equal:
#   write_grid / read_grid of 4000^2 and 12000^2 float grids (io mode 2,
#     grids the service serves block by block, so straight through the grid
#     IO library)                        vs  terra writeRaster (GeoTIFF, FLT4S,
#                                            uncompressed) / rast() + values()
#   the same writes and reads through the service's block path (what
#     write_grid / read_grid did before)
#   peak memory of read_grid and write_grid over the result (VmHWM, reset
#     before each call)
#   eudist, 10 layers of 2000^2          vs  numpy (peers_fast.py)
#   label_patches, 4000^2, 3 classes     vs  scipy.ndimage.label x 3
# usage: Rscript bench_fast.R REPS SIZES (e.g. 5 "4000 12000")
suppressPackageStartupMessages({
  library(lorv)
  library(terra)
})
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 5L
sizes <- if (length(args) >= 2) as.integer(strsplit(args[2], " ")[[1]]) else c(4000L, 12000L)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))

cat(sprintf("cores: %d   LORV_THREADS: %s   load average: %s\n", parallel::detectCores(),
            Sys.getenv("LORV_THREADS"), paste(readLines("/proc/loadavg"), collapse = " ")))
cat(sprintf("repetitions: %d (median); peers and lorv interleaved\n\n", reps))

# Median seconds of f() over reps runs, each after a collection; `peer`
# runs interleaved with it when given.
timed_pair <- function(f, peer = NULL) {
  a <- b <- numeric(reps)
  for (i in seq_len(reps)) {
    gc()
    a[i] <- system.time(va <- f())[["elapsed"]]
    if (!is.null(peer)) {
      gc()
      b[i] <- system.time(vb <- peer())[["elapsed"]]
    }
  }
  list(t = median(a), peer_t = if (is.null(peer)) NA else median(b), value = va,
       peer_value = if (is.null(peer)) NULL else vb)
}

# Peak resident memory (bytes) of f() above what the process held before.
peak_over <- function(f) {
  gc()
  cat("5", file = "/proc/self/clear_refs")
  status <- function(field) {
    l <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", l)) * 1024
  }
  before <- status("VmRSS")
  v <- f()
  list(peak = status("VmHWM") - before, value = v)
}

# Equal cells, NA and NaN alike standing for missing ones.
same_cells <- function(a, b) {
  a <- as.vector(a)
  b <- as.vector(b)
  length(a) == length(b) && identical(is.na(a), is.na(b)) && identical(a[!is.na(a)], b[!is.na(b)])
}

line <- function(what, t, peer_t, peer, same, extra = "") {
  cat(sprintf("%-44s %8.3f s  %-22s %8.3f s  %6.2fx  %s%s\n", what, t, peer, peer_t, peer_t / t,
              if (same) "same cells" else "DIFFERENT", extra))
}

dir <- tempfile("lorv_fast_bench_")
dir.create(dir)
lorv_open(dir)

cat(sprintf("%-44s %10s  %-22s %10s  %7s\n", "grids (float cells)", "lorv", "peer", "", "peer/lorv"))
for (n in sizes) {
  w <- grid_window(0, 0, 1, n, n)
  set.seed(n)
  x <- matrix(runif(n * n, 0, 1000), n, n)
  x[sample(length(x), 1000)] <- NA
  tif <- file.path(dir, sprintf("t%d.tif", n))
  r <- rast(nrows = n, ncols = n, xmin = 0, xmax = n, ymin = 0, ymax = n, vals = as.vector(t(x)))
  wr <- timed_pair(function() write_grid(x, "g", overwrite = TRUE),
                   function() writeRaster(r, tif, datatype = "FLT4S", gdal = "COMPRESS=NONE", overwrite = TRUE))
  rd <- timed_pair(function() read_grid("g"), function() values(rast(tif), mat = FALSE))
  same <- same_cells(t(rd$value), rd$peer_value)
  line(sprintf("write_grid %d^2%s", n, if (w$block_only) " (block-only window)" else ""), wr$t, wr$peer_t,
       "terra writeRaster", same)
  line(sprintf("read_grid  %d^2", n), rd$t, rd$peer_t, "terra rast + values", same)
  rs <- timed_pair(function() read_grid("g", as = "SpatRaster"), NULL)
  line(sprintf("read_grid  %d^2 as SpatRaster", n), rs$t, rd$peer_t, "terra rast + values",
       same_cells(values(rs$value, mat = FALSE), rd$peer_value))
  # The service's own block path, as the package took it before.
  if (w$block_only) {
    cells <- lorv:::matrix_to_cells(x, "double", "x")
    bw <- timed_pair(function() lorv:::write_cells_by_block(cells, "b", "double", w, -3.4028234663852886e38))
    br <- timed_pair(function() lorv:::read_cells_by_block("b", "double", w, 1L, n, NaN))
    line(sprintf("  block path: write %d^2", n), bw$t, wr$peer_t, "terra writeRaster",
         same_cells(lorv:::read_cells_by_block("b", "double", w, 1L, n, NaN), rd$peer_value))
    line(sprintf("  block path: read  %d^2", n), br$t, rd$peer_t, "terra rast + values",
         same_cells(br$value, rd$peer_value))
    rm(cells)
  }
  pr <- peak_over(function() read_grid("g"))
  pw <- peak_over(function() write_grid(x, "g", overwrite = TRUE))
  bytes <- 8 * n * n
  cat(sprintf("  peak memory above the process: read_grid %.0f MB, write_grid %.0f MB (result %.0f MB: %.2fx, %.2fx)\n",
              pr$peak / 2^20, pw$peak / 2^20, bytes / 2^20, pr$peak / bytes, pw$peak / bytes))
  rm(x, r, wr, rd, rs, pr, pw)
  unlink(tif)
  grid_delete("g")
  if (dir.exists(file.path(dir, "b"))) grid_delete("b")
  gc()
}

# Peers in Python: numpy for eudist, scipy for patch labelling.
cat(sprintf("\n%-44s %10s  %-22s %10s  %7s\n", "algorithms", "lorv", "peer", "", "peer/lorv"))
data <- file.path(dir, "py")
dir.create(data)
set.seed(1)
a <- array(runif(2000 * 2000 * 10, 0, 100), c(2000, 2000, 10))
ref <- runif(10, 0, 100)
writeBin(as.vector(a), file.path(data, "stack.f64"))
writeBin(ref, file.path(data, "ref.f64"))
writeLines("10 2000 2000", file.path(data, "shape.txt"))
classes <- matrix(sample(1:3, 4000 * 4000, TRUE), 4000, 4000)
writeBin(as.vector(classes), file.path(data, "classes.i32"), size = 4)
writeLines("4000 4000", file.path(data, "classes_shape.txt"))
py <- system2("/usr/bin/python3", c(file.path(here, "peers_fast.py"), data, reps), stdout = TRUE)
peer_t <- function(name) as.numeric(sub(paste0("^", name, " "), "", grep(paste0("^", name), py, value = TRUE)))
ed <- timed_pair(function() eudist(a, ref))
np <- readBin(file.path(data, "eudist_numpy.f64"), "double", 2000 * 2000)
line("eudist, 10 layers of 2000^2", ed$t, peer_t("numpy_eudist"), "numpy", isTRUE(all.equal(as.vector(ed$value), np)),
     if (identical(as.vector(ed$value), np)) " (bit for bit)" else "")
lp <- timed_pair(function() label_patches(classes))
count <- as.integer(readLines(file.path(data, "label_scipy.txt")))
line("label_patches, 4000^2, 3 classes", lp$t, peer_t("scipy_label"), "scipy label x 3",
     attr(lp$value, "count") == count, sprintf(" (%d patches)", count))

# Every cell function against the raw .C call it makes (which copies its
# arguments in and its results out) and against the memory floor: one read of
# its input and one write of its output (a C copy of as many bytes, timed).
cat(sprintf("\n%-44s %10s  %-22s %10s  %7s   %s\n", "cell functions, 3000^2", "lorv", "raw .C", "", "raw/lorv",
            "memory floor"))
raw <- function(.op, ...) .C(.op, result = integer(1), ..., NAOK = TRUE, PACKAGE = "lorv_lib")
n <- 3000L
set.seed(2)
x <- matrix(runif(n * n, 0.5, 2), n, n)
x[sample(length(x), 1000)] <- NA
xr <- as.vector(t(x))
# One read and one write of a double matrix of n^2 cells: R duplicating it
# (a memcpy into fresh pages).
floor_t <- function(m) median(replicate(reps, { gc(); system.time({ y <- m; y[1] <- 0 })[["elapsed"]] }))
fl <- floor_t(x)
cmp <- function(what, f, g, same, fl) {
  a <- timed_pair(f, g)
  cat(sprintf("%-44s %8.3f s  %-22s %8.3f s  %6.2fx   %.3f s (lorv %.2fx of it)  %s\n", what, a$t, "raw .C", a$peer_t,
              a$peer_t / a$t, fl, a$t / fl, if (same(a$value, a$peer_value)) "same cells" else "DIFFERENT"))
}
buf <- xr
buf[is.na(buf)] <- -1
cmp("cost_spread (budget 300)", function() cost_spread(x, c(1500, 1500), 300),
    function() raw("R_spread", 300, 1500L, 1500L, n, n, cost = buf, 1L)$cost,
    function(a, b) { k <- !is.na(xr); identical(as.vector(t(a))[k], b[k]) }, fl)
classes <- matrix(sample(1:3, n * n, TRUE), n, n)
cr <- as.vector(t(classes))
cmp("label_patches (3 classes)", function() label_patches(classes),
    function() raw("R_patch_scan", data = cr, n, n, 8L, NA_integer_, count = integer(1))$data,
    function(a, b) identical(as.vector(t(a)), b + 1L), fl / 2)
cmp("zdensity", function() zdensity(x), function() raw("R_zdensity", 0, 1, n * n, v = as.vector(x), NaN)$v,
    function(a, b) same_cells(a, b), fl)
cmp("fill_missing", function() fill_missing(x, 0), function() {
  m <- x
  m[is.na(m)] <- 0
  m
}, function(a, b) identical(unname(a), b), fl)
few <- x > 1.9 & !is.na(x)
cmp("clip_box", function() attr(clip_box(few), "box"), function() {
  v <- few
  storage.mode(v) <- "integer"
  raw("R_clip_int", n, n, v, box = integer(4))$box
}, function(a, b) identical(unname(a), b[c(3, 4, 1, 2)]), fl / 2)
w <- matrix(1, n, n)
cmp("connect_rescale (matrix)", function() connect_rescale(x, w),
    function() {
      v <- xr
      v[is.na(v)] <- -9999
      raw("R_connect_rescale_matrix", 1, 0, n, n, -9999, v, rep(1, n * n), ifelse(is.na(xr), -9999L, 1L),
          res = double(n * n))$res
    }, function(a, b) { k <- !is.na(xr); identical(as.vector(t(a))[k], b[k]) }, 2 * fl)
d <- matrix(runif(1000 * 1000, 1, 10), 1000, 1000)
d[sample(length(d), 900000)] <- NA
db <- as.vector(t(d))
db[is.na(db)] <- 0
cmp("all_pairs (n = 1000)", function() all_pairs(d), function() raw("R_floyd_warshall", 1000L, D = db, 1L)$D,
    function(a, b) { b[b == 0] <- NA; diag(a) <- 0; bb <- matrix(b, 1000, 1000, byrow = TRUE); diag(bb) <- 0
      identical(unname(a), bb) }, fl / 9)
lorv_close()
unlink(dir, recursive = TRUE)
