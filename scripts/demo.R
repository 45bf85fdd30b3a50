# Demo of the main job: raster analysis through lorv_lib on the bundled grids.
root <- normalizePath(".")
dyn.load(file.path(root, "build", "lorv_lib.so"))
m <- matrix(c(5L, 5L, 7L, 5L), 2, 2)
r <- .C("R_clip_int", result = integer(1), 2L, 2L, as.integer(c(0, 0, 0, 1)), box = integer(4), PACKAGE = "lorv_lib")
cat("clip of a 2 x 2 matrix with one non-zero cell: code", r$result, "box", r$box, "\n")
