# An R session killed while it writes a block into a grid (io mode 2, both loading
# strategies' paths: our grid updated in place, the vendor's written whole): terra, and
# a new session through lorv_lib, read the old cells or the new ones, never a mix, and
# the grid takes the next write. The kills are real: a child Rscript killed with
# SIGKILL at a step of the grid IO library (LORV_CRASH_AT) or at a random moment.

child_script <- function(root, grid, base, ok_file) {
  sprintf('
    source(file.path(Sys.getenv("LORV_SOURCE_DIR"), "tests/R/lorv_helpers.R"))
    lorv_load()
    stopifnot(lorv_call("R_gridinit", 2L, "%s", 0L, 0L)$result == 1L)
    stopifnot(lorv_call("R_setwindow", "%s", y = 0L, x = 0L, yll = 0, xll = 0, cs = 0, bo = 0L)$result == 1L)
    cells <- as.double(%d + seq_len(300 * 400))
    rc <- lorv_call("R_writeblock_dbl", "%s", 5L, 100L, 300L, 400L, -9999, cells, 1L)$result
    if (rc == 1L) writeLines("done", "%s")
  ', root, grid, base, grid, ok_file)
}

# Runs the block write in a child Rscript; `crash` is LORV_CRASH_AT's value ("" for
# none), `kill_after` seconds before a SIGKILL (NA for none). TRUE when it finished.
write_in_child <- function(root, grid, base, crash = "", kill_after = NA) {
  ok <- tempfile("lorv_ok_")
  script <- tempfile("lorv_child_", fileext = ".R")
  writeLines(child_script(root, grid, base, ok), script)
  env <- c("current", LORV_CRASH_AT = crash)
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), env = env,
                             stdout = "|", stderr = "|")
  if (!is.na(kill_after)) {
    Sys.sleep(kill_after)
    p$kill()
  }
  p$wait(60000)
  if (p$is_alive()) p$kill()
  file.exists(ok)
}

fresh_root <- function() {
  root <- tempfile("lorv_killed_")
  dir.create(root)
  for (g in c("wind", "ndvi")) {
    dir.create(file.path(root, g))
    file.copy(list.files(file.path(lorv_source_dir(), "tests", "data", g), full.names = TRUE),
              file.path(root, g), copy.mode = FALSE)
  }
  normalizePath(root)
}

test_that("a session killed while writing a block leaves the old cells or the new", {
  skip_if_not_installed("processx")
  # The vendor's cells, after a first write (values a byte cannot hold: the band's type
  # changes), and after a second one below both ends of the first's range.
  ref <- fresh_root()
  old <- terra_cells(file.path(ref, "wind"))
  expect_true(write_in_child(ref, "wind", 70000L))
  first <- terra_cells(file.path(ref, "wind"))
  expect_true(write_in_child(ref, "wind", -200000L))
  second <- terra_cells(file.path(ref, "wind"))
  expect_false(identical(old, first))
  expect_false(identical(first, second))
  # The vendor's grid, written whole, and then our grid, updated in place: killed at a
  # step of the library or at a random moment.
  runs <- list(list(ours = FALSE, crash = "commit:1"), list(ours = FALSE, crash = "rename:3"),
               list(ours = FALSE, kill = 1.1), list(ours = TRUE, crash = "commit:1"),
               list(ours = TRUE, crash = "sync:2"), list(ours = TRUE, crash = "rename:2"),
               list(ours = TRUE, kill = 0.9))
  for (r in runs) {
    root <- fresh_root()
    if (r$ours) expect_true(write_in_child(root, "wind", 70000L))
    start <- if (r$ours) first else old
    end <- if (r$ours) second else first
    base <- if (r$ours) -200000L else 70000L
    finished <- write_in_child(root, "wind", base, crash = if (is.null(r$crash)) "" else r$crash,
                               kill_after = if (is.null(r$kill)) NA else r$kill)
    info <- paste(names(r), r, collapse = " ")
    got <- terra_cells(file.path(root, "wind"))
    expect_true(identical(got, start) || identical(got, end), info = info)
    if (!is.null(r$crash)) expect_false(finished, info = info)
    # A new session reads what terra reads, and the grid takes the next write.
    expect_equal(lorv_call("R_gridinit", 2L, root, 0L, 0L)$result, 1L)
    expect_equal(setwindow("wind")$result, 1L)
    b <- lorv_call("R_readblock_dbl", "wind", 1L, 1L, 366L, 556L, 0L, -9999, m = double(366 * 556))
    expect_equal(b$result, 1L)
    expect_equal(b$m, ifelse(is.na(got), -9999, got), info = info)
    .C("clean_up", PACKAGE = "lorv_lib")
    expect_true(write_in_child(root, "wind", base))
    expect_identical(terra_cells(file.path(root, "wind")), end, info = info)
    left <- list.files(root, recursive = TRUE, all.files = TRUE, include.dirs = TRUE)
    expect_false(any(grepl("\\.lvtmp$|^lv[a-z][0-9a-z]{5}_[0-9a-z]{4}$", basename(left))), info = paste(left, collapse = " "))
    unlink(root, recursive = TRUE)
  }
  unlink(ref, recursive = TRUE)
})
