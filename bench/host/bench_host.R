# Side by side on one 3000 x 3000 single-precision grid (10 % missing), in one run:
#   readgrid_dbl, io mode 2 (in-process service; the grid cache emptied before
#     every read, so each read goes to disk through the grid IO library)
#     vs terra::rast() + values() of the same grid folder;
#   readgrid_dbl, io mode 1 (grid_server on 127.0.0.1, its cache emptied the same way)
#     vs io mode 2;
#   writegrid_dbl of the same cells vs terra::writeRaster (GeoTIFF, FLT4S)
#     uncompressed (gdal = "COMPRESS=NONE", what writegrid writes) and with
#     terra's default LZW compression beside it.
# Every read and write is checked: the cells each read hands back, and the cells
# each write left on disk read back again. Each figure is the best of several
# timings; the machine's cores, LORV_THREADS and load are printed with them.
# Usage: Rscript bench_host.R <build folder>
args <- commandArgs(trailingOnly = TRUE)
build <- normalizePath(if (length(args) >= 1) args[1] else "build")
suppressPackageStartupMessages(library(terra))
terraOptions(progress = 0)
dyn.load(file.path(build, "lorv_lib.so"))
lorv <- function(.op, ...) .C(.op, result = integer(1), ..., NAOK = TRUE, PACKAGE = "lorv_lib")
must <- function(r, what) {
  if (r$result != 1L) stop(sprintf("%s answered %d", what, r$result))
  invisible(r)
}
best_of <- function(n, fun) min(vapply(seq_len(n), function(i) system.time(fun())[["elapsed"]], numeric(1)))

rows <- 3000L
cols <- 3000L
n <- rows * cols
work <- tempfile("lorv_bench_")
dir.create(work)
old <- setwd(work)
set.seed(7)
cells <- runif(n, -100, 100)
cells[sample.int(n, n %/% 10)] <- -9999
# The grid: written once through lorv_lib. The grid IO library stores a written grid as a
# folder holding one GeoTIFF; terra reads that very file.
must(lorv("R_gridinit", 2L, work, 0L, 0L), "gridinit")
must(lorv("R_makewindow", rows, cols, 0, 0, 10, 0L), "makewindow")
must(lorv("R_writegrid_dbl", "big", rows, cols, -9999, cells), "writegrid_dbl")
big <- list.files(file.path(work, "big"), full.names = TRUE)
stopifnot(length(big) == 1)

buf <- double(n)
read_local <- function() {
  must(lorv("R_clear_grid_cache"), "clear_grid_cache")
  must(lorv("R_readgrid_dbl", "big", NaN, m = buf), "readgrid_dbl")
}
# Same cells both ways (terra gives column-major per band, row-major per cell order: the same order).
got <- read_local()$m
ter <- values(rast(big), mat = FALSE)
stopifnot(identical(is.nan(got), is.na(ter)), max(abs(got[!is.nan(got)] - ter[!is.na(ter)])) == 0)
read_terra <- function() values(rast(big), mat = FALSE)
reps <- 5
t_local <- best_of(reps, read_local)
t_terra <- best_of(reps, read_terra)
t_local_warm <- best_of(reps, function() must(lorv("R_readgrid_dbl", "big", NaN, m = buf), "readgrid_dbl"))
stopifnot(identical(lorv("R_readgrid_dbl", "big", NaN, m = buf)$m, got))

write_local <- function() must(lorv("R_writegrid_dbl", "big_w", rows, cols, -9999, cells), "writegrid_dbl")
r <- rast(nrows = rows, ncols = cols, xmin = 0, xmax = cols * 10, ymin = 0, ymax = rows * 10)
v <- cells
v[v == -9999] <- NA
values(r) <- v
tif <- file.path(work, "big_w.tif")
tif_lzw <- file.path(work, "big_w_lzw.tif")
write_terra <- function() writeRaster(r, tif, datatype = "FLT4S", overwrite = TRUE, gdal = c("COMPRESS=NONE"))
write_terra_lzw <- function() writeRaster(r, tif_lzw, datatype = "FLT4S", overwrite = TRUE)
t_write <- best_of(reps, write_local)
t_write_terra <- best_of(reps, write_terra)
t_write_terra_lzw <- best_of(reps, write_terra_lzw)
# What each write left: the same single-precision cells as the first grid.
must(lorv("R_clear_grid_cache"), "clear_grid_cache")
stopifnot(identical(lorv("R_readgrid_dbl", "big_w", NaN, m = buf)$m, got))
stopifnot(identical(values(rast(tif), mat = FALSE), ter), identical(values(rast(tif_lzw), mat = FALSE), ter))
invisible(.C("clean_up", PACKAGE = "lorv_lib"))

# Io mode 1: our grid server on a free loopback port over the same folder.
out <- file.path(work, "server.out")
system(sprintf("timeout 600 %s --root %s --port 0 --listen 127.0.0.1 > %s 2>&1 & echo $! > %s",
               shQuote(file.path(build, "grid_server")), shQuote(work), shQuote(out),
               shQuote(file.path(work, "server.pid"))))
pid <- as.integer(readLines(file.path(work, "server.pid"))[1])
port <- NA
for (i in 1:200) {
  first <- if (file.exists(out)) readLines(out, n = 1, warn = FALSE) else character(0)
  if (length(first) == 1 && grepl("listening on", first)) {
    port <- as.integer(sub(".*:([0-9]+) .*", "\\1", first))
    break
  }
  Sys.sleep(0.05)
}
t_remote <- t_remote_warm <- NA
tryCatch({
  if (is.na(port)) stop("grid_server did not start")
  must(lorv("R_gridinit", 1L, "127.0.0.1", port, 0L), "gridinit (io mode 1)")
  s <- lorv("R_setwindow", "big", y = 0L, x = 0L, 0, 0, 0, 0L)
  if (!(s$result %in% c(1L, -10014L)) || s$y * s$x != n) stop("setwindow (io mode 1) answered ", s$result)
  read_remote <- function() {
    must(lorv("R_clear_grid_cache"), "clear_grid_cache (io mode 1)")
    must(lorv("R_readgrid_dbl", "big", NaN, m = buf), "readgrid_dbl (io mode 1)")
  }
  stopifnot(identical(read_remote()$m, got))
  t_remote <- best_of(reps, read_remote)
  t_remote_warm <- best_of(reps, function() must(lorv("R_readgrid_dbl", "big", NaN, m = buf), "readgrid_dbl"))
  stopifnot(identical(lorv("R_readgrid_dbl", "big", NaN, m = buf)$m, got))
  invisible(.C("clean_up", PACKAGE = "lorv_lib"))
}, finally = tools::pskill(pid))

setwd(old)
unlink(work, recursive = TRUE)
line <- function(what, a, b, peer) cat(sprintf("%-58s %7.3f s   %-32s %7.3f s   ratio %.2f\n", what, a, peer, b, a / b))
threads <- Sys.getenv("LORV_THREADS", "")
cat(sprintf("3000 x 3000 float grid, 10 %% missing; best of %d; %d cores, LORV_THREADS=%s, load %s\n", reps,
            parallel::detectCores(), if (threads == "") "(unset: all usable cores)" else threads,
            paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))
line("readgrid_dbl, io mode 2 (cache emptied before each read)", t_local, t_terra, "terra rast()+values()")
line("readgrid_dbl, io mode 1 over loopback (cache emptied)", t_remote, t_local, "readgrid_dbl, io mode 2")
line("writegrid_dbl, io mode 2", t_write, t_write_terra, "terra writeRaster uncompressed")
line("writegrid_dbl, io mode 2", t_write, t_write_terra_lzw, "terra writeRaster LZW (default)")
cat(sprintf("%-58s %7.3f s\n", "readgrid_dbl, io mode 2, grid already cached", t_local_warm))
cat(sprintf("%-58s %7.3f s\n", "readgrid_dbl, io mode 1, grid already cached", t_remote_warm))
