# A grid named like one of the cache's fillers is a grid under the root like any
# other: written there, read back from there, never into the working folder.

for (io_mode in c(2L, 1L)) {
  test_that(sprintf("a filler's name writes and reads a grid under the root (io mode %d)", io_mode), {
    in_temp_wd({
      g <- host_grid_dir()
      stop_session <- open_session(io_mode, g)
      on.exit(stop_session(), add = TRUE)
      s <- setwindow("ndvi")
      expect_equal(s$result, 1L)
      n <- 37L * 38L
      v <- seq_len(n) / 8
      name <- "f_i_l_l_e_r__g_r_i_d_3"
      expect_equal(lorv_call("R_writegrid_dbl", name, 37L, 38L, -9999, v)$result, 1L)
      expect_true(dir.exists(file.path(g, name)))
      expect_false(file.exists(name))  # the working folder (the server's as well)
      back <- lorv_call("R_readgrid_dbl", name, -9999, m = double(n))
      expect_equal(back$result, 1L)
      expect_equal(back$m, v)
      expect_equal(describe(name)$y, 37L)
    })
  })
}
