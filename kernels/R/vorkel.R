# The R functions hand their arguments unchanged to the compiled entry points,
# which R finds by name in the package's library; the conversion there checks
# them (matrices, scalars of length one) and raises R errors.

calckernelc <- function(x, w, row, col) {
  .Call("vorkel_calckernelc", x, w, row, col, PACKAGE = "vorkel")
}

kernelsmoothc <- function(x, w) {
  .Call("vorkel_kernelsmoothc", x, w, PACKAGE = "vorkel")
}

upscalec <- function(x, factor, fraction) {
  .Call("vorkel_upscalec", x, factor, fraction, PACKAGE = "vorkel")
}

runningsmoothc <- function(x, w, nan_missing = FALSE, nan_as_na = FALSE) {
  .Call("vorkel_runningsmoothc", x, w, nan_missing, nan_as_na, PACKAGE = "vorkel")
}

upscalerowsc <- function(x, nrow, ncol, factor, fraction, nan_missing = FALSE) {
  .Call("vorkel_upscalerowsc", x, nrow, ncol, factor, fraction, nan_missing, PACKAGE = "vorkel")
}

runningsmoothrowsc <- function(x, nrow, ncol, w, nan_missing = FALSE, nan_as_na = FALSE) {
  .Call("vorkel_runningsmoothrowsc", x, nrow, ncol, w, nan_missing, nan_as_na, PACKAGE = "vorkel")
}
