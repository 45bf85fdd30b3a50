# Demo of the main job on the bundled real grids: grid input and output through
# lorv_lib in io mode 2 (in-process service), raster analysis on the cells, kernel
# smoothing with vorkel, pictures under build/demo/; then the same reads in io
# mode 1 through our grid server on 127.0.0.1, started and stopped here.
#
#   bash scripts/demo.sh           (installs, builds, runs this script)
#   Rscript scripts/demo.R         (from the source folder, after bash scripts/build.sh)
#   LORV_BUILD_DIR=/other/build Rscript scripts/demo.R

root <- normalizePath(".")
if (!file.exists(file.path(root, "tests", "data", "wind"))) stop("run the demo from the source folder")
build <- normalizePath(Sys.getenv("LORV_BUILD_DIR", file.path(root, "build")), mustWork = FALSE)
demo <- file.path(build, "demo")
lib <- file.path(build, "lorv_lib.so")
if (!file.exists(lib)) stop(lib, " is missing: run bash scripts/build.sh first")

# Work on copies: the bundled grids stay as they are.
unlink(demo, recursive = TRUE)
grids <- file.path(demo, "grids")
dir.create(grids, recursive = TRUE)
for (g in c("wind", "ndvi")) {
  dir.create(file.path(grids, g))
  file.copy(list.files(file.path(root, "tests", "data", g), full.names = TRUE), file.path(grids, g),
            copy.mode = FALSE)
}
setwd(demo)  # the call log and the service log are written here

dyn.load(lib)
# .C with the return code first; `.op` is dotted so that no argument name matches it partially.
lorv <- function(.op, ...) .C(.op, result = integer(1), ..., NAOK = TRUE, PACKAGE = "lorv_lib")
must <- function(r, what, ok = 1L) {
  if (!(r$result %in% ok)) stop(sprintf("%s failed with code %d", what, r$result))
  invisible(r)
}
say <- function(...) cat(sprintf(...), "\n", sep = "")
mv <- -9999L

# ---- io mode 2: the in-process service ---------------------------------------
say("lorv demo: grids in %s", grids)
must(lorv("R_gridinit", 2L, grids, 0L, 1L), "gridinit (io mode 2)")
w <- must(lorv("R_setwindow", "wind", y = 0L, x = 0L, yll = 0, xll = 0, cs = 0, bo = 0L), "setwindow")
say("io mode 2: session open; window set from wind: %d rows x %d columns, cell size %.1f, lower left (%.1f, %.1f)",
    w$y, w$x, w$cs, w$xll, w$yll)
d <- must(lorv("R_griddescribe", "wind", y = 0L, x = 0L, yll = 0, xll = 0, cs = 0, ct = 0L,
               mn = 0, mx = 0, mean = 0, sd = 0), "griddescribe")
say("griddescribe wind: cell type %d (integer), values %g .. %g, mean %.2f, sd %.2f",
    d$ct, d$mn, d$mx, d$mean, d$sd)

rows <- w$y
cols <- w$x
rd <- must(lorv("R_readgrid_int", "wind", mv, m = integer(rows * cols)), "readgrid_int")
wind <- matrix(rd$m, nrow = rows, byrow = TRUE)  # wind[r, c]: grid row r (north first), column c
wind_na <- ifelse(wind == mv, NA, wind)
say("readgrid_int wind: %d cells, %d missing", length(wind), sum(is.na(wind_na)))

# Patches of wind classes: five classes of equal width, 8 neighbours.
breaks <- seq(d$mn, d$mx, length.out = 6)
classes <- ifelse(is.na(wind_na), mv, findInterval(wind_na, breaks, rightmost.closed = TRUE))
ps <- must(lorv("R_patch_scan", data = as.integer(t(classes)), rows, cols, 8L, mv, count = integer(1)), "patch_scan")
patches <- matrix(ps$data, nrow = rows, byrow = TRUE)
say("patch_scan: %d connected patches of 5 wind classes", ps$count)

# Cost spread from the centre: cheap where the wind is strong, missing cells are barriers.
cost <- ifelse(is.na(wind_na), -1, 1 + (d$mx - wind_na) / (d$mx - d$mn) * 9)
start <- c(rows %/% 2, cols %/% 2)
sp <- lorv("R_spread", 400, as.integer(start[1]), as.integer(start[2]), rows, cols, cost = as.double(t(cost)), 1L)
if (sp$result < 1) stop(sprintf("spread failed with code %d", sp$result))
reach <- matrix(sp$cost, nrow = rows, byrow = TRUE)
say("spread of a budget of 400 from row %d, column %d: %d cells reached", start[1], start[2], sp$result)

must(lorv("R_writegrid_dbl", "reach", rows, cols, -1, as.double(t(reach))), "writegrid_dbl")
back <- must(lorv("R_readgrid_dbl", "reach", NaN, m = double(rows * cols)), "readgrid_dbl")
say("writegrid_dbl reach: written and read back, largest difference %.2g (single precision on disk)",
    max(abs(back$m - as.vector(t(reach)))))
gl <- must(lorv("R_gridlist", "", out = strrep(" ", 200)), "gridlist")
say("gridlist: %s", trimws(gl$out))

blk <- must(lorv("R_readblock_int", "wind", 1L, 1L, 4L, 5L, 2L, mv, m = integer(8 * 9)), "readblock_int")
say("readblock_int wind rows 1-4, columns 1-5 with a buffer of 2: %d x %d cells, %d outside the grid",
    8L, 9L, sum(blk$m == mv))

suppressPackageStartupMessages(library(vorkel, lib.loc = file.path(build, "rlib")))
kernel <- matrix(1, 7, 7)
smooth <- kernelsmoothc(matrix(as.double(wind_na), rows, cols), kernel)
smooth[is.na(wind_na)] <- NA
say("vorkel::kernelsmoothc with a 7 x 7 kernel: mean %.2f (input mean %.2f)",
    mean(smooth, na.rm = TRUE), mean(wind_na, na.rm = TRUE))

# A PNG device that works without a display: the plain one when R has it, else
# cairo's, else bitmap() through Ghostscript.
open_png <- function(path, width, height) {
  caps <- capabilities()
  if (isTRUE(caps[["png"]])) png(path, width = width, height = height)
  else if (isTRUE(caps[["cairo"]])) png(path, width = width, height = height, type = "cairo")
  else bitmap(path, type = "png16m", width = width, height = height, units = "px")
}
picture <- function(file, m, title, col) {
  open_png(file.path(demo, file), 900, round(900 * nrow(m) / ncol(m)) + 60)
  par(mar = c(1, 1, 3, 1))
  # image() puts the first matrix row at the bottom: flip so north is up.
  image(t(m[nrow(m):1, ]), col = col, axes = FALSE, main = title, useRaster = TRUE)
  invisible(dev.off())
}
picture("wind.png", wind_na, "wind (input)", hcl.colors(64, "YlGnBu", rev = TRUE))
set.seed(1)
patch_col <- sample(hcl.colors(64, "Dynamic"))
picture("patches.png", ifelse(is.na(wind_na), NA, patches %% 64), sprintf("patch_scan: %d patches", ps$count), patch_col)
picture("spread.png", ifelse(reach > 0, reach, NA), "spread: budget left", hcl.colors(64, "Inferno"))
picture("smoothed.png", smooth, "wind smoothed (vorkel, 7 x 7)", hcl.colors(64, "YlGnBu", rev = TRUE))
say("pictures in %s: %s", demo, paste(c("wind.png", "patches.png", "spread.png", "smoothed.png"), collapse = ", "))
invisible(.C("clean_up", PACKAGE = "lorv_lib"))

# ---- io mode 1: the same reads through our grid server ------------------------
server <- file.path(build, "grid_server")
if (!file.exists(server)) stop(server, " is missing")
# A process that has exited (a zombie included) is not alive.
alive <- function(pid) {
  st <- file.path("/proc", pid, "stat")
  if (is.na(pid) || !file.exists(st)) return(FALSE)
  !grepl("^[0-9]+ \\(.*\\) Z", tryCatch(readLines(st, warn = FALSE)[1], error = function(e) ""))
}
# Port 0: the server picks a free port and says which on its first line.
out <- file.path(demo, "grid_server.out")
# Under timeout, which passes a stop on to the server and ends it should R die first.
system(sprintf("timeout 600 %s --root %s --port 0 --listen 127.0.0.1 --log %s > %s 2>&1 & echo $! > %s",
               shQuote(server), shQuote(grids), shQuote(file.path(demo, "grid_server_remote_log.txt")),
               shQuote(out), shQuote(file.path(demo, "grid_server.pid"))))
pid <- as.integer(readLines(file.path(demo, "grid_server.pid"))[1])
port <- NA
for (i in 1:200) {
  first <- if (file.exists(out)) readLines(out, n = 1, warn = FALSE) else character(0)
  if (length(first) == 1 && grepl("listening on 127\\.0\\.0\\.1:[0-9]+", first)) {
    port <- as.integer(sub(".*listening on 127\\.0\\.0\\.1:([0-9]+).*", "\\1", first))
    break
  }
  if (!alive(pid)) break
  Sys.sleep(0.05)
}
if (is.na(port) || !alive(pid)) stop("grid_server did not start: ", paste(readLines(out, warn = FALSE), collapse = " "))
stop_server <- function() if (alive(pid)) tools::pskill(pid)

# The server is stopped whatever happens in between.
tryCatch({
  must(lorv("R_gridinit", 1L, "127.0.0.1", as.integer(port), 0L), "gridinit (io mode 1)")
  w1 <- must(lorv("R_setwindow", "wind", y = 0L, x = 0L, yll = 0, xll = 0, cs = 0, bo = 0L), "setwindow", c(1L, -10014L))
  rd1 <- must(lorv("R_readgrid_int", "wind", mv, m = integer(w1$y * w1$x)), "readgrid_int (io mode 1)")
  blk1 <- must(lorv("R_readblock_int", "wind", 1L, 1L, 4L, 5L, 2L, mv, m = integer(8 * 9)), "readblock_int (io mode 1)")
  rb1 <- must(lorv("R_readgrid_dbl", "reach", NaN, m = double(w1$y * w1$x)), "readgrid_dbl (io mode 1)")
  say("io mode 1: grid_server on 127.0.0.1:%d; wind %d x %d read %s, block %s, reach %s as in io mode 2",
      port, w1$y, w1$x, if (identical(rd1$m, rd$m)) "the same" else "DIFFERENT",
      if (identical(blk1$m, blk$m)) "the same" else "DIFFERENT",
      if (identical(rb1$m, back$m)) "the same" else "DIFFERENT")
  r <- lorv("R_gridserver_retire")
  for (i in 1:100) { if (!alive(pid)) break; Sys.sleep(0.05) }
  say("gridserver_retire: code %d, server %s", r$result, if (alive(pid)) "still running (stopped now)" else "stopped")
  invisible(.C("clean_up", PACKAGE = "lorv_lib"))
  if (!identical(rd1$m, rd$m) || !identical(blk1$m, blk$m) || !identical(rb1$m, back$m))
    stop("io mode 1 and io mode 2 disagree")
}, finally = stop_server())
say("done; in %s: the call log lorv_lib_log.txt, the service log grid_server_log.txt, the server's grid_server_remote_log.txt", demo)
