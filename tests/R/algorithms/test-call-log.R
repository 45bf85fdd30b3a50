# Entry and return lines of every family: the entry line comes first on every
# call, before any argument is looked at; which exits write a return line
# differs per family.
entering <- function(name) paste("Entering", name)
returned <- function(name, code) sprintf("%s returned with code: %d", name, code)

test_that("clip and mvrep log their family names and their return lines", {
  lines <- logged_lines({
    expect_equal(lorv_call("R_clip_int", 2L, 2L, c(0L, 1L, 0L, 0L), box = integer(4))$result, 1L)
    expect_equal(lorv_call("R_clip_dbl", 2L, 2L, double(4), box = integer(4))$result, -125L)
    expect_equal(lorv_call("R_clip_dbl", 2L, 0L, double(4), box = integer(4))$result, -122L)
    expect_equal(lorv_call("R_mvrep_int", 2L, 2L, 0L, 1L, data = integer(4), mask = as.raw(0xf0))$result, 1L)
    expect_equal(lorv_call("R_mvrep_dbl", 0L, 2L, 0, 1, data = double(4), mask = as.raw(0xf0))$result, -201L)
  })
  expect_equal(lines, c(entering("clip"), returned("clip", 1L),
                        entering("clip"),  # no non-zero cell: no return line
                        entering("clip"), returned("clip", -122L),
                        entering("mvrep"),  # success: no return line
                        entering("mvrep"), returned("mvrep", -201L)))
})

test_that("sparseget and sparseput write a return line on every exit", {
  lines <- logged_lines({
    expect_equal(lorv_call("R_sparseget_int", 2L, 2L, 1L, 1:4, c(2L, 2L), values = 0L)$result, 1L)
    expect_equal(lorv_call("R_sparseget_dbl", 2L, 2L, 0L, double(4), c(1L, 1L), values = 0)$result, -163L)
    expect_equal(lorv_call("R_sparseput_int", 2L, 2L, 2L, data = 1:4, c(1L, 1L, 3L, 1L), c(5L, 6L))$result, -147L)
    expect_equal(lorv_call("R_sparseput_dbl", 2L, 2L, 1L, data = double(4), c(1L, 2L), 1.5)$result, 1L)
  })
  expect_equal(lines, c(entering("sparseget"), returned("sparseget", 1L),
                        entering("sparseget"), returned("sparseget", -163L),
                        entering("sparseput"), returned("sparseput", -147L),
                        entering("sparseput"), returned("sparseput", 1L)))
})

test_that("patch_scan and spread return without a return line on success", {
  lines <- logged_lines({
    expect_equal(lorv_call("R_patch_scan", data = c(1L, 1L, 2L, 2L), 2L, 2L, 4L, -1L, patches = 0L)$result, 1L)
    expect_equal(lorv_call("R_patch_scan", data = c(1L, 1L, 2L, 2L), 2L, 2L, 6L, -1L, patches = 0L)$result, -224L)
    expect_equal(lorv_call("R_spread", 3, 1L, 1L, 2L, 2L, cost = rep(1, 4), 1L)$result, 4L)
    expect_equal(lorv_call("R_spread", 0, 1L, 1L, 2L, 2L, cost = rep(1, 4), 1L)$result, -501L)
    expect_equal(lorv_call("R_spread", 3, 1L, 3L, 2L, 2L, cost = rep(1, 4), 1L)$result, -503L)
  })
  expect_equal(lines, c(entering("patch_scan"),
                        entering("patch_scan"), returned("patch_scan", -224L),
                        entering("spread"),
                        entering("spread"), returned("spread", -501L),
                        entering("spread"), returned("spread", -503L)))
})

test_that("patch_scan on a grid too large to count refuses with its block base", {
  # 70000 x 70000 cells do not fit a 32-bit count: refused before any cell is
  # read, so a one-cell buffer is safe.
  lines <- logged_lines({
    r <- lorv_call("R_patch_scan", data = 5L, 70000L, 70000L, 4L, -1L, patches = 77L)
    expect_equal(r$result, -220L)
    expect_equal(r$data, 5L)
    expect_equal(r$patches, 77L)
  })
  expect_equal(lines, c(entering("patch_scan"), returned("patch_scan", -220L)))
})
