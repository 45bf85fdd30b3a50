fileinfo <- function(spec, room = 25L) {
  lorv_call("R_fileinfo", spec, time = strrep(" ", room), size = -1, free = -1L)
}
free_mb_of <- function(path) {
  out <- system2("df", c("-B1", "--output=avail", shQuote(path)), stdout = TRUE)
  as.numeric(trimws(out[2])) / 1e6
}
# The free space `r` reports for `path` lies within 50 MB of what df says just
# before and just after the call (other tests may fill or free the disk
# meanwhile).
expect_free_space <- function(call, path) {
  before <- free_mb_of(path)
  r <- call()
  after <- free_mb_of(path)
  expect_gt(r$free, min(before, after) - 50)
  expect_lt(r$free, max(before, after) + 50)
  r
}
stamp <- as.POSIXct("2011-03-07 14:02:33", tz = "")

# A folder with two files of known size and time, a hidden file and a subfolder.
make_folder <- function() {
  d <- tempfile("lorv_fi_")
  dir.create(file.path(d, "sub"), recursive = TRUE)
  writeBin(raw(1500000), file.path(d, "a1.txt"))
  writeBin(raw(250000), file.path(d, "b.dat"))
  writeBin(raw(1000), file.path(d, ".hidden"))
  writeBin(raw(9999999), file.path(d, "sub", "inner.bin"))  # not directly in the folder
  Sys.setFileTime(file.path(d, "a1.txt"), stamp)
  Sys.setFileTime(file.path(d, "b.dat"), stamp + 3600)      # the newest
  Sys.setFileTime(file.path(d, ".hidden"), stamp - 3600)
  normalizePath(d)
}

test_that("fileinfo of a file gives its size, local last-write time and free space", {
  d <- make_folder()
  f <- file.path(d, "a1.txt")
  r <- expect_free_space(function() fileinfo(f), d)
  expect_equal(r$result, 1L)
  expect_equal(r$size, 1.5)
  expect_equal(r$time, "07 Mar 2011, 14:02:33:000")
  # Milliseconds of the file system time are kept.
  Sys.setFileTime(f, stamp + 0.25)
  expect_equal(fileinfo(f)$time, "07 Mar 2011, 14:02:33:250")
})

test_that("fileinfo of a folder sums the files directly in it, with or without the trailing slash", {
  d <- make_folder()
  with_slash <- fileinfo(paste0(d, "/"))
  without <- fileinfo(d)
  for (r in list(with_slash, without)) {
    expect_equal(r$result, 1L)
    expect_equal(r$size, 1.751)  # a1.txt + b.dat + .hidden; the subfolder is skipped
    expect_equal(r$time, "07 Mar 2011, 15:02:33:000")
  }
})

test_that("fileinfo patterns take '*' and '?'", {
  d <- make_folder()
  r <- fileinfo(file.path(d, "*.txt"))
  expect_equal(c(r$result, r$size), c(1, 1.5))
  expect_equal(r$time, "07 Mar 2011, 14:02:33:000")
  r <- fileinfo(file.path(d, "?.dat"))
  expect_equal(c(r$result, r$size), c(1, 0.25))
  r <- fileinfo(file.path(d, "*.none"))
  expect_equal(r$result, -865L)
  expect_equal(r$size, 0)
  expect_true(r$free >= 0)
  expect_equal(r$time, strrep(" ", 25))
})

test_that("fileinfo of a folder holding only folders, or nothing, gives an empty time", {
  d <- tempfile("lorv_fi_")
  dir.create(file.path(d, "x", "y"), recursive = TRUE)
  for (spec in c(d, paste0(d, "/"), file.path(d, "x", "y"))) {
    r <- fileinfo(spec)
    expect_equal(r$result, 1L)
    expect_equal(r$time, "")
    expect_equal(r$size, 0)
  }
})

test_that("fileinfo of a missing path is -865 with the size zeroed and the free space set", {
  d <- make_folder()
  r <- expect_free_space(function() fileinfo(file.path(d, "missing.txt")), d)
  expect_equal(r$result, -865L)
  expect_equal(r$size, 0)
  expect_equal(r$time, strrep(" ", 25))
})

test_that("fileinfo of a relative path is found from the working folder", {
  d <- make_folder()
  old <- setwd(d)
  on.exit(setwd(old))
  r <- fileinfo("b.dat")
  expect_equal(c(r$result, r$size), c(1, 0.25))
})

test_that("fileinfo refuses specs over 257 characters and output strings too short", {
  d <- make_folder()
  base <- paste0(d, "/")
  name_len <- function(n) paste0(base, strrep("q", n - nchar(base)))
  expect_equal(fileinfo(name_len(258))$result, -866L)
  expect_equal(fileinfo(name_len(257))$result, -865L)  # goes on to look, finds nothing
  in_temp_wd({
    expect_equal(gridinit(3L, "x", 0L, 1L), -621L)  # opens the call log, no session
    r <- fileinfo(file.path(d, "a1.txt"), room = 24L)
    expect_equal(r$result, -862L)
    expect_equal(r$time, strrep(" ", 24))
    expect_equal(r$size, -1)
    expect_equal(r$free, -1L)
    # An empty time fits any room.
    empty <- tempfile("lorv_fi_")
    dir.create(empty)
    expect_equal(fileinfo(empty, room = 0L)$result, 1L)
    # Only the argument tests write a return line.
    fileinfo(file.path(d, "missing"))
    log <- unstamped(call_log_lines())
    expect_equal(tail(log, 4), c("Entering fileinfo", "fileinfo returned with code: -862",
                                 "Entering fileinfo", "Entering fileinfo"))
  })
})

test_that("computername gives the host name, and the empty string with -542 where it does not fit", {
  host <- Sys.info()[["nodename"]]
  r <- lorv_call("R_computername", out = strrep(" ", 64))
  expect_equal(r$result, 1L)
  expect_equal(r$out, host)
  exact <- lorv_call("R_computername", out = strrep(" ", nchar(host)))
  expect_equal(c(exact$result, exact$out), c("1", host))
  short <- lorv_call("R_computername", out = strrep(" ", nchar(host) - 1))
  expect_equal(short$result, -542L)
  expect_equal(short$out, "")
})

# R in a UTS namespace of its own, whose host name is `name` (the machine's own
# name is left alone); gives the lines R printed, or NULL when no namespace can
# be made here.
computername_under <- function(name, room) {
  expr <- sprintf('dyn.load("%s"); r <- .C("R_computername", result = integer(1), strrep(" ", %d),
                   PACKAGE = "lorv_lib"); cat(r$result, r[[2]], sep = "\\n")',
                  file.path(lorv_build_dir(), "lorv_lib.so"), room)
  script <- sprintf("hostname %s && %s --vanilla -e %s", shQuote(name),
                    shQuote(file.path(R.home("bin"), "Rscript")), shQuote(expr))
  out <- suppressWarnings(system2("unshare", c("-u", "sh", "-c", shQuote(script)), stdout = TRUE, stderr = FALSE))
  if (!is.null(attr(out, "status")) || length(out) == 0) return(NULL)
  out
}

test_that("computername gives a Linux host name longer than 15 characters", {
  cloud <- "ip-172-31-22-123"
  long <- "ip-172-31-22-123.eu-west-1.compute.internal.example"  # 51 characters
  got <- computername_under(cloud, 16)
  skip_if(is.null(got), "no UTS namespace for a host name of our own here")
  expect_equal(got, c("1", cloud))
  expect_equal(computername_under(long, 64), c("1", long))
  expect_equal(computername_under(long, 50), c("-542", ""))
})

test_that("getpid gives R's process id and logs its entry line only", {
  in_temp_wd({
    expect_equal(gridinit(0L, "x", 0L, 1L), -621L)
    r <- lorv_call("R_getpid")
    expect_equal(r$result, Sys.getpid())
    expect_equal(.C("getpid", PACKAGE = "lorv_lib"), list())  # the plain export is there too
    expect_equal(tail(unstamped(call_log_lines()), 2), c("Entering getpid", "Entering getpid"))
  })
})

test_that("shortpath gives the path itself and refuses missing paths and short strings", {
  d <- make_folder()
  f <- file.path(d, "a1.txt")
  r <- lorv_call("R_shortpath", f, out = strrep(" ", 258))
  expect_equal(r$result, 1L)
  expect_equal(r$out, f)
  exact <- lorv_call("R_shortpath", f, out = strrep(" ", nchar(f)))
  expect_equal(exact$out, f)
  short <- lorv_call("R_shortpath", f, out = strrep(" ", nchar(f) - 1))
  expect_equal(short$result, -885L)
  expect_equal(short$out, strrep(" ", nchar(f) - 1))
  expect_equal(lorv_call("R_shortpath", file.path(d, "nope"), out = strrep(" ", 258))$result, -883L)
  # A path that needs more than 259 characters with its NUL.
  long <- d
  while (nchar(long) < 270) long <- file.path(long, strrep("n", 40))
  dir.create(long, recursive = TRUE)
  expect_equal(lorv_call("R_shortpath", long, out = strrep(" ", 400))$result, -884L)
})

test_that("fileinfo times and call-log stamps follow a TZ set inside the session", {
  old <- Sys.getenv("TZ", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("TZ") else Sys.setenv(TZ = old), add = TRUE)
  f <- tempfile("lorv_tz_")
  writeBin(raw(10), f)
  Sys.setFileTime(f, as.POSIXct("2011-03-07 14:02:33", tz = "UTC"))
  # POSIX zone texts: no zone files needed.
  zones <- c("UTC0" = "07 Mar 2011, 14:02:33:000", "JST-9" = "07 Mar 2011, 23:02:33:000",
             "EST5" = "07 Mar 2011, 09:02:33:000")
  for (tz in names(zones)) {
    Sys.setenv(TZ = tz)
    expect_equal(fileinfo(f)$time, zones[[tz]], info = tz)
  }
  # The stamp of a call-log line written nine hours ahead of UTC.
  in_temp_wd({
    Sys.setenv(TZ = "UTC0")
    expect_equal(gridinit(3L, "x", 0L, 1L), -621L)  # opens the call log
    Sys.setenv(TZ = "JST-9")
    t0 <- as.numeric(Sys.time())
    expect_equal(gridinit(3L, "x", 0L, 1L), -621L)
    t1 <- as.numeric(Sys.time())
    stamp <- substr(tail(call_log_lines(), 1), 1, 20)
    tokyo <- function(t) {
      lt <- as.POSIXlt(floor(t) + 9 * 3600, origin = "1970-01-01", tz = "UTC")
      sprintf("%04d-%s-%02d %02d:%02d:%02d", lt$year + 1900, month.abb[lt$mon + 1], lt$mday, lt$hour, lt$min,
              as.integer(lt$sec))
    }
    expect_true(stamp %in% vapply(seq(floor(t0), floor(t1) + 1), tokyo, ""), info = stamp)
  })
})
