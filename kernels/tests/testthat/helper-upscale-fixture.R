# A fixed input for upscalec, and the MD5 digests of the bits of its results
# as an earlier build of the package computed them: any later change to the
# block loops must give the same bits. Sizes that no factor divides, NA runs,
# NaN and infinities, values of every magnitude.
upscale_fixture_input <- function() {
  set.seed(4321)
  nr <- 2003
  nc <- 1511
  x <- matrix(rnorm(nr * nc) * 10^sample(-30:30, nr * nc, replace = TRUE), nr, nc)
  x[sample(length(x), 200000)] <- NA
  x[100:180, 40:47] <- NA
  x[sample(length(x), 7)] <- NaN
  x[sample(length(x), 5)] <- Inf
  x[sample(length(x), 5)] <- -Inf
  x
}

# The MD5 digest of a matrix's dimensions and cell bits.
bits_digest <- function(m) {
  f <- tempfile()
  on.exit(unlink(f))
  con <- file(f, "wb")
  writeBin(as.integer(dim(m)), con, endian = "little")
  writeBin(as.vector(m), con, endian = "little")
  close(con)
  unname(tools::md5sum(f))
}

# factor, fraction
upscale_fixture_cases <- list(c(1, 0), c(2, 0.5), c(3, 1), c(4, 0.25), c(5, 1), c(6, 0.5), c(7, 0.1), c(8, 1),
                              c(16, 0.5), c(33, 1))
