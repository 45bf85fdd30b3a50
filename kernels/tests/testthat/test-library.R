test_that("the library exports the three entries by name and registers no routines", {
  for (name in c("vorkel_calckernelc", "vorkel_kernelsmoothc", "vorkel_upscalec")) {
    expect_true(is.loaded(name, PACKAGE = "vorkel"), label = name)
  }
  routines <- getDLLRegisteredRoutines("vorkel")
  expect_identical(length(routines$.Call), 0L)
  info <- getLoadedDLLs()[["vorkel"]]
  expect_true(unclass(info)[["dynamicLookup"]])
})
