# upscalec's block loops may be rearranged for speed, never its bits: the
# digests below were taken from the results of an earlier build on the fixed
# input of helper-upscale-fixture.R, and every vector path and thread count
# must still give them.
before <- c(
  "1/0" = "3d668555509dfdd8fbc36f4d021c2d7e",
  "2/0.5" = "f8fb72658f2e9d53e2f260da237bd1c1",
  "3/1" = "35f1b65a6744b68db8229e40d38190d9",
  "4/0.25" = "fd56386b6899309a8a5dce78ed55f206",
  "5/1" = "10b2c64a060642408b8bd7ec1d3eb6c2",
  "6/0.5" = "e7ead4516b4bf41c014de0f604efc674",
  "7/0.1" = "9aaa50cc3624d4e4342b9d5dd9eb7918",
  "8/1" = "aa9ec36ba13ef5bd85ab8e5926eeb0c1",
  "16/0.5" = "ed16544f97149179d2af809a719ccaa9",
  "33/1" = "d176c633465ff9824601b74bbcea3564"
)

test_that("upscalec gives the bits an earlier build gave, on every path and thread count", {
  x <- upscale_fixture_input()
  for (path in c("wide", "baseline")) {
    with_vector_path(path, {
      for (threads in c(1, 3, 16)) {
        with_threads(threads, {
          for (cs in upscale_fixture_cases) {
            key <- sprintf("%g/%g", cs[1], cs[2])
            expect_identical(bits_digest(upscalec(x, as.integer(cs[1]), cs[2])), before[[key]],
                             label = paste(path, "threads", threads, "case", key))
          }
        })
      }
    })
  }
})

test_that("the digest sees a change of one bit in one cell", {
  x <- upscale_fixture_input()
  u <- upscalec(x, 4L, 0.25)
  v <- u
  i <- which(is.finite(v))[17]
  v[i] <- v[i] * (1 + .Machine$double.eps)
  expect_false(identical(bits_digest(u), bits_digest(v)))
  expect_identical(bits_digest(u), before[["4/0.25"]])
})
