library(testthat)
library(vorkel)

test_check("vorkel")
