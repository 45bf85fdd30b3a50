# The front end against the raw .C call it makes, same input, same session.
# The raw side is what an R user of lorv_lib writes without the package: the
# input in the library's row-major order (north row first), missing cells
# marked as the call needs, a buffer sized from the window, the call, and
# nothing else: its answer stays row-major, with the library's codes for
# missing cells. The package side returns a matrix in R's orientation with NA
# for missing cells. Grids are read after a first read has loaded them into
# the service's cache. For the algorithms the last column also gives the .C
# call alone on a buffer that is already row-major (what the package's own
# transposition in and out costs on top of the library's work).
suppressPackageStartupMessages(library(lorv))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1]) else 5L

raw <- function(.op, ...) .C(.op, result = integer(1), ..., NAOK = TRUE, PACKAGE = "lorv_lib")
timed <- function(f) {
  t <- numeric(reps)
  for (i in seq_len(reps)) { gc(); t[i] <- system.time(v <- f())[["elapsed"]] }
  list(value = v, time = median(t))
}
# bare: the .C call alone on a buffer already in the library's order (NA:
# the raw side has nothing to prepare).
row <- function(what, pkg, rawt, same, bare = NA) {
  if (is.na(rawt)) return(cat(sprintf("%-34s %9.3f s\n", what, pkg)))
  cat(sprintf("%-34s %9.3f s %9.3f s %7.2fx   %s", what, pkg, rawt, pkg / rawt,
              if (same) "same cells" else "DIFFERENT"))
  if (!is.na(bare)) cat(sprintf("   (.C alone %.3f s: %.2fx)", bare, pkg / bare))
  cat("\n")
}

cat(sprintf("cores: %d   LORV_THREADS: %s   load average: %s\n", parallel::detectCores(),
            Sys.getenv("LORV_THREADS"), paste(readLines("/proc/loadavg"), collapse = " ")))
cat(sprintf("repetitions: %d (median)\n\n", reps))
cat(sprintf("%-34s %11s %11s %8s\n", "3000 x 3000", "lorv", "raw .C", "ratio"))

n <- 3000L
dir <- tempfile("lorv_bench_")
dir.create(dir)
lorv_open(dir)
invisible(grid_window(0, 0, 10, n, n))
set.seed(42)
ints <- matrix(sample(0:9, n * n, replace = TRUE), n, n)
ints[sample(length(ints), length(ints) %/% 20)] <- NA
write_grid(ints, "ints")
dbls <- matrix(runif(n * n, 1, 10), n, n)
dbls[sample(length(dbls), length(dbls) %/% 20)] <- NA
write_grid(dbls, "dbls")

for (type in c("integer", "double")) {
  name <- if (type == "integer") "ints" else "dbls"
  # The first read of a grid in a session also describes it (for its cell
  # type), which makes the service compute its statistics.
  f <- timed(function() { lorv:::forget_types(); read_grid(name) })
  row(sprintf("  first read_grid (%s), describes", type), f$time, NA, TRUE)
  p <- timed(function() read_grid(name))
  r <- timed(function() {
    w <- raw("R_getwindow", y = 0L, x = 0L, yll = 0, xll = 0, cs = 0, bo = 0L)
    if (type == "integer") raw("R_readgrid_int", name, NA_integer_, m = integer(w$y * w$x))$m
    else raw("R_readgrid_dbl", name, NaN, m = double(w$y * w$x))$m
  })
  same <- identical(as.vector(t(p$value)), if (type == "integer") r$value else ifelse(is.nan(r$value), NA, r$value))
  row(sprintf("read_grid (%s cells)", type), p$time, r$time, same)
}

cost <- dbls
for (budget in c(300, 3000)) {
  p <- timed(function() cost_spread(cost, c(1500, 1500), budget))
  r <- timed(function() {
    cells <- as.vector(t(cost))
    cells[is.na(cells)] <- -1
    raw("R_spread", budget, 1500L, 1500L, n, n, cost = cells, 1L)
  })
  known <- !is.na(as.vector(t(cost)))
  same <- identical(as.vector(t(p$value))[known], r$value$cost[known])
  cells <- as.vector(t(cost))
  cells[is.na(cells)] <- -1
  b <- timed(function() raw("R_spread", budget, 1500L, 1500L, n, n, cost = cells, 1L))
  row(sprintf("cost_spread (%d cells reached)", attr(p$value, "reached")), p$time, r$time, same, b$time)
}

classes <- ints
p <- timed(function() label_patches(classes))
r <- timed(function() raw("R_patch_scan", data = as.vector(t(classes)), n, n, 8L, NA_integer_, count = integer(1)))
lab <- r$value$data
lab[lab < 0L] <- NA
same <- identical(as.vector(t(p$value)), lab + 1L) && attr(p$value, "count") == r$value$count
cells <- as.vector(t(classes))
b <- timed(function() raw("R_patch_scan", data = cells, n, n, 8L, NA_integer_, count = integer(1)))
row(sprintf("label_patches (%d patches)", attr(p$value, "count")), p$time, r$time, same, b$time)
lorv_close()
unlink(dir, recursive = TRUE)
