# Grids larger than memory: the functions that work cell by cell or in a
# bounded neighbourhood also take a grid name and an output grid name, and
# then work tile by tile, never holding the grid whole.
#
# How a tiled call runs:
# - The main process splits the access window into tiles (full-width bands
#   where a band fits the tile budget, else squares), creates the output grid
#   under a temporary name of ours (the output name, ".lorvtmp-" and a random
#   token) and hands the tiles to future.apply, so that the user's
#   future::plan() decides where they run.
# - Each tile runs in a worker that opens its own session with the arguments
#   of the main session (io mode 2 on the shared folder, or io mode 1 against
#   the same grid server), reads its tile and halo as a block, computes, and
#   writes its block into the temporary grid. In io mode 2 the block writes of
#   all processes take turns under a file lock beside the grid; in io mode 1
#   the grid server does one request at a time.
# - Once every tile is done the temporary grid takes the output name (a
#   rename, or an exchange with the grid it replaces). On any failure or an
#   interrupt the temporary grid is removed; tiles not yet started find it
#   gone and stop at once.

is_grid_name <- function(x) is.character(x) && length(x) == 1L && !is.na(x) && is.null(dim(x))

is_grid_names <- function(x) {
  if (is.list(x) && !is.data.frame(x) && length(x) && all(vapply(x, is_grid_name, TRUE))) return(TRUE)
  is.character(x) && length(x) >= 1L && !anyNA(x) && is.null(dim(x))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The extra arguments of a tiled call: tile (megabytes a process may spend
# on a tile and its halo, or c(rows, cols) in cells) and overwrite.
tile_options <- function(dots, allowed = c("tile", "overwrite"), call = sys.call(-1)) {
  nm <- names(dots)
  if (length(dots) && (is.null(nm) || any(!nzchar(nm)) || any(!nm %in% allowed)))
    arg_error(sprintf("unknown argument%s %s; with a grid name the extra arguments are %s",
                      if (length(dots) > 1L) "s" else "",
                      paste(if (is.null(nm)) rep("(unnamed)", length(dots)) else ifelse(nzchar(nm), nm, "(unnamed)"),
                            collapse = ", "),
                      paste(allowed, collapse = ", ")), call)
  tile <- dots$tile %||% getOption("lorv.tile", 256)
  if (!is.numeric(tile) || !(length(tile) %in% 1:2) || anyNA(tile) || any(!is.finite(tile)) || any(tile <= 0))
    arg_error("tile must be one number of megabytes or two whole numbers c(rows, cols)", call)
  if (length(tile) == 2L && any(tile != round(tile)))
    arg_error("tile as c(rows, cols) must hold whole numbers of cells", call)
  overwrite <- dots$overwrite %||% FALSE
  if (!is.logical(overwrite) || length(overwrite) != 1L || is.na(overwrite))
    arg_error("overwrite must be TRUE or FALSE", call)
  list(tile = tile, overwrite = overwrite)
}

# What a process spends on one cell of a tile and its halo, in bytes: the
# cells read (a double), the result, its core, the row-major buffer of the
# write, the library's float block and the tiles it encodes, and R's
# temporaries. `tile =` megabytes thus bound the memory a tile takes.
tile_cell_bytes <- 48

# Tiles of an nrow x ncol window as a list of items (i, row, col, nrow,
# ncol; 1-based). `halo`: cells read around each tile; `align`: tile edges
# fall on multiples of it (upscaling); `bands`: tiles span the full width.
# `align` > 1: tiles start (but for the first) at rows and columns shifted by
# `shift` from a multiple of `align` (upscale's blocks; the running sums' blocks,
# which then start on the same cells in a tile's halo as in the whole grid).
tile_layout <- function(nrow, ncol, tile, halo = 0L, align = 1L, bands = FALSE, workers = tile_workers(),
                        shift = 0L) {
  if (length(tile) == 2L) {
    th <- as.integer(min(tile[1], nrow))
    tw <- if (bands) ncol else as.integer(min(tile[2], ncol))
  } else {
    budget <- max(1, floor(tile * 1048576 / tile_cell_bytes))
    rows <- floor(budget / (ncol + 2 * halo)) - 2 * halo
    # Four tiles a worker at least, so that the workers stay busy to the end.
    if (workers > 1) rows <- min(rows, max(8, ceiling(nrow / (4 * workers))))
    if (bands || rows >= max(8, 2 * halo)) {
      th <- as.integer(max(1, min(nrow, rows)))
      tw <- ncol
    } else {
      side <- max(1, floor(sqrt(budget)) - 2 * halo)
      th <- as.integer(min(nrow, side))
      tw <- as.integer(min(ncol, side))
    }
  }
  if (align > 1L) {
    th <- max(align, th %/% align * align)
    if (tw < ncol) tw <- max(align, tw %/% align * align)
  }
  starts <- function(n, t) {
    if (1L + shift + t > n) return(1L)
    s <- seq.int(1L + shift + t, n, by = t)
    c(1L, s[s <= n])
  }
  rs <- starts(nrow, th)
  cs <- starts(ncol, tw)
  rend <- c(rs[-1L] - 1L, nrow)
  cend <- c(cs[-1L] - 1L, ncol)
  items <- vector("list", length(rs) * length(cs))
  k <- 0L
  for (i in seq_along(rs)) for (j in seq_along(cs)) {
    k <- k + 1L
    items[[k]] <- list(i = k, row = rs[i], col = cs[j], nrow = rend[i] - rs[i] + 1L, ncol = cend[j] - cs[j] + 1L)
  }
  items
}

tile_label <- function(item, n) {
  sprintf("tile %d of %d (rows %d..%d, columns %d..%d)", item$i, n, item$row, item$row + item$nrow - 1L,
          item$col, item$col + item$ncol - 1L)
}

# What a worker needs to open a session like ours.
session_spec <- function(s) list(io_mode = s$io_mode, root = s$root, server = s$server, port = s$port)

tile_session <- function(spec) {
  s <- .lorv$session
  same <- !is.null(s) && identical(s$io_mode, spec$io_mode) && identical(s$root, spec$root) &&
    identical(s$server, spec$server) && identical(s$port, spec$port)
  if (same) return(invisible(s))
  if (!is.null(s)) lorv_close()
  if (spec$io_mode == 2L) lorv_open(spec$root) else lorv_open(spec$root, server = spec$server, port = spec$port)
}

tile_workers <- function() {
  n <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  if (!is.finite(n) || n < 1) 1 else n
}

# Threads of the kernels inside one worker: the option lorv.tile_threads, else
# the cores divided among the workers of the plan (all cores when tiles run
# in this process).
tile_threads <- function() {
  opt <- getOption("lorv.tile_threads")
  if (!is.null(opt)) return(check_count(opt, "option lorv.tile_threads", 1, 4096))
  max(1L, as.integer(available_cores() %/% tile_workers()))
}

# The cell type of grid `name` without describing it (a description reads
# every cell): from the header of an ESRI grid in io mode 2.
tile_grid_type <- function(name, s) {
  if (s$io_mode == 2L) {
    hdr <- file.path(s$root, name, "hdr.adf")
    if (file.exists(hdr)) {
      con <- file(hdr, "rb")
      on.exit(close(con))
      b <- readBin(con, "raw", 24L)
      if (length(b) == 24L && identical(rawToChar(b[1:6]), "GRID1.")) {
        ct <- readBin(b[17:20], "integer", size = 4L, endian = "big")
        if (ct %in% c(1L, 2L)) return(names(cell_types)[ct])
      }
    }
    if (!is.null(i <- raster_file_info(name, s))) return(if (i$integer) "integer" else "double")
  }
  grid_type(name)
}

tile_grid_exists <- function(name, s) {
  if (s$io_mode == 2L) return(file.exists(file.path(s$root, name)))
  dir <- dirname(name)
  name %in% file.path(if (dir == ".") "" else dir, grid_list(if (dir == ".") "" else dir)) ||
    basename(name) %in% grid_list(if (dir == ".") "" else dir)
}

# Reads rows row..row+nrow-1, columns col..col+ncol-1 of `name` with `halo`
# cells around (missing outside the grid), as a matrix in R's orientation.
tile_read <- function(name, type, item, halo = 0L) {
  # A raster file that is no grid (a GeoTIFF): GDAL reads it here in one go,
  # in the window of its own geometry that tiled calls set for it.
  s <- .lorv$session
  if (!is.null(s) && s$io_mode == 2L) {
    path <- session_path(s, name)
    if (file.exists(path) && !dir.exists(path)) return(raster_file_read(path, type, item, halo))
  }
  op <- typed_op("R_readblock", type)
  r <- .Call(C_lorv_tile_read, lorv_symbol(op)$address, name, type == "integer", item$row, item$col, item$nrow,
             item$ncol, as.integer(halo))
  if (r[[1]] != 1L) lorv_fail("readblock", r[[1]])
  r[[2]]
}

# In io mode 2 the worker's window must be that of the grid it reads or
# writes: `win` names a grid (its window is set from it) or gives a geometry.
tile_window <- function(job, win) {
  if (job$session$io_mode != 2L) return(invisible())
  w <- current_window()
  if (!is.null(w) && same_window(w, win)) return(invisible(w))
  if (!is.null(win$grid)) grid_window(win$grid) else make_window(win$xmin, win$ymin, win$cellsize, win$nrow, win$ncol)
}

tile_lock <- function(path) {
  timeout <- getOption("lorv.tile_lock_timeout", 600)
  deadline <- Sys.time() + timeout
  repeat {
    fd <- .Call(C_lorv_tile_trylock, path)
    if (fd >= 0L) return(fd)
    if (Sys.time() > deadline)
      stop(lorv_condition(sprintf("waited %g s for the write lock %s", timeout, path), "lorv_error"))
    Sys.sleep(0.005)
  }
}

# Writes matrix m (R's orientation) at (row, col) of the temporary output.
tile_write <- function(job, m, row, col) {
  # A grid the library holds whole is rewritten whole at every block write:
  # its tiles go back to the main process, which writes them at once.
  if (isTRUE(job$collect)) return(list(m = m, row = row, col = col))
  if (isTRUE(job$tiff)) return(tiff_write(job, m, row, col))
  fd <- -1L
  if (job$session$io_mode == 2L) {
    fd <- tile_lock(job$lock)
    on.exit(.Call(C_lorv_tile_unlock, fd), add = TRUE)
    # A grid cached whole in this process may be older than the file now
    # that other processes wrote into it.
    lorv_c("R_clear_grid_cache")
    tile_window(job, job$win_out)
    # One process writes at a time: its encoding may use every core.
    Sys.setenv(LORV_THREADS = available_cores())
    on.exit(Sys.setenv(LORV_THREADS = job$threads), add = TRUE)
  }
  if (tile_cancelled(job)) stop(lorv_condition("the output grid is gone: the call was cancelled", "lorv_cancelled"))
  type <- if (is.integer(m) || is.logical(m)) "integer" else "double"
  code <- .Call(C_lorv_tile_write, lorv_symbol(typed_op("R_writeblock", type))$address, job$tmp, m,
                as.integer(row), as.integer(col))
  if (code == -1L) stop(lorv_condition("the tile holds infinite values or values beyond single precision",
                                       "lorv_argument_error"))
  if (code != 1L) lorv_fail("writeblock", code)
  invisible()
}

# Whether the call this tile belongs to was given up (its temporary output
# removed).
tile_cancelled <- function(job) {
  if (is.null(job$tmp)) return(FALSE)
  if (job$session$io_mode == 2L) return(!file.exists(file.path(job$session$root, job$tmp)))
  !tile_grid_exists(job$tmp, .lorv$session)
}

# The tile a batch's marker names, if it lies in first..last.
tile_marker <- function(path, first, last) {
  i <- suppressWarnings(as.integer(tryCatch(readLines(path, n = 1L, warn = FALSE), error = function(e) NA)))
  if (length(i) == 1L && !is.na(i) && i >= first && i <= last) i
}

# Runs in the worker: one tile of a job. Errors name the tile.
tile_worker <- function(item, job, progress = NULL) {
  if (!is.null(job$marker)) writeLines(as.character(item$i), paste0(job$marker, "-", item$batch))
  old <- Sys.getenv("LORV_THREADS", NA)
  Sys.setenv(LORV_THREADS = job$threads)
  on.exit({
    if (is.na(old)) Sys.unsetenv("LORV_THREADS") else Sys.setenv(LORV_THREADS = old)
    if (is.function(progress)) progress()
  }, add = TRUE)
  tryCatch({
    tile_session(job$session)
    if (tile_cancelled(job)) return(NULL)
    tile_window(job, job$win_in)
    job$fun(item, job)
  }, error = function(e) {
    stop(lorv_condition(sprintf("%s: %s failed: %s", job$what, tile_label(item, job$ntiles), conditionMessage(e)),
                        "lorv_tile_error", tile = item$i, parent = e))
  })
}

# Hands the tiles to future.apply; answers the list of what they returned.
# Consecutive tiles travel together, one batch a worker (as future.apply
# chunks by default): a future costs tens of milliseconds, and once every
# worker is busy the next one waits for the backend's poll of the workers.
# A failure becomes an error naming the tile. A worker that died is found by
# its future's label, "lorv batch <b>"; in io mode 2 each batch notes in the
# session's folder the tile it starts (a file of ours, ".lorvrun-<token>-<b>",
# removed at the end), which names the very tile, else the batch's tiles.
run_tiles <- function(items, job, packages = character(0), seed = NULL) {
  job$ntiles <- length(items)
  n <- length(items)
  workers <- tile_workers()
  per <- ceiling(n / workers)
  of <- (seq_len(n) - 1L) %/% per + 1L
  for (k in seq_len(n)) items[[k]]$batch <- of[k]
  batches <- unname(split(items, of))
  s <- .lorv$session
  if (per > 1L && !is.null(s) && s$io_mode == 2L) {
    job$marker <- file.path(s$root, paste0(".lorvrun-", tile_token()))
    markers <- paste0(job$marker, "-", seq_along(batches))
    on.exit(unlink(markers[file.exists(markers)]), add = TRUE)
  }
  progress <- progressr::progressor(steps = n)
  # The worker function travels by name: future would otherwise look through
  # every function of the package for globals, at every tile.
  run <- function(batch, job, progress) {
    w <- asNamespace("lorv")$tile_worker
    lapply(batch, function(item) w(item, job, progress))
  }
  environment(run) <- globalenv()
  res <- tryCatch(
    future.apply::future_lapply(batches, run, job = job, progress = progress, future.chunk.size = 1,
                                future.label = "lorv batch %d", future.packages = unique(c("lorv", packages)),
                                future.seed = seed),
    error = function(e) {
      msg <- conditionMessage(e)
      # The worker's own error, relayed: it names the tile already.
      mine <- regmatches(msg, regexpr("tile [0-9]+ of [0-9]+ \\(rows [0-9]+\\.\\.[0-9]+, columns [0-9]+\\.\\.[0-9]+\\) failed: .*", msg))
      if (length(mine)) {
        i <- as.integer(sub("^tile ([0-9]+) of.*", "\\1", mine))
        stop(lorv_condition(sprintf("%s: %s", job$what, mine), "lorv_tile_error", tile = i))
      }
      hit <- regmatches(msg, regexpr("lorv batch [0-9]+", msg))
      if (length(hit)) {
        k <- as.integer(sub("lorv batch ", "", hit))
        b <- batches[[k]]
        first <- b[[1]]
        last <- b[[length(b)]]
        at <- if (!is.null(job$marker)) tile_marker(paste0(job$marker, "-", k), first$i, last$i)
        if (!is.null(at)) first <- items[[at]]
        where <- if (length(b) == 1L || !is.null(at)) tile_label(first, n) else
          sprintf("tiles %d..%d of %d (rows %d..%d)", first$i, last$i, n, first$row, last$row + last$nrow - 1L)
        stop(lorv_condition(sprintf("%s: %s failed: %s", job$what, where, msg), "lorv_tile_error", tile = first$i))
      }
      stop(lorv_condition(sprintf("%s: a tile failed: %s", job$what, msg), "lorv_tile_error", tile = NA_integer_))
    })
  unlist(res, recursive = FALSE, use.names = FALSE)
}

# A random token for the names of a call's own files.
tile_token <- function() paste0(sample(c(letters, 0:9), 10, TRUE), collapse = "")

# The output of a tiled call: a temporary grid of ours that takes the name
# `out` once every tile is written, removed when anything fails.
tile_output <- function(job, out, overwrite, type, win_out = NULL, prj_from = NULL) {
  s <- .lorv$session
  tile_out_name(out, s)
  if (!overwrite && tile_grid_exists(out, s))
    arg_error(sprintf("grid %s exists already; use overwrite = TRUE to replace it", out), NULL)
  job$tmp <- paste0(out, ".lorvtmp-", tile_token())
  job$out <- out
  job$type <- type
  if (s$io_mode == 2L) job$lock <- file.path(s$root, paste0(job$tmp, ".lock"))
  if (is_tiff_name(out)) return(tiff_output(job, s, type, win_out %||% job$win_out, prj_from %||% job$input[[1]]))
  job$out_block_only <- job$window$block_only
  if (s$io_mode == 2L) {
    if (!is.null(win_out))
      job$out_block_only <- make_window(win_out$xmin, win_out$ymin, win_out$cellsize, win_out$nrow,
                                        win_out$ncol)$block_only
  }
  lorv_c_ok("gridcreate", "R_gridcreate", job$tmp, cell_types[[type]])
  job$prj_from <- prj_from
  if (s$io_mode == 2L && !is.null(win_out)) tile_window(job, job$win_in)
  job
}

# Removes the temporary output (after the writers let go of it).
tile_discard <- function(job) {
  s <- .lorv$session
  if (is.null(s) || is.null(job$tmp)) return(invisible())
  if (s$io_mode == 2L) {
    fd <- tryCatch(tile_lock(job$lock), error = function(e) -1L)
    on.exit({
      if (fd >= 0L) .Call(C_lorv_tile_unlock, fd)
      unlink(job$lock)
    })
    path <- session_path(s, job$tmp)
    if (isTRUE(job$tiff)) {
      unlink(c(path, paste0(path, ".aux.xml")))
    } else {
      tryCatch(grid_delete(job$tmp), error = function(e) NULL)
      unlink(path, recursive = TRUE)
    }
  } else {
    tryCatch(grid_delete(job$tmp), error = function(e) NULL)
  }
  invisible()
}

# Gives the temporary output its final name.
tile_commit <- function(job, overwrite) {
  s <- .lorv$session
  remember_type(job$tmp, NULL)
  if (isTRUE(job$tiff)) {
    tiff_commit(job, s)
  } else if (s$io_mode == 2L) {
    unlink(job$lock)
    from <- file.path(s$root, job$tmp)
    # A grid whose window was made from numbers has no projection of its
    # own: it takes its input's.
    prj <- if (is.null(job$prj_from)) "" else file.path(s$root, job$prj_from, "prj.adf")
    if (nzchar(prj) && file.exists(prj) && !file.copy(prj, file.path(from, "prj.adf"), overwrite = TRUE))
      stop(lorv_condition(sprintf("cannot copy the projection of %s", job$prj_from), "lorv_error"))
    to <- file.path(s$root, job$out)
    if (file.exists(to)) {
      # Readers see the old grid or the new one, never neither.
      if (.Call(C_lorv_tile_exchange, from, to) == 0L) {
        unlink(from, recursive = TRUE)
      } else {
        aside <- paste0(to, ".lorvold-", basename(job$tmp))
        if (!file.rename(to, aside)) stop(lorv_condition(sprintf("cannot move grid %s aside", job$out), "lorv_error"))
        if (!file.rename(from, to)) {
          file.rename(aside, to)
          stop(lorv_condition(sprintf("cannot rename the finished grid to %s", job$out), "lorv_error"))
        }
        unlink(aside, recursive = TRUE)
      }
    } else if (!file.rename(from, to)) {
      stop(lorv_condition(sprintf("cannot rename the finished grid to %s", job$out), "lorv_error"))
    }
    lorv_c("R_clear_grid_cache")
  } else {
    if (overwrite && tile_grid_exists(job$out, s)) grid_delete(job$out)
    grid_copy(job$tmp, job$out)
    grid_delete(job$tmp)
  }
  remember_type(job$out, job$type)
  invisible(job$out)
}

# The common frame of a tiled call that writes a grid: creates the output,
# runs the tiles, commits; removes the output on failure or interrupt.
tiled_to_grid <- function(job, items, out, overwrite, type, win_out = NULL, prj_from = NULL, packages = character(0),
                          seed = NULL) {
  job <- tile_output(job, out, overwrite, type, win_out, prj_from)
  done <- FALSE
  on.exit(if (!done) tile_discard(job), add = TRUE)
  job$collect <- !isTRUE(job$tiff) && !isTRUE(job$out_block_only)
  res <- run_tiles(items, job, packages, seed)
  if (job$collect) {
    # The grid is small enough for the library to hold it whole.
    m <- matrix(if (type == "integer") NA_integer_ else NA_real_, job$win_out$nrow, job$win_out$ncol)
    for (k in seq_along(res)) {
      r <- res[[k]]
      if (is.null(r)) next
      m[r$row - 1L + seq_len(nrow(r$m)), r$col - 1L + seq_len(ncol(r$m))] <- r$m
      res[k] <- list(NULL)
    }
    job$collect <- FALSE
    tile_write(job, m, 1L, 1L)
    rm(m)
    tile_window(job, job$win_in)
  }
  tile_commit(job, overwrite)
  done <- TRUE
  invisible(structure(out, results = res))
}

# The job every tiled call starts from: the session, the input's window (set
# in io mode 2 from the first input grid) and the threads per worker.
tile_job <- function(what, input, fun) {
  s <- need_session()
  check_string(input[[1]], "the grid name")
  # A grid server keeps its window for all its clients: tiles cover the
  # window in force there, as read_grid() does.
  w <- if (s$io_mode == 1L) current_window() else NULL
  # The window of a raster file comes from its header: the library would
  # describe it first, a pass over every cell, in every worker.
  f <- if (is.null(w)) raster_file_info(input[[1]], s)
  if (!is.null(f)) w <- make_window(f$xmin, f$ymin, f$cellsize, f$nrow, f$ncol)
  if (is.null(w)) w <- grid_window(input[[1]])
  win_in <- list(grid = if (is.null(f)) input[[1]], nrow = w$nrow, ncol = w$ncol, xmin = w$xmin, ymin = w$ymin,
                 cellsize = w$cellsize)
  list(what = what, session = session_spec(s), input = input, window = w, win_in = win_in, win_out = win_in,
       threads = tile_threads(), fun = fun)
}
