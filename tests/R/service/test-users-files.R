# A user's file at a grid path is never deleted by a write, a create or a copy, in
# either io mode: a folder that holds more than a grid's files is left whole and
# the operation refused; a grid folder keeps the user's file across a rewrite.

for (io_mode in c(2L, 1L)) {
  test_that(sprintf("a folder holding notes.txt survives writegrid, gridcreate and gridcopy (io mode %d)", io_mode), {
    in_temp_wd({
      g <- host_grid_dir()
      stop_session <- open_session(io_mode, g)
      on.exit(stop_session(), add = TRUE)
      expect_equal(setwindow("ndvi")$result, 1L)
      n <- 37L * 38L
      v <- seq_len(n) / 4
      dir.create(file.path(g, "notes"))
      writeLines("field notes", file.path(g, "notes", "notes.txt"))
      expect_equal(lorv_call("R_writegrid_dbl", "notes", 37L, 38L, -9999, v)$result, -10010L)
      expect_equal(lorv_call("R_gridcreate", "notes", 2L)$result, -10010L)
      expect_equal(lorv_call("R_gridcopy", "ndvi", "notes")$result, -10018L)
      expect_equal(list.files(file.path(g, "notes")), "notes.txt")
      expect_equal(readLines(file.path(g, "notes", "notes.txt")), "field notes")

      # A folder of a grid's own files alone is still cleared for the new grid.
      dir.create(file.path(g, "left"))
      writeLines("x", file.path(g, "left", "hdr.adf"))
      expect_equal(lorv_call("R_writegrid_dbl", "left", 37L, 38L, -9999, v)$result, 1L)

      # A grid folder holding the user's file keeps it when the grid is rewritten.
      expect_equal(lorv_call("R_gridcopy", "ndvi", "kept")$result, 1L)
      writeLines("mine", file.path(g, "kept", "notes.txt"))
      expect_equal(lorv_call("R_writegrid_dbl", "kept", 37L, 38L, -9999, v)$result, 1L)
      expect_equal(readLines(file.path(g, "kept", "notes.txt")), "mine")
      back <- lorv_call("R_readgrid_dbl", "kept", -9999, m = double(n))
      expect_equal(back$result, 1L)
      expect_equal(back$m, v)
    })
  })
}
