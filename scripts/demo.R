# Demo of the main job on the bundled real grids, as an R user writes it with
# the lorv package: grids read and written in io mode 2 (in-process service),
# raster analysis on them, kernel smoothing and upscaling, pictures with axes
# and legends under build/demo/; then the same reads in io mode 1 through our
# grid server on 127.0.0.1, started and stopped here.
#
#   bash scripts/demo.sh           (installs, builds, runs this script)
#   Rscript scripts/demo.R         (from the source folder, after bash scripts/build.sh)
#   LORV_BUILD_DIR=/other/build Rscript scripts/demo.R

root <- normalizePath(".")
if (!file.exists(file.path(root, "tests", "data", "wind"))) stop("run the demo from the source folder")
build <- normalizePath(Sys.getenv("LORV_BUILD_DIR", file.path(root, "build")), mustWork = FALSE)
if (!dir.exists(file.path(build, "rlib", "lorv"))) stop("the lorv package is not built: run bash scripts/build.sh first")
.libPaths(c(file.path(build, "rlib"), .libPaths()))
suppressPackageStartupMessages({
  library(lorv)
  library(terra)
})
say <- function(...) cat(sprintf(...), "\n", sep = "")

# Work on copies: the bundled grids stay as they are.
demo <- file.path(build, "demo")
unlink(demo, recursive = TRUE)
grids <- file.path(demo, "grids")
dir.create(grids, recursive = TRUE)
invisible(file.copy(file.path(root, "tests", "data", c("wind", "ndvi")), grids, recursive = TRUE))
setwd(demo)  # the call log and the service log are written here

# ---- io mode 2: the in-process service ---------------------------------------
lorv_open(grids, log = TRUE)
say("lorv demo: io mode 2 on %s, %d worker threads; grids: %s", grids, lorv_threads(),
    paste(grid_list(), collapse = ", "))
info <- grid_info("wind")
say("wind: %d x %d cells of %.1f m, %s cells, values %g .. %g", info$nrow, info$ncol, info$cellsize, info$type,
    info$min, info$max)

wind <- read_grid("wind", as = "SpatRaster")
wind_cells <- read_grid("wind")  # the same as a matrix, row 1 north
say("read_grid wind: %d cells, %d missing, projection %s", ncell(wind), sum(is.na(wind_cells)),
    sub('^[A-Z]+\\["([^"]*)".*', "\\1", crs(wind)))

# Patches of five wind classes of equal width, 8 neighbours.
classes <- classify(wind, seq(info$min, info$max, length.out = 6), include.lowest = TRUE)
patches <- label_patches(classes)
say("label_patches: %d connected patches of 5 wind classes", global(patches, "max", na.rm = TRUE)[[1]])

# A cost spread from the centre: cheap where the wind is strong; missing cells are barriers.
cost <- 1 + 9 * (info$max - wind) / (info$max - info$min)
centre <- c(mean(as.vector(ext(wind))[1:2]), mean(as.vector(ext(wind))[3:4]))
reach <- cost_spread(cost, centre, 400)
say("cost_spread of 400 from (%.0f, %.0f): %d cells reached", centre[1], centre[2],
    sum(values(reach) > 0, na.rm = TRUE))
write_grid(reach, "reach")
back <- read_grid("reach")
say("write_grid reach: read back, largest difference %.2g (single precision on disk)",
    max(abs(back - as.matrix(reach, wide = TRUE)), na.rm = TRUE))
blk <- read_block("wind", 1, 1, 4, 5, buffer = 2)
say("read_block wind rows 1-4, columns 1-5 with a buffer of 2: %d x %d cells, %d outside the grid",
    nrow(blk), ncol(blk), sum(is.na(blk)))

# ndvi: a 7 x 7 smoothing that skips missing cells, upscaled by 4.
invisible(grid_window("ndvi"))
ndvi <- read_grid("ndvi", as = "SpatRaster")
smooth <- kernel_smooth(ndvi, 7)
coarse <- upscale(smooth, 4)
say("ndvi: %d x %d, smoothed 7 x 7 (mean %.3f), upscaled by 4 to %d x %d", nrow(ndvi), ncol(ndvi),
    global(smooth, "mean", na.rm = TRUE)[[1]], nrow(coarse), ncol(coarse))
lorv_close()

# Pictures with axes and a legend, through terra::plot. A PNG device that
# works without a display: the plain one when R has it, else cairo's.
picture <- function(file, r, title, ...) {
  png_type <- if (isTRUE(capabilities("png"))) NULL else "cairo"
  do.call(png, c(list(file.path(demo, file), width = 900, height = 640), if (!is.null(png_type)) list(type = png_type)))
  plot(r, main = title, axes = TRUE, legend = TRUE, mar = c(3.1, 3.1, 3.6, 7.1), ...)
  invisible(dev.off())
}
picture("wind.png", wind, "wind (input)", col = hcl.colors(64, "YlGnBu", rev = TRUE), plg = list(title = "wind"))
set.seed(1)
picture("patches.png", patches %% 64, "patches of 5 wind classes (label mod 64)", col = sample(hcl.colors(64, "Dynamic")),
        plg = list(title = "patch"))
picture("spread.png", classify(reach, cbind(0, NA)), "cost spread: budget left", col = hcl.colors(64, "Inferno"),
        plg = list(title = "budget"))
picture("smoothed.png", smooth, "ndvi smoothed 7 x 7 (missing cells skipped)", col = hcl.colors(64, "Greens", rev = TRUE),
        plg = list(title = "ndvi"))
picture("upscaled.png", coarse, "ndvi smoothed, upscaled by 4", col = hcl.colors(64, "Greens", rev = TRUE),
        plg = list(title = "ndvi"))
say("pictures in %s: wind.png, patches.png, spread.png, smoothed.png, upscaled.png", demo)

# ---- io mode 1: the same reads through our grid server ------------------------
server <- file.path(build, "grid_server")
if (!file.exists(server)) stop(server, " is missing")
alive <- function(pid) {
  st <- file.path("/proc", pid, "stat")
  if (is.na(pid) || !file.exists(st)) return(FALSE)
  !grepl("^[0-9]+ \\(.*\\) Z", tryCatch(readLines(st, warn = FALSE)[1], error = function(e) ""))
}
# Port 0: the server picks a free port and says which on its first line; it
# runs under timeout, which ends it should R die first.
out <- file.path(demo, "grid_server.out")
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
if (is.na(port)) stop("grid_server did not start: ", paste(readLines(out, warn = FALSE), collapse = " "))

tryCatch({
  lorv_open(grids, server = "127.0.0.1", port = port)  # the folder is visible here: projections too
  invisible(grid_window("wind"))
  same <- c(wind = identical(read_grid("wind"), wind_cells),
            block = identical(read_block("wind", 1, 1, 4, 5, buffer = 2), blk),
            reach = identical(read_grid("reach"), back))
  say("io mode 1: grid_server on 127.0.0.1:%d; wind, a block of it and reach read %s as in io mode 2", port,
      if (all(same)) "the same" else paste("DIFFERENTLY:", paste(names(same)[!same], collapse = ", ")))
  lorv_close()
  if (!all(same)) stop("io mode 1 and io mode 2 disagree")
}, finally = if (alive(pid)) tools::pskill(pid))
say("done; in %s: the call log lorv_lib_log.txt, the service log grid_server_log.txt, the server's grid_server_remote_log.txt", demo)
