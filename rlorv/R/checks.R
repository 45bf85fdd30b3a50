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
