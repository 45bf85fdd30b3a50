# GeoTIFF files as the outputs and inputs of tiled calls (src/tiff_out.c).
#
# An ESRI grid addresses its tiles with 32-bit offsets: a float grid of more
# than about a billion cells (32,000 x 32,000) cannot be written as one. A
# tiled call whose `out` ends in .tif or .tiff writes a tiled GeoTIFF
# (BigTIFF where it needs one) into the session's folder instead, as terra
# users write their results: under a temporary name beside it, each tile
# written in turn under the same lock the grids use, synced and renamed onto
# its name at the end. That needs the folder itself, so io mode 2.

is_tiff_name <- function(x) is.character(x) && length(x) == 1L && !is.na(x) && grepl("\\.tiff?$", x, ignore.case = TRUE)

# The output name of a tiled call: a grid, or a GeoTIFF where it says so.
tile_out_name <- function(out, s, call = NULL) {
  check_string(out, "out")
  if (!is_tiff_name(out)) return(check_new_grid_name(out, "out", call))
  check_grid_name(out, "out", call)
  if (s$io_mode != 2L)
    arg_error(sprintf(paste0("out (%s) names a GeoTIFF file, which lorv writes only into a folder this process ",
                             "opened with lorv_open(folder); with a grid server give a grid name"), out), call)
  invisible(out)
}

# The geometry of the output (a window's fields) as lorv_tiff_create takes it.
tiff_geometry <- function(win) {
  c(win$nrow, win$ncol, win$xmin, win$ymin + win$nrow * win$cellsize, win$cellsize)
}

tiff_fail <- function(what, msg) stop(lorv_condition(sprintf("%s: %s", what, msg), "lorv_error"))

# Creates the temporary GeoTIFF of a tiled call; its projection is that of
# `like` (the input), its geometry that of window `win`.
tiff_output <- function(job, s, type, win, like) {
  job$tiff <- TRUE
  path <- session_path(s, job$tmp)
  msg <- .Call(C_lorv_tiff_create, path, as.double(tiff_geometry(win)), session_path(s, like), type == "integer")
  if (nzchar(msg)) tiff_fail(sprintf("cannot create %s", job$out), msg)
  job
}

tiff_write <- function(job, m, row, col) {
  cells <- .Call(C_lorv_tiff_cells, m)
  if (is.character(cells)) tiff_fail(sprintf("cannot write into %s", job$out), cells)
  fd <- tile_lock(job$lock)
  on.exit(.Call(C_lorv_tile_unlock, fd), add = TRUE)
  if (tile_cancelled(job)) stop(lorv_condition("the output grid is gone: the call was cancelled", "lorv_cancelled"))
  msg <- .Call(C_lorv_tiff_write, session_path(job$session, job$tmp), cells, as.integer(row), as.integer(col))
  if (nzchar(msg)) tiff_fail(sprintf("cannot write into %s", job$out), msg)
  invisible()
}

tiff_commit <- function(job, s) {
  unlink(job$lock)
  from <- session_path(s, job$tmp)
  to <- session_path(s, job$out)
  if (dir.exists(to)) tiff_fail(sprintf("cannot write %s", job$out), "a folder has that name")
  rc <- .Call(C_lorv_tiff_commit, from, to)
  if (rc != 0L) tiff_fail(sprintf("cannot rename the finished file to %s", job$out), sprintf("error %d", rc))
  # GDAL's side file of the file replaced holds the old cells' statistics.
  unlink(c(paste0(to, ".aux.xml"), paste0(from, ".aux.xml")))
  lorv_c("R_clear_grid_cache")
  invisible(job$out)
}

# The header of a raster file that is no ESRI grid (a GeoTIFF, say), read by
# GDAL without a pass over its cells; NULL when GDAL does not read it.
raster_file_info <- function(name, s) {
  if (s$io_mode != 2L) return(NULL)
  path <- session_path(s, name)
  if (!file.exists(path) || dir.exists(path)) return(NULL)
  .Call(C_lorv_tiff_info, path)
}

# A tile of raster file `name` (see tile_read), read by GDAL here.
raster_file_read <- function(path, type, item, halo) {
  r <- .Call(C_lorv_tiff_read, path, type == "integer", as.integer(item$row), as.integer(item$col),
             as.integer(item$nrow), as.integer(item$ncol), as.integer(halo))
  if (nzchar(r[[1]])) tiff_fail(sprintf("cannot read %s", basename(path)), r[[1]])
  r[[2]]
}
