# Tiles across machines, on this one: a grid server in one network namespace,
# R workers in two others, all made here (veth pairs on a bridge of ours,
# addresses of our own), the workers started by parallelly through an rshcmd
# that enters their namespace. The results equal those of plan(sequential).

netns_run <- function(...) {
  cmd <- paste(...)
  status <- suppressWarnings(system(paste(cmd, ">/dev/null 2>&1")))
  status == 0L
}

# Namespaces lvt<token>s (server), lvt<token>a and lvt<token>b (workers) on
# bridge lvb<token> (10.213.<k>.1, this process); NULL when they cannot be
# made. `$drop()` removes them all.
make_netns <- function() {
  if (Sys.info()[["sysname"]] != "Linux" || !nzchar(Sys.which("ip"))) return(NULL)
  # Names and subnet from this process and the clock, not from R's random
  # numbers (a test before may have fixed the seed): runs never collide with
  # what an earlier one leaves for a moment (a namespace lives on until its
  # last socket has closed).
  pid <- Sys.getpid()
  now <- as.integer(Sys.time())
  tok <- sprintf("%05x%03x", pid %% 1048576L, now %% 4096L)
  k <- 20L + (pid + now) %% 230L
  net <- sprintf("10.213.%d", k)
  ns <- c(s = paste0("lvt", tok, "s"), a = paste0("lvt", tok, "a"), b = paste0("lvt", tok, "b"))
  addr <- c(s = paste0(net, ".2"), a = paste0(net, ".3"), b = paste0(net, ".4"))
  br <- paste0("lvb", tok)
  made <- character(0)
  drop <- function() {
    for (n in made) netns_run("ip netns del", n)
    netns_run("ip link del", br)
  }
  ok <- netns_run("ip link add", br, "type bridge") &&
    netns_run("ip addr add", paste0(net, ".1/24"), "dev", br) && netns_run("ip link set", br, "up")
  if (!ok) { drop(); return(NULL) }
  for (i in names(ns)) {
    h <- paste0("lv", tok, i, "h")
    p <- paste0("lv", tok, i, "n")
    ok <- netns_run("ip netns add", ns[[i]])
    if (ok) made <- c(made, ns[[i]])
    ok <- ok && netns_run("ip link add", h, "type veth peer name", p) &&
      netns_run("ip link set", h, "master", br, "up") && netns_run("ip link set", p, "netns", ns[[i]]) &&
      netns_run("ip netns exec", ns[[i]], "ip addr add", paste0(addr[[i]], "/24"), "dev", p) &&
      netns_run("ip netns exec", ns[[i]], "ip link set", p, "up") &&
      netns_run("ip netns exec", ns[[i]], "ip link set lo up")
    if (!ok) { drop(); return(NULL) }
  }
  list(ns = ns, addr = addr, master = paste0(net, ".1"), drop = drop)
}

test_that("tiles on workers in two network namespaces against a grid server in a third equal the sequential plan", {
  skip_if_not_installed("parallelly")
  if (Sys.info()[["effective_user"]] != "root") skip("network namespaces need root")
  net <- make_netns()
  if (is.null(net)) skip("network namespaces could not be made here (ip netns add failed)")
  on.exit(net$drop(), add = TRUE)
  g <- grid_dir()
  wd <- tempfile("lorv_wd_")
  dir.create(wd)
  old_wd <- setwd(wd)
  on.exit({ setwd(old_wd); unlink(c(g, wd), recursive = TRUE) }, add = TRUE)
  # The grid server, listening on its namespace's address only.
  exe <- file.path(build_dir(), "grid_server")
  if (!file.exists(exe)) skip("grid_server not built")
  out <- file.path(wd, "server.out")
  pid_file <- file.path(wd, "server.pid")
  system(sprintf("ip netns exec %s timeout 600 %s --root %s --port 0 --listen %s > %s 2>&1 & echo $! > %s",
                 net$ns[["s"]], shQuote(exe), shQuote(g), net$addr[["s"]], shQuote(out), shQuote(pid_file)))
  pid <- as.integer(readLines(pid_file, warn = FALSE)[1])
  on.exit(if (alive(pid)) tools::pskill(pid), add = TRUE)
  port <- NA_integer_
  pattern <- sprintf("listening on %s:([0-9]+)", gsub(".", "\\.", net$addr[["s"]], fixed = TRUE))
  for (i in 1:200) {
    first <- if (file.exists(out)) readLines(out, n = 1, warn = FALSE) else character(0)
    if (length(first) && grepl(pattern, first)) {
      port <- as.integer(sub(paste0(".*", pattern, ".*"), "\\1", first))
      break
    }
    Sys.sleep(0.05)
  }
  if (is.na(port)) skip(paste("grid_server did not start in its namespace:", paste(readLines(out), collapse = " ")))
  # Workers: Rscript started in namespace a or b by an rsh stand-in.
  rsh <- file.path(wd, "nsrsh")
  writeLines(c("#!/bin/sh",
               "host=\"$1\"; shift",
               "case \"$host\" in",
               sprintf("  %s) ns=%s ;;", net$addr[["a"]], net$ns[["a"]]),
               sprintf("  %s) ns=%s ;;", net$addr[["b"]], net$ns[["b"]]),
               "  *) echo \"no namespace for $host\" >&2; exit 1 ;;",
               "esac",
               "exec ip netns exec \"$ns\" sh -c \"$*\""), rsh)
  Sys.chmod(rsh, "0755")
  cl <- parallelly::makeClusterPSOCK(unname(net$addr[c("a", "b")]), rshcmd = rsh, revtunnel = FALSE,
                                     master = net$master, rscript_libs = .libPaths(), connectTimeout = 60,
                                     timeout = 300, verbose = FALSE)
  on.exit(parallel::stopCluster(cl), add = TRUE, after = FALSE)
  where <- unlist(parallel::clusterEvalQ(cl, paste(system("ip -o -4 addr show", intern = TRUE), collapse = " ")))
  expect_true(grepl(net$addr[["a"]], where[1], fixed = TRUE) || grepl(net$addr[["a"]], where[2], fixed = TRUE))
  expect_true(grepl(net$addr[["b"]], where[1], fixed = TRUE) || grepl(net$addr[["b"]], where[2], fixed = TRUE))
  expect_false(any(grepl(net$master, where, fixed = TRUE)))

  lorv_open(g, server = net$addr[["s"]], port = port)
  on.exit(lorv_close(), add = TRUE, after = FALSE)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  grid_window("wind")
  kernel_smooth("wind", 5, out = "s_seq", tile = c(40, 100))
  l_seq <- label_patches("wind", out = "l_seq", tile = c(30, 1))
  grid_apply("wind", function(m) m %/% 7L, out = "a_seq", type = "integer", tile = c(50, 200))
  future::plan(future::cluster, workers = cl)
  kernel_smooth("wind", 5, out = "s_cl", tile = c(40, 100))
  l_cl <- label_patches("wind", out = "l_cl", tile = c(30, 1))
  grid_apply("wind", function(m) m %/% 7L, out = "a_cl", type = "integer", tile = c(50, 200))
  expect_identical(attr(l_cl, "count"), attr(l_seq, "count"))
  for (p in list(c("s_seq", "s_cl"), c("l_seq", "l_cl"), c("a_seq", "a_cl"))) {
    a <- read_grid(p[1])
    b <- read_grid(p[2])
    expect_identical(is.na(c(a)), is.na(c(b)), info = p[2])
    expect_identical(c(a)[!is.na(c(a))], c(b)[!is.na(c(b))], info = p[2])
  }
  w <- read_grid("wind")
  a <- read_grid("l_cl")
  expect_identical(c(a), c(label_patches(w)))
  # Each tile writes the last part of its worker's address: both namespaces
  # took part.
  where_fun <- function(m) {
    ip <- system("ip -o -4 addr show scope global", intern = TRUE)
    a <- regmatches(ip, regexpr("10\\.213\\.[0-9]+\\.[0-9]+", ip))
    matrix(as.integer(sub(".*\\.", "", a[1])), nrow(m), ncol(m))
  }
  grid_apply("wind", where_fun, out = "where", type = "integer", tile = c(20, 600))
  expect_setequal(unique(c(read_grid("where"))), c(3L, 4L))
  expect_false(any(grepl("lorvtmp", list.files(g))))

  # The same workers on the folder itself (io mode 2: the namespaces share
  # this machine's files), into GeoTIFF files.
  s_seq <- read_grid("s_seq")
  lorv_close()
  lorv_open(g)
  kernel_smooth("wind", 5, out = "s_cl.tif", tile = c(40, 100))
  l_tif <- label_patches("wind", out = "l_cl.tif", tile = c(30, 1))
  expect_identical(attr(l_tif, "count"), attr(l_seq, "count"))
  for (p in list(list(s_seq, "s_cl.tif"), list(label_patches(w), "l_cl.tif"))) {
    b <- read_grid(p[[2]])
    expect_identical(is.na(c(p[[1]])), is.na(c(b)), info = p[[2]])
    expect_identical(c(p[[1]])[!is.na(c(p[[1]]))], c(b)[!is.na(c(b))], info = p[[2]])
  }
  expect_false(any(grepl("lorvtmp", list.files(g))))
})
