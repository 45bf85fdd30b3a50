# floyd_warshall through .C (as R users call it) and igraph::distances on the same
# graph, in one R session; both checked against the closure the C++ run wrote.
#   Rscript fw_igraph.R <lorv_lib.so> <links.txt> <closure.bin> <n> [repeats]
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]; links_file <- args[2]; closure_file <- args[3]
n <- as.integer(args[4]); repeats <- if (length(args) > 4) as.integer(args[5]) else 3L
suppressPackageStartupMessages(library(igraph))
dyn.load(lib)

links <- read.table(links_file, col.names = c("from", "to", "weight"))
closure <- matrix(readBin(closure_file, "double", n * n), n, n, byrow = TRUE)

best <- function(f) {
  times <- numeric(repeats)
  for (r in seq_len(repeats)) times[r] <- system.time(value <- f())[["elapsed"]]
  list(time = min(times), value = value)
}

# The link matrix as lorv reads it: row-major, 0 meaning no link.
D <- matrix(0, n, n)
D[cbind(links$from + 1, links$to + 1)] <- links$weight
lorv <- best(function() {
  r <- .C("R_floyd_warshall", result = integer(1), n, as.double(t(D)), 1L, PACKAGE = "lorv_lib")
  stopifnot(r$result == 1L)
  matrix(r[[3]], n, n, byrow = TRUE)
})

g <- graph_from_data_frame(data.frame(from = links$from + 1, to = links$to + 1, weight = links$weight),
                           directed = TRUE, vertices = data.frame(name = seq_len(n)))
ig <- best(function() distances(g, mode = "out", weights = E(g)$weight))
ig_d <- unname(ig$value)
ig_d[is.infinite(ig_d)] <- 0

same_lorv <- identical(lorv$value, closure)
same_igraph <- identical(ig_d, closure)
cat(sprintf("lorv R_floyd_warshall via .C (matrix copied in and out): %.4f s (best of %d), same as the C++ run: %s\n",
            lorv$time, repeats, same_lorv))
cat(sprintf("igraph::distances (mode out, weighted): %.4f s (best of %d), same distances: %s\n",
            ig$time, repeats, same_igraph))
cat(sprintf("RESULT igraph %.6f %.6f %d\n", lorv$time, ig$time, as.integer(same_lorv && same_igraph)))
