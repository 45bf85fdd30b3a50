# Argument checks. Every exported function runs these before any call into
# lorv_lib or vorkel: the library trusts the sizes and types it is given, so
# anything that reaches it must already be of the right type, length and range.

arg_error <- function(message, call = sys.call(-1)) {
  stop(lorv_condition(message, "lorv_argument_error", call = call))
}

is_scalar_num <- function(x) (is.numeric(x) || is.logical(x)) && length(x) == 1L && !is.factor(x)

check_string <- function(x, what, allow_empty = FALSE) {
  if (!is.character(x) || length(x) != 1L || is.na(x))
    arg_error(sprintf("%s must be one character string, not %s", what, describe_value(x)), sys.call(-1))
  if (!allow_empty && !nzchar(x)) arg_error(sprintf("%s must not be empty", what), sys.call(-1))
  if (grepl("[\r\n]", x)) arg_error(sprintf("%s must not contain line breaks", what), sys.call(-1))
  invisible(x)
}

check_flag <- function(x, what) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    arg_error(sprintf("%s must be TRUE or FALSE, not %s", what, describe_value(x)), sys.call(-1))
  invisible(x)
}

# A whole number (a count, a position): numeric, one value, not NA, finite,
# without a fraction, within [lower, upper].
check_count <- function(x, what, lower = 0, upper = .Machine$integer.max) {
  if (is.atomic(x) && length(x) == 1L && is.na(x) && !is.nan(x))
    arg_error(sprintf("%s must not be NA", what), sys.call(-1))
  if (!is_scalar_num(x) || is.logical(x))
    arg_error(sprintf("%s must be one whole number, not %s", what, describe_value(x)), sys.call(-1))
  if (is.na(x)) arg_error(sprintf("%s must not be NA", what), sys.call(-1))
  if (!is.finite(x)) arg_error(sprintf("%s must be finite, not %s", what, format(x)), sys.call(-1))
  if (x != round(x)) arg_error(sprintf("%s must be a whole number, not %s", what, format(x, digits = 15)), sys.call(-1))
  if (x < lower || x > upper)
    arg_error(sprintf("%s must lie within %s..%s, not %s", what, format(lower, scientific = FALSE),
                      format(upper, scientific = FALSE), format(x, scientific = FALSE)), sys.call(-1))
  as.integer(x)
}

# A real number: numeric, one value, not NA, finite unless allowed otherwise,
# with optional bounds (`above`: strictly greater than).
check_number <- function(x, what, lower = -Inf, upper = Inf, above = NULL, finite = TRUE) {
  if (is.atomic(x) && length(x) == 1L && is.na(x) && !is.nan(x))
    arg_error(sprintf("%s must not be NA", what), sys.call(-1))
  if (!is_scalar_num(x) || is.logical(x))
    arg_error(sprintf("%s must be one number, not %s", what, describe_value(x)), sys.call(-1))
  if (is.na(x)) arg_error(sprintf("%s must not be NA", what), sys.call(-1))
  if (finite && !is.finite(x)) arg_error(sprintf("%s must be finite, not %s", what, format(x)), sys.call(-1))
  if (!is.null(above) && !(x > above))
    arg_error(sprintf("%s must be greater than %s, not %s", what, format(above), format(x)), sys.call(-1))
  if (x < lower || x > upper)
    arg_error(sprintf("%s must lie within %s..%s, not %s", what, format(lower), format(upper), format(x)),
              sys.call(-1))
  as.double(x)
}

describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (inherits(x, "SpatRaster")) return("a SpatRaster")
  cls <- class(x)[1]
  if (length(x) == 1L && is.atomic(x)) return(sprintf("%s %s", cls, format(x)))
  if (is.matrix(x)) return(sprintf("a %s matrix of %d x %d", typeof(x), nrow(x), ncol(x)))
  sprintf("a %s vector of length %d", cls, length(x))
}

# The largest vector the library can address: extents and offsets are 32-bit.
max_cells <- .Machine$integer.max

check_cells <- function(nr, nc, what) {
  if (as.double(nr) * as.double(nc) > max_cells)
    arg_error(sprintf("%s has %.0f cells; the library handles at most %d", what,
                      as.double(nr) * as.double(nc), max_cells), sys.call(-1))
}

# A numeric matrix for the library, as double: logical and integer matrices
# are widened (exact); anything else is refused.
as_double_matrix <- function(x, what) {
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x)))
    arg_error(sprintf("%s must be a numeric matrix or a one-layer SpatRaster, not %s", what, describe_value(x)),
              sys.call(-1))
  check_cells(nrow(x), ncol(x), what)
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# An integer matrix: logical matrices are converted, and so are doubles whose
# values are all whole numbers within the integer range (rasters hold doubles);
# a fraction is refused.
as_integer_matrix <- function(x, what) {
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x)))
    arg_error(sprintf("%s must be an integer matrix or a one-layer SpatRaster, not %s", what, describe_value(x)),
              sys.call(-1))
  check_cells(nrow(x), ncol(x), what)
  if (is.integer(x)) return(x)
  if (is.logical(x)) { storage.mode(x) <- "integer"; return(x) }
  v <- x[!is.na(x)]
  if (any(!is.finite(v)) || any(v != round(v)) || any(abs(v) > .Machine$integer.max))
    arg_error(sprintf("%s must hold whole numbers (or NA); it holds fractions or values beyond the integer range",
                      what), sys.call(-1))
  storage.mode(x) <- "integer"
  x
}

# Doubles in the library carry NaN as an ordinary value; R users mean NaN as
# missing, so NaN becomes NA on the way in.
nan_to_na <- function(x) .Call(C_lorv_nan_to_na, x)

# The longest grid name we pass on: the library lists names into a buffer of
# fewer than 10,000 bytes, and a name that could never be listed is refused.
max_name_bytes <- 9999L

# A grid name: one string of at most max_name_bytes bytes of valid text in
# the session's encoding (or UTF-8), without spaces or control characters (the
# library's grid list separates names by spaces). Parts are separated by "/";
# "." and ".." are no part of a name.
check_grid_name <- function(x, what = "name", call = sys.call(-1)) {
  if (!is.character(x) || length(x) != 1L || is.na(x))
    arg_error(sprintf("%s must be one character string, not %s", what, describe_value(x)), call)
  if (Encoding(x) == "bytes")
    arg_error(sprintf("%s is marked as \"bytes\": a grid name must be text (use enc2utf8() or iconv())", what), call)
  if (!validUTF8(x) && !validEnc(x))
    arg_error(sprintf("%s is not valid text in this session's encoding", what), call)
  n <- nchar(x, type = "bytes")
  if (n == 0L) arg_error(sprintf("%s must not be empty", what), call)
  if (n > max_name_bytes)
    arg_error(sprintf("%s has %d bytes; a grid name has at most %d", what, n, max_name_bytes), call)
  if (grepl("[[:space:][:cntrl:]]", x, useBytes = TRUE))
    arg_error(sprintf("%s must not contain spaces or control characters: grid names are listed separated by spaces",
                      what), call)
  parts <- strsplit(sub("^/+", "", x), "/+")[[1]]
  if (any(parts %in% c(".", "..")) || grepl("/$", x))
    arg_error(sprintf("%s must name a grid: no \".\" or \"..\" parts and no trailing \"/\"", what), call)
  invisible(x)
}

# File extensions of raster formats: a grid is a folder, so a name ending in
# one of them is a file the user meant to write with terra.
raster_file_extensions <- c("tif", "tiff", "gtiff", "img", "asc", "nc", "vrt", "grd", "gri", "gpkg", "jpg", "jpeg",
                            "png", "bil", "bsq", "bip", "sdat", "rst", "kea", "hdf", "h5", "envi", "dem", "xyz")

check_new_grid_name <- function(x, what = "name", call = sys.call(-1)) {
  check_grid_name(x, what, call)
  ext <- tolower(sub(".*\\.", "", basename(x)))
  if (grepl(".", basename(x), fixed = TRUE) && ext %in% raster_file_extensions)
    arg_error(sprintf(paste0("%s (%s) ends in the raster file extension \".%s\": lorv writes ESRI grids, which are ",
                             "folders; write a %s file with terra::writeRaster(), or choose a name without it"),
                      what, x, ext, toupper(ext)), call)
  invisible(x)
}
