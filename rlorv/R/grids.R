# Grid description, the access window, listing, copying, deleting, creating.

cell_types <- c(integer = 1L, double = 2L)

window_from <- function(r) {
  structure(list(nrow = r$y, ncol = r$x, xmin = r$xll, ymin = r$yll, xmax = r$xll + r$x * r$cs,
                 ymax = r$yll + r$y * r$cs, cellsize = r$cs, block_only = r$bo != 0L),
            class = "lorv_window")
}

format.lorv_window <- function(x, ...) {
  sprintf("%d x %d cells of %s from (%s, %s)", x$nrow, x$ncol, format(x$cellsize, digits = 10),
          format(x$xmin, digits = 12), format(x$ymin, digits = 12))
}

print.lorv_window <- function(x, ...) {
  cat("<lorv window> ", format(x), if (x$block_only) " (block by block)" else "", "\n", sep = "")
  invisible(x)
}

window_args <- function(nrow = 0L, ncol = 0L, ymin = 0, xmin = 0, cellsize = 0) {
  list(y = as.integer(nrow), x = as.integer(ncol), yll = as.double(ymin), xll = as.double(xmin),
       cs = as.double(cellsize), bo = 0L)
}

# The window in force, or NULL when there is none.
current_window <- function() {
  s <- need_session()
  if (!s$window_set) return(NULL)
  r <- do.call(lorv_c, c(list("R_getwindow"), window_args()))
  if (r$result == -10013L) return(NULL)
  if (r$result != 1L) lorv_fail("getwindow", r$result)
  window_from(r)
}

same_window <- function(a, b) {
  tol <- 1e-9 * max(1, abs(c(a$xmin, a$ymin, b$xmin, b$ymin)))
  a$nrow == b$nrow && a$ncol == b$ncol && abs(a$xmin - b$xmin) <= tol && abs(a$ymin - b$ymin) <= tol &&
    abs(a$cellsize - b$cellsize) <= 1e-9 * max(1, a$cellsize)
}

window_kept_warning <- function(kept, wanted, what) {
  warning(sprintf(paste0("the grid server kept its earlier window (%s) instead of the window of %s (%s); ",
                         "reads and writes use the earlier window"), format(kept), what, format(wanted)),
          call. = FALSE)
}

# A grid server keeps the window it has (unless it runs with
# --replace-window): what needs another window cannot go on.
window_conflict <- function(kept, wanted, what, call = sys.call(-1)) {
  msg <- sprintf(paste0("the grid server keeps its window (%s), which differs from the window of %s (%s); ",
                        "pass window = grid_window() to go through the server's window, or start the server with ",
                        "grid_server --replace-window so that each request may set the window it needs"),
                 format(kept), what, format(wanted))
  stop(lorv_condition(msg, c("lorv_window_error", "lorv_error"), call = call, kept = kept, wanted = wanted))
}

# Remembers which grid the window in force was taken from (io mode 2, where
# only this process changes it), so reading a grid again keeps its cache.
note_window_grid <- function(name = NULL) {
  if (!is.null(.lorv$session)) .lorv$session$window_grid <- name
}

# The window of grid `name` itself, set for reading it.
grid_own_window <- function(name, info = NULL, call = sys.call(-1)) {
  s <- need_session()
  if (s$io_mode == 2L && identical(s$window_grid, name) && !is.null(w <- current_window())) return(w)
  r <- do.call(lorv_c, c(list("R_setwindow", name), window_args()))
  if (!(r$result %in% c(1L, -10014L))) lorv_fail("setwindow", r$result, call = call)
  .lorv$session$window_set <- TRUE
  w <- window_from(r)
  if (r$result == 1L) {
    note_window_grid(if (s$io_mode == 2L) name)
    return(w)
  }
  own <- info_window(if (is.null(info)) grid_info(name) else info)
  if (!same_window(w, own)) window_conflict(w, own, sprintf("grid %s", name), call)
  w
}

# The window `wanted` (a lorv_window) in force: set when it is not; a grid
# server that keeps another is an error naming both.
window_in_force <- function(wanted, what, call = sys.call(-1)) {
  w <- current_window()
  if (!is.null(w) && same_window(w, wanted)) return(w)
  w <- set_window(wanted$xmin, wanted$ymin, wanted$cellsize, wanted$nrow, wanted$ncol)
  if (!same_window(w, wanted)) window_conflict(w, wanted, what, call)
  w
}

# A window argument: a window from grid_window(), a SpatRaster, or a matrix
# that carries its geometry (as read_grid() returns).
window_arg <- function(window, what = "window", call = sys.call(-1)) {
  if (inherits(window, "lorv_window")) return(window)
  g <- if (is_raster(window) || is.matrix(window)) grid_geometry(window) else NULL
  if (is.null(g))
    arg_error(sprintf(paste0("%s must be a window from grid_window(), a SpatRaster or a matrix from read_grid(), ",
                             "not %s"), what, describe_value(window)), call)
  info_window(g)
}

grid_window <- function(name, xmin, ymin, cellsize, nrow, ncol) {
  need_session()
  if (missing(name) && missing(xmin)) return(current_window())
  if (!missing(name) && is.character(name)) {
    check_grid_name(name, "name")
    if (!missing(xmin) || !missing(ymin) || !missing(cellsize) || !missing(nrow) || !missing(ncol))
      arg_error("give either a grid name or xmin, ymin, cellsize, nrow and ncol, not both")
    r <- do.call(lorv_c, c(list("R_setwindow", name), window_args()))
    if (!(r$result %in% c(1L, -10014L))) lorv_fail("setwindow", r$result)
    .lorv$session$window_set <- TRUE
    w <- window_from(r)
    note_window_grid(if (r$result == 1L && .lorv$session$io_mode == 2L) name)
    if (r$result == -10014L) {
      own <- info_window(grid_info(name))
      if (!same_window(w, own)) window_kept_warning(w, own, sprintf("grid %s", name))
    }
    return(w)
  }
  if (!missing(name) && is_raster(name)) {
    g <- grid_geometry(name)
    return(make_window(g$xmin, g$ymin, g$cellsize, g$nrow, g$ncol))
  }
  # grid_window(xmin, ymin, cellsize, nrow, ncol) given by position.
  if (!missing(name)) {
    if (!missing(ncol)) arg_error("too many arguments for grid_window(xmin, ymin, cellsize, nrow, ncol)")
    args <- list(name, if (!missing(xmin)) xmin, if (!missing(ymin)) ymin, if (!missing(cellsize)) cellsize,
                 if (!missing(nrow)) nrow)
    if (any(vapply(args, is.null, TRUE)))
      arg_error("grid_window() needs a grid name, or xmin, ymin, cellsize, nrow and ncol")
    return(make_window(args[[1]], args[[2]], args[[3]], args[[4]], args[[5]]))
  }
  if (missing(ymin) || missing(cellsize) || missing(nrow) || missing(ncol))
    arg_error("grid_window() needs a grid name, or xmin, ymin, cellsize, nrow and ncol")
  make_window(xmin, ymin, cellsize, nrow, ncol)
}

make_window <- function(xmin, ymin, cellsize, nrow, ncol) {
  w <- set_window(xmin, ymin, cellsize, nrow, ncol)
  wanted <- info_window(list(nrow = nrow, ncol = ncol, xmin = xmin, ymin = ymin, cellsize = cellsize))
  if (!same_window(w, wanted)) window_kept_warning(w, wanted, "the request")
  w
}

# Asks for the window; answers the window in force afterwards (a grid server
# may keep its own).
set_window <- function(xmin, ymin, cellsize, nrow, ncol) {
  xmin <- check_number(xmin, "xmin")
  ymin <- check_number(ymin, "ymin")
  cellsize <- check_number(cellsize, "cellsize", above = 0)
  nrow <- check_count(nrow, "nrow", 1)
  ncol <- check_count(ncol, "ncol", 1)
  check_cells(nrow, ncol, "the window")
  r <- do.call(lorv_c, c(list("R_makewindow"), window_args(nrow, ncol, ymin, xmin, cellsize)))
  if (!(r$result %in% c(1L, -10014L))) lorv_fail("makewindow", r$result)
  .lorv$session$window_set <- TRUE
  note_window_grid(NULL)
  window_from(r)
}

# The window a grid description (or a request) names, for comparing and
# printing.
info_window <- function(info) {
  structure(list(nrow = info$nrow, ncol = info$ncol, xmin = info$xmin, ymin = info$ymin,
                 cellsize = info$cellsize), class = "lorv_window")
}

grid_info <- function(name) {
  check_grid_name(name, "name")
  need_session()
  r <- lorv_c("R_griddescribe", name, y = integer(1), x = integer(1), yll = double(1), xll = double(1),
              cs = double(1), ct = integer(1), mn = double(1), mx = double(1), mean = double(1), sd = double(1))
  if (r$result != 1L) lorv_fail("griddescribe", r$result)
  type <- names(cell_types)[match(r$ct, cell_types)]
  remember_type(name, if (is.na(type)) NULL else type)
  structure(list(name = name, nrow = r$y, ncol = r$x, xmin = r$xll, ymin = r$yll, xmax = r$xll + r$x * r$cs,
                 ymax = r$yll + r$y * r$cs, cellsize = r$cs, type = if (is.na(type)) "unknown" else type,
                 min = r$mn, max = r$mx, mean = r$mean, sd = r$sd),
            class = "lorv_grid_info")
}

format.lorv_grid_info <- function(x, ...) {
  c(sprintf("grid        : %s (%s cells)", x$name, x$type),
    sprintf("dimensions  : %d, %d  (nrow, ncol)", x$nrow, x$ncol),
    sprintf("resolution  : %s", format(x$cellsize, digits = 10)),
    sprintf("extent      : %s, %s, %s, %s  (xmin, xmax, ymin, ymax)", format(x$xmin, digits = 12),
            format(x$xmax, digits = 12), format(x$ymin, digits = 12), format(x$ymax, digits = 12)),
    sprintf("values      : %s, %s  (min, max); mean %s, sd %s", format(x$min, digits = 7), format(x$max, digits = 7),
            format(x$mean, digits = 7), format(x$sd, digits = 7)))
}

print.lorv_grid_info <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}

summary.lorv_grid_info <- function(object, ...) {
  c(nrow = object$nrow, ncol = object$ncol, cellsize = object$cellsize, min = object$min, max = object$max,
    mean = object$mean, sd = object$sd)
}

# Cell types of the grids this session has described or written. Describing
# a grid makes the service compute its statistics, which costs as much as
# reading it; the cell type of a grid only changes when it is rewritten. In
# io mode 2 only this process reaches the grids, so the type is kept; a grid
# server may serve other clients too, so there every read asks again.
grid_type <- function(name, info = NULL) {
  s <- need_session()
  if (s$io_mode == 2L && !is.null(t <- .lorv$types[[name]])) return(t)
  if (is.null(info)) info <- grid_info(name)
  if (!info$type %in% names(cell_types))
    stop(lorv_condition(sprintf("grid %s has an unknown cell type", name), "lorv_error"))
  info$type
}

remember_type <- function(name, type) {
  if (is.null(type)) {
    if (exists(name, envir = .lorv$types, inherits = FALSE)) rm(list = name, envir = .lorv$types)
  } else assign(name, type, envir = .lorv$types)
}

forget_types <- function() rm(list = ls(.lorv$types, all.names = TRUE), envir = .lorv$types)

grid_list <- function(root = "") {
  check_string(root, "root", allow_empty = TRUE)
  s <- need_session()
  r <- lorv_c("R_gridlist", root, out = strrep(" ", 9999L))
  if (!(r$result %in% c(1L, -824L))) lorv_fail("gridlist", r$result)
  if (r$result == -824L)
    warning("the list of grids is incomplete: the names did not all fit into 9999 characters", call. = FALSE)
  names <- strsplit(trimws(r$out), " +")[[1]]
  names <- names[nzchar(names)]
  # The library lists grid folders; read_grid() also reads raster files
  # (GeoTIFFs), which this process sees where the folder is visible.
  base <- visible_root(s)
  folder <- if (is.null(base)) NULL else if (startsWith(root, "/")) root else file.path(base, root)
  found <- if (!is.null(folder) && dir.exists(folder)) rasters_in(folder) else character(0)
  all <- union(names, names(found))
  type <- ifelse(all %in% names(found), found[all], "grid")
  cells <- vapply(seq_along(all), function(i) {
    if (is.null(folder)) "" else cells_in(file.path(folder, all[i]), type[i])
  }, "")
  structure(all, type = unname(type), cells = unname(cells), class = "lorv_grid_list")
}

# The cell type of a raster in a few bytes: an ESRI grid's from its hdr.adf
# (integer or float), a file's as terra names it; "" when unknown.
cells_in <- function(path, kind) {
  if (kind == "ESRI grid") {
    hdr <- tryCatch(readBin(file.path(path, "hdr.adf"), "raw", 20L), error = function(e) raw(0))
    if (length(hdr) < 20L) return("")
    code <- readBin(hdr[17:20], "integer", size = 4L, endian = "big")
    return(if (identical(code, 1L)) "integer" else if (identical(code, 2L)) "float" else "")
  }
  if (kind == "grid" || !requireNamespace("terra", quietly = TRUE)) return("")
  target <- if (dir.exists(path)) file.path(path, "grid.tif") else path
  dt <- tryCatch(suppressWarnings(terra::datatype(terra::rast(target))), error = function(e) "")
  if (length(dt) >= 1L && !is.na(dt[1])) dt[1] else ""
}

# The rasters in `folder` that read_grid() reads, named, with their kind.
rasters_in <- function(folder) {
  entries <- list.files(folder, all.files = FALSE, no.. = TRUE)
  paths <- file.path(folder, entries)
  dirs <- dir.exists(paths)
  kind <- rep(NA_character_, length(entries))
  kind[dirs & file.exists(file.path(paths, "hdr.adf"))] <- "ESRI grid"
  kind[dirs & is.na(kind) & file.exists(file.path(paths, "grid.tif"))] <- "GeoTIFF grid folder"
  ext <- tolower(sub("^.*\\.", "", entries))
  has_ext <- grepl(".", entries, fixed = TRUE) & !dirs
  files <- has_ext & ext %in% raster_file_extensions & !grepl("\\.aux\\.xml$", entries)
  kind[files & ext %in% c("tif", "tiff", "gtiff")] <- "GeoTIFF"
  kind[files & is.na(kind)] <- sprintf("raster file (.%s)", ext[files & is.na(kind)])
  keep <- !is.na(kind) & !grepl("[[:space:]]", entries)
  out <- kind[keep]
  names(out) <- entries[keep]
  out
}

format.lorv_grid_list <- function(x, ...) {
  if (!length(x)) return("no grids")
  type <- attr(x, "type")
  cells <- attr(x, "cells")
  if (length(cells) == length(type)) type <- ifelse(nzchar(cells), sprintf("%s (%s cells)", type, cells), type)
  sprintf("%-*s  %s", max(nchar(x)), unclass(x), type)
}

print.lorv_grid_list <- function(x, ...) {
  cat(sprintf("%d grid%s\n", length(x), if (length(x) == 1L) "" else "s"))
  if (length(x)) cat(format(x), sep = "\n")
  invisible(x)
}

grid_copy <- function(from, to) {
  check_grid_name(from, "from")
  check_new_grid_name(to, "to")
  need_session()
  if (identical(.lorv$session$window_grid, to)) note_window_grid(NULL)
  lorv_c_ok("gridcopy", "R_gridcopy", from, to)
  remember_type(to, .lorv$types[[from]])
  invisible(to)
}

grid_delete <- function(name) {
  check_grid_name(name, "name")
  need_session()
  remember_type(name, NULL)
  if (identical(.lorv$session$window_grid, name)) note_window_grid(NULL)
  lorv_c_ok("gridkill", "R_gridkill", name)
  invisible(name)
}

grid_create <- function(name, type = c("integer", "double")) {
  check_new_grid_name(name, "name")
  type <- match.arg(type)
  need_session()
  if (is.null(current_window())) arg_error("grid_create() needs an access window: set one with grid_window()")
  lorv_c_ok("gridcreate", "R_gridcreate", name, cell_types[[type]])
  remember_type(name, type)
  invisible(name)
}
