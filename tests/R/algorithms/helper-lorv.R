source(file.path(Sys.getenv("LORV_SOURCE_DIR"), "tests/R/lorv_helpers.R"))
lorv_load()

# Packs a logical vector (one value per cell, in buffer order) into the byte
# mask mvrep reads: bit k in byte k %/% 8, most significant bit first.
pack_mask <- function(bits) {
  n <- length(bits)
  bytes <- integer(n %/% 8 + 1)
  for (k in which(bits) - 1) {
    bytes[k %/% 8 + 1] <- bitwOr(bytes[k %/% 8 + 1], bitwShiftR(128L, k %% 8))
  }
  as.raw(bytes)
}
