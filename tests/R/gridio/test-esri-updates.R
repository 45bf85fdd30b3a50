# Blocks written into a grid the library wrote: the cells land, and sta.adf stays byte
# for byte what a fresh write of the same cells gives (updates of our own grids go in
# place, keeping per-tile statistics beside the tiles).

test_that("block writes into our own grid keep sta.adf that of a fresh write", {
  with_grids(function(root) {
    expect_equal(setwindow("wind")$result, 1L)
    n <- 366 * 556
    v <- ((seq_len(n) * 37) %% 1001) / 4
    v[seq(1, n, by = 13)] <- -9999
    expect_equal(lorv_call("R_writegrid_dbl", "out", 366L, 556L, -9999, v)$result, 1L)
    expect_true(file.exists(file.path(root, "out", "tilestat.adf")))
    m <- matrix(v, nrow = 366, byrow = TRUE)
    blocks <- list(list(y = 10L, x = 250L, ny = 20L, nx = 30L, value = 5000.5),  # across tile edges
                   list(y = 17L, x = 257L, ny = 16L, nx = 256L, value = -9999),  # a whole tile missing
                   list(y = 300L, x = 500L, ny = 67L, nx = 57L, value = -1.25))
    for (b in blocks) {
      cells <- rep(b$value, b$ny * b$nx)
      expect_equal(lorv_call("R_writeblock_dbl", "out", b$y, b$x, b$ny, b$nx, -9999, cells, 0L)$result, 1L)
      m[b$y:(b$y + b$ny - 1L), b$x:(b$x + b$nx - 1L)] <- b$value
    }
    want <- as.vector(t(m))
    got <- terra_cells(file.path(root, "out"))
    expect_equal(is.na(got), want == -9999)
    expect_equal(got[want != -9999], float_of(want[want != -9999]))
    expect_equal(lorv_call("R_writegrid_dbl", "fresh", 366L, 556L, -9999, want)$result, 1L)
    sta <- function(g) readBin(file.path(root, g, "sta.adf"), "raw", 64)
    expect_identical(sta("out"), sta("fresh"))
    d <- describe("out")
    expect_equal(d$sd, sd(got, na.rm = TRUE), tolerance = 1e-9)
  })
})
