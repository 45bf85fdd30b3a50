# Tiled lorv against terra on one file-backed grid, side by side in one run:
#   kernel_smooth(name, 9, out =)   vs  terra::focal(r, 9, "mean", na.rm = TRUE)
#   upscale(name, 4, out =)         vs  terra::aggregate(r, 4, "mean", na.rm = TRUE)
#   label_patches(classes, out =)   vs  terra::patches() of each class (8 directions)
# Smoothing and upscaling are checked equal cell for cell (within float
# rounding: terra sums in another order); patches as counts and sizes.
# Arguments: grid edge in cells (default 10000), worker counts (default
# "1,2,4,8,15"), "terra" or "noterra". FORMAT (environment): see below.
args <- commandArgs(TRUE)
# "make <n> <root> <format>": the inputs only, in a process of their own, so
# that what making them leaves in memory does not count against the calls.
making <- length(args) >= 1 && args[1] == "make"
if (making) args <- args[-1]
n <- if (length(args) >= 1) as.integer(args[1]) else 10000L
workers <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else c(1L, 2L, 4L, 8L, 15L)
with_terra <- !(length(args) >= 3 && args[3] == "noterra")
suppressPackageStartupMessages({ library(lorv); library(terra) })

root <- Sys.getenv("BENCH_ROOT", file.path(tempdir(), "tiles"))
dir.create(root, showWarnings = FALSE, recursive = TRUE)
fmt <- Sys.getenv("FORMAT", "tif")
ext <- if (fmt == "tif") ".tif" else ""
dem <- paste0("dem", ext)
cls <- paste0("cls", ext)
if (!making) cat(sprintf("cores %d, load %s, grid %d x %d float (%.1f GB on disk), tile %s MB, %s\n", parallel::detectCores(),
            paste(readLines("/proc/loadavg"), collapse = ""), n, n, n * n * 4 / 1e9, getOption("lorv.tile", 256),
            Sys.getenv("FORMAT", "tif")))
if (!making) {
  me <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
  t0 <- Sys.time()
  st <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(me), "make", n),
                env = c(sprintf("BENCH_ROOT=%s", shQuote(root)), sprintf("FORMAT=%s", fmt)))
  if (st != 0) stop("making the inputs failed")
  cat(sprintf("made the %s inputs in %.1f s\n", fmt, as.numeric(Sys.time() - t0, units = "secs")))
}

hwm_mb <- function(pid) {
  st <- tryCatch(readLines(file.path("/proc", pid, "status"), warn = FALSE), error = function(e) character(0))
  l <- grep("^VmHWM:", st, value = TRUE)
  if (length(l)) as.numeric(gsub("[^0-9]", "", l)) / 1024 else NA_real_
}
# Resets the peak resident memory of this process (Linux: clear_refs 5).
reset_hwm <- function() try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)

# FORMAT: "tif" (default), the input a tiled GeoTIFF file (uncompressed, as
# large as the disk allows) and lorv writing GeoTIFFs as terra does; or
# "grid", ESRI grids in and out (float grids up to about 32,000²).
if (making) {
lorv_open(root)
# The grid, written band by band: a smooth field with noise and holes, and
# its 3-class classification.
t0 <- Sys.time()
band <- max(1L, 4000000L %/% n)
bands <- function(put) for (r in seq.int(1L, n, by = band)) {
  k <- min(band, n - r + 1L)
  y <- (r - 1L) + seq_len(k)
  set.seed(r)
  v <- outer(y, seq_len(n), function(i, j) 100 * sin(i / 300) * cos(j / 400) + 30 * sin((i + j) / 97)) +
    matrix(rnorm(k * n, sd = 1), k, n)
  v[sample(length(v), length(v) %/% 5000)] <- NA
  cl <- matrix(findInterval(v, c(-20, 20)), k, n)
  storage.mode(cl) <- "integer"
  put(r, v, cl)
}
if (fmt == "tif") {
  shape <- rast(nrows = n, ncols = n, xmin = 500000, xmax = 500000 + 30 * n, ymin = 4000000,
                ymax = 4000000 + 30 * n, crs = "EPSG:32633")
  rd <- rast(shape)
  rc <- rast(shape)
  opts <- c("TILED=YES", "COMPRESS=NONE", "BIGTIFF=YES")
  writeStart(rd, file.path(root, dem), datatype = "FLT4S", gdal = opts, overwrite = TRUE, progress = 0)
  writeStart(rc, file.path(root, cls), datatype = "INT1U", gdal = opts, overwrite = TRUE, progress = 0)
  bands(function(r, v, cl) {
    writeValues(rd, c(t(v)), r, nrow(v))
    writeValues(rc, c(t(cl)), r, nrow(cl))
  })
  writeStop(rd)
  invisible(writeStop(rc))
} else {
  grid_window(500000, 4000000, 30, n, n)
  grid_create(dem, "double")
  grid_create(cls, "integer")
  bands(function(r, v, cl) {
    write_block(v, dem, r, 1L)
    write_block(cl, cls, r, 1L)
  })
}
lorv_close()
quit("no")
}

run <- function(w, what, expr) {
  cl <- NULL
  if (w == 1L) future::plan(future::sequential) else {
    cl <- parallelly::makeClusterPSOCK(w)
    future::plan(future::cluster, workers = cl)
    # Warm workers, as in a session that keeps its plan: lorv loaded.
    parallel::clusterEvalQ(cl, { loadNamespace("lorv"); NULL })
  }
  on.exit({ future::plan(future::sequential); if (!is.null(cl)) parallel::stopCluster(cl) })
  lorv_open(root)
  on.exit(lorv_close(), add = TRUE)
  gc()
  reset_hwm()
  t0 <- Sys.time()
  force(expr)
  secs <- as.numeric(Sys.time() - t0, units = "secs")
  mem <- if (is.null(cl)) NA else unlist(parallel::clusterCall(cl, hwm_mb, "self"))
  data.frame(what = what, workers = w, seconds = round(secs, 1), main_mb = round(hwm_mb("self")),
             worker_max_mb = if (all(is.na(mem))) NA else round(max(mem)), stringsAsFactors = FALSE)
}

# OPS: which of smooth, upscale, labels to run (default all three).
ops <- strsplit(Sys.getenv("OPS", "smooth,upscale,labels"), ",")[[1]]
res <- list()
for (w in workers) {
  if ("smooth" %in% ops)
    res[[length(res) + 1]] <- run(w, "kernel_smooth 9x9", kernel_smooth(dem, 9, out = paste0("sm", ext), overwrite = TRUE))
  if ("upscale" %in% ops)
    res[[length(res) + 1]] <- run(w, "upscale 4", upscale(dem, 4, out = paste0("up", ext), overwrite = TRUE))
  if ("labels" %in% ops)
    res[[length(res) + 1]] <- run(w, "label_patches", assign("np", label_patches(cls, out = paste0("lab", ext),
                                                                                  overwrite = TRUE)))
  print(do.call(rbind, res[seq(length(res) - length(ops) + 1, length(res))]), row.names = FALSE)
}
res <- do.call(rbind, res)

if (with_terra) {
  terraOptions(progress = 0, memfrac = 0.5, tempdir = root)
  tr <- function(what, expr) {
    gc()
    reset_hwm()
    t0 <- Sys.time()
    x <- force(expr)
    data.frame(what = what, workers = 0L, seconds = round(as.numeric(Sys.time() - t0, units = "secs"), 1),
               main_mb = round(hwm_mb("self")), worker_max_mb = NA)
  }
  d <- rast(file.path(root, dem))
  c3 <- rast(file.path(root, cls))
  a <- if ("smooth" %in% ops) tr("terra focal 9x9", focal(d, 9, "mean", na.rm = TRUE, filename = file.path(root, "t_sm.tif"), overwrite = TRUE))
  b <- if ("upscale" %in% ops) tr("terra aggregate 4", aggregate(d, 4, "mean", na.rm = TRUE, filename = file.path(root, "t_up.tif"),
                                          overwrite = TRUE))
  gc()
  reset_hwm()
  t0 <- Sys.time()
  sizes <- list()
  # terra's patches takes minutes per class on large grids: above
  # TERRA_PATCHES_MAX cells of edge it is left out.
  if ("labels" %in% ops && n <= as.integer(Sys.getenv("TERRA_PATCHES_MAX", "5000"))) for (k in 0:2) {
    p <- patches(ifel(c3 == k, 1L, NA), directions = 8, filename = file.path(root, sprintf("t_p%d.tif", k)),
                 overwrite = TRUE)
    f <- freq(p)
    sizes[[k + 1]] <- f[, "count"]
  }
  if (length(sizes)) cc <- data.frame(what = "terra patches x 3 classes", workers = 0L,
                   seconds = round(as.numeric(Sys.time() - t0, units = "secs"), 1),
                   main_mb = round(hwm_mb("self")), worker_max_mb = NA)
  res <- rbind(res, a, b, if (length(sizes)) cc)
  # Checks, block by block.
  cmp <- function(ours, theirs, what) {
    x <- rast(ours); y <- rast(theirs)
    stopifnot(nrow(x) == nrow(y), ncol(x) == ncol(y))
    worst <- 0; nas <- 0
    readStart(x); readStart(y)
    on.exit({ readStop(x); readStop(y) })
    step <- max(1L, 2000000L %/% ncol(x))
    for (r in seq.int(1L, nrow(x), by = step)) {
      k <- min(step, nrow(x) - r + 1L)
      a <- readValues(x, r, k); b <- readValues(y, r, k)
      nas <- nas + sum(is.na(a) != is.na(b))
      worst <- max(worst, abs(a - b) / pmax(1, abs(b)), na.rm = TRUE)
    }
    cat(sprintf("check %s: cells whose missing differs %d, largest relative difference %.2g -> %s\n", what, nas,
                worst, if (nas == 0 && worst < 1e-5) "equal" else "DIFFERENT"))
  }
  if ("smooth" %in% ops) cmp(file.path(root, paste0("sm", ext)), file.path(root, "t_sm.tif"), "smoothing")
  if ("upscale" %in% ops) cmp(file.path(root, paste0("up", ext)), file.path(root, "t_up.tif"), "upscaling")
  if (length(sizes)) ours <- freq(rast(file.path(root, paste0("lab", ext))))[, "count"]
  theirs <- unlist(sizes)
  if (length(sizes)) cat(sprintf("check patches: lorv %d, terra %d; sizes %s\n", as.integer(attr(np, "count")), length(theirs),
              if (length(ours) == length(theirs) && identical(sort(as.numeric(ours)), sort(as.numeric(theirs))))
                "equal" else "DIFFERENT"))
}
print(res, row.names = FALSE)
# The grids made here go.
unlink(root, recursive = TRUE)
