# terra (and igraph) peers of the algorithm benchmarks, on the inputs that
# bench_algorithms wrote, side by side with lorv_lib called through .C as users
# call it.
#
#   Rscript bench_terra.R DATA_DIR LORV_LIB
#
#   spread 500 x 500 (budget 1e6 from the centre, diagonal factor 1.4)
#     vs terra::costDist to the centre cell (its own cost rule: half the cost of
#     both cells times the step length; it iterates, maxiter 50), recorded only,
#     and vs igraph::distances (Dijkstra) on the graph whose edge into a cell
#     weighs the step factor times that cell's cost: the same search as lorv's,
#     so its distances check lorv's result within the improvement margin;
#   patch_scan 400 x 400, 3 classes, 8 neighbours
#     vs terra::patches(directions = 8) once per class (the class as 1, the
#     rest NA), recorded only; the patch counts are checked against lorv's.
# Appends the timings to DATA_DIR/peers.tsv.
args <- commandArgs(trailingOnly = TRUE)
dir <- args[1]
lib <- args[2]
suppressPackageStartupMessages({
  library(terra)
  library(igraph)
})
terraOptions(progress = 0)
dyn.load(lib)
out <- file(file.path(dir, "peers.tsv"), "a")
record <- function(key, secs) writeLines(sprintf("%s\t%.6f", key, secs), out)
best_of <- function(n, fun) min(vapply(seq_len(n), function(i) system.time(fun())[["elapsed"]], numeric(1)))
read_raw <- function(name, what, n) {
  con <- file(file.path(dir, name), "rb")
  on.exit(close(con))
  readBin(con, what, n = n, size = if (what == "double") 8 else 4, endian = "little")
}
cat(sprintf("terra %s, igraph %s\n", packageVersion("terra"), packageVersion("igraph")))

# --- spread, 500 x 500 -------------------------------------------------------
n <- 500L
budget <- 1e6
cost <- read_raw(sprintf("spread_cost_%d.f64", n), "double", n * n)  # row-major
centre <- n %/% 2L + 1L  # 1-based start row and column
lorv_spread <- function() .C("R_spread", result = integer(1), budget, centre, centre, n, n, cost = cost, 1L,
                             PACKAGE = "lorv_lib")
t_lorv <- best_of(5, lorv_spread)
ours <- lorv_spread()
stopifnot(ours$result == n * n)

# terra takes cell values row by row, as the buffer holds them; as an R matrix
# the buffer is the transpose, so byrow = TRUE gives the grid with rows as rows.
r <- rast(nrows = n, ncols = n, xmin = 0, xmax = n, ymin = 0, ymax = n, vals = cost)
grid <- matrix(cost, n, n, byrow = TRUE)
r[(centre - 1) * n + centre] <- 0  # the target cell
t_terra <- best_of(2, function() costDist(r, target = 0))
cd <- costDist(r, target = 0)

# igraph: directed edges into every cell, weight = step factor x that cell's cost.
idx <- matrix(seq_len(n * n), n, n, byrow = TRUE)  # cell id of grid[row, col], row-major
from <- list()
to <- list()
w <- list()
steps <- list(c(-1, 0, 1), c(1, 0, 1), c(0, 1, 1), c(0, -1, 1), c(-1, 1, 1.4), c(-1, -1, 1.4), c(1, 1, 1.4),
              c(1, -1, 1.4))
for (s in steps) {
  dr <- s[1]
  dc <- s[2]
  rs <- max(1, 1 - dr):min(n, n - dr)
  cs <- max(1, 1 - dc):min(n, n - dc)
  from[[length(from) + 1]] <- as.vector(idx[rs, cs])
  to[[length(to) + 1]] <- as.vector(idx[rs + dr, cs + dc])
  w[[length(w) + 1]] <- s[3] * as.vector(grid[rs + dr, cs + dc])
}
g <- make_empty_graph(n * n, directed = TRUE)
g <- add_edges(g, rbind(unlist(from), unlist(to)), attr = list(weight = unlist(w)))
start_id <- idx[centre, centre]
t_igraph <- best_of(2, function() distances(g, v = start_id, mode = "out", algorithm = "dijkstra"))
dist <- as.vector(distances(g, v = start_id, mode = "out", algorithm = "dijkstra"))
diff <- max(abs(ours$cost - (budget - dist)))
cat(sprintf(paste0("spread %dx%d: lorv through .C %.4f s; terra::costDist %.3f s (%.0fx lorv; its own cost rule, ",
                   "max distance %.1f); igraph Dijkstra %.3f s (%.1fx lorv), lorv vs budget - distance: max |diff| %.3g\n"),
            n, n, t_lorv, t_terra, t_terra / t_lorv, global(cd, "max", na.rm = TRUE)[[1]], t_igraph, t_igraph / t_lorv,
            diff))
record(sprintf("lorv_dotC_spread_%d", n), t_lorv)
record(sprintf("terra_costDist_%d", n), t_terra)
record(sprintf("igraph_dijkstra_%d", n), t_igraph)

# --- patch_scan, 400 x 400 -----------------------------------------------------
n <- 400L
classes <- read_raw(sprintf("patch_classes_%d.i32", n), "integer", n * n)  # row-major
lorv_patches <- function() .C("R_patch_scan", result = integer(1), data = classes, n, n, 8L, -1L,
                              patches = integer(1), PACKAGE = "lorv_lib")
t_lorv <- best_of(5, lorv_patches)
ours <- lorv_patches()
stopifnot(ours$result == 1L)
r <- rast(nrows = n, ncols = n, xmin = 0, xmax = n, ymin = 0, ymax = n, vals = classes)
masks <- lapply(0:2, function(k) ifel(r == k, 1, NA))
count <- 0
t_terra <- best_of(2, function() for (m in masks) patches(m, directions = 8))
for (m in masks) {
  ids <- values(patches(m, directions = 8))
  count <- count + length(unique(ids[!is.na(ids)]))  # its ids may leave gaps
}
cat(sprintf(paste0("patch_scan %dx%d: lorv through .C %.4f s, %d patches; terra::patches x3 %.3f s ",
                   "(%.0fx lorv), %d patches\n"),
            n, n, t_lorv, ours$patches, t_terra, t_terra / t_lorv, as.integer(count)))
stopifnot(count == ours$patches)
record(sprintf("lorv_dotC_patch_scan_%d", n), t_lorv)
record(sprintf("terra_patches_%d", n), t_terra)
close(out)
