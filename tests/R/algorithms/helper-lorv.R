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

# Runs `code` in a fresh temporary folder with a logging session open, so that
# the call log "lorv_lib_log.txt" collects the lines; hands back the lines that
# `code` wrote, without their time stamps (each checked on the way). Skips when
# no logging session can be opened on this build (io mode 2 needs the grid IO
# library).
logged_lines <- function(code) {
  wd <- tempfile("lorv_alg_")
  dir.create(wd)
  old <- setwd(wd)
  on.exit({
    .C("clean_up", PACKAGE = "lorv_lib")
    setwd(old)
  }, add = TRUE)
  rc <- lorv_call("R_gridinit", 2L, normalizePath(wd), 0L, 1L)$result
  if (rc != 1L || !file.exists("lorv_lib_log.txt")) skip(paste("no logging session on this build:", rc))
  before <- length(readLines("lorv_lib_log.txt", warn = FALSE))
  force(code)
  lines <- readLines("lorv_lib_log.txt", warn = FALSE)
  stamp <- "^[0-9]{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\| "
  new <- lines[seq_len(length(lines) - before) + before]
  expect_true(all(grepl(stamp, new)))
  sub(stamp, "", new)
}
