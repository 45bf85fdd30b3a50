# The return codes of lorv_lib, operation by operation, and the R errors made
# from them. A grid operation may also answer a routing code or a grid
# service code; those rows are listed under "routing" and "service". Any
# operation may answer -99 when the user stops it (listed under "routing").

code_rows <- "
gridinit|-620|exception|unexpected failure while opening the logs or the session
gridinit|-621|bad_io_mode|io mode is neither 1 nor 2
gridinit|-622|no_source|source name is missing
gridinit|-623|session_open|a session is already open
gridinit|-624|empty_server|io mode 1 with an empty server name
gridinit|-625|no_ping_answer|the grid server did not answer the ping
gridinit|-626|service_exception|failure while creating the grid IO library holder or the service
gridinit|-627|no_grid_library|the grid IO library is not loaded, or no service was created
gridinit|-628|no_client|no grid server client could be created
gridinit|-629|ping_exception|failure during the ping (for example a server name that does not resolve)
gridinit|-632|bad_port|io mode 1 with a port above 65535
routing|-620|routing_exception|unexpected failure while routing the request
routing|-630|no_session|no session is open
routing|-631|no_answer|the grid server sent no answer
routing|-99|interrupted|interrupted by the user (Ctrl-C); the session stays usable
readgrid|-660|exception|unexpected failure, or an answer shorter than its own size
readgrid|-661|no_buffer|grid buffer is missing
readgrid|-662|no_name|grid name is missing
writegrid|-680|exception|unexpected failure
writegrid|-681|no_name|grid name is missing
writegrid|-682|no_buffer|grid buffer is missing
writegrid|-683|bad_rows|row count is not positive
writegrid|-684|bad_cols|column count is not positive
gridkill|-640|exception|unexpected failure
gridkill|-641|no_name|grid name is missing
gridserver_retire|-640|exception|unexpected failure
gridlist|-740|exception|unexpected failure
gridlist|-821|no_buffer|list buffer is missing
gridlist|-822|empty_buffer|list buffer is empty
gridlist|-823|buffer_too_long|list buffer holds 10000 characters or more
gridlist|-824|list_incomplete|at least one grid name did not fit into the list
gridlist|-825|no_root|root folder is missing
griddescribe|-740|exception|unexpected failure
griddescribe|-741|no_name|grid name is missing
griddescribe|-742|no_rows|row count output is missing
griddescribe|-743|no_cols|column count output is missing
griddescribe|-744|no_y_ll|lower-left y output is missing
griddescribe|-745|no_x_ll|lower-left x output is missing
griddescribe|-746|no_cell_size|cell size output is missing
griddescribe|-747|no_cell_type|cell type output is missing
griddescribe|-748|no_stat_min|minimum output is missing
griddescribe|-749|no_stat_max|maximum output is missing
griddescribe|-750|no_stat_mean|mean output is missing
griddescribe|-751|no_stat_stddev|standard deviation output is missing
gridcreate|-800|exception|unexpected failure
gridcreate|-801|no_name|grid name is missing
gridcreate|-802|bad_cell_type|cell type is neither 1 (integer) nor 2 (float)
gridcopy|-780|exception|unexpected failure
gridcopy|-781|no_source|source grid name is missing
gridcopy|-782|no_destination|destination grid name is missing
clear_grid_cache|-210|exception|unexpected failure
readblock|-700|exception|unexpected failure, or an answer shorter than the block
readblock|-701|no_name|grid name is missing
readblock|-702|bad_row|start row is not positive
readblock|-703|bad_col|start column is not positive
readblock|-704|bad_rows|row count is not positive
readblock|-705|bad_cols|column count is not positive
readblock|-706|no_buffer|block buffer is missing
readblock|-707|bad_buffer_size|buffer size is negative
writeblock|-720|exception|unexpected failure
writeblock|-721|no_name|grid name is missing
writeblock|-722|bad_row|start row is not positive
writeblock|-723|bad_col|start column is not positive
writeblock|-724|bad_rows|row count is not positive
writeblock|-725|bad_cols|column count is not positive
writeblock|-726|no_buffer|block buffer is missing
writeblock|-727|bad_transparency|transparency is not 0, 1 or 2
setwindow|-600|exception|unexpected failure
setwindow|-601|no_name|grid name is missing
setwindow|-602|no_rows|row count output is missing
setwindow|-603|no_cols|column count output is missing
setwindow|-604|no_y_ll|lower-left y output is missing
setwindow|-605|no_x_ll|lower-left x output is missing
setwindow|-606|no_cell_size|cell size output is missing
setwindow|-608|no_block_only|block-only output is missing
makewindow|-760|exception|unexpected failure
makewindow|-762|no_rows|row count is missing
makewindow|-763|no_cols|column count is missing
makewindow|-764|no_y_ll|lower-left y is missing
makewindow|-765|no_x_ll|lower-left x is missing
makewindow|-766|no_cell_size|cell size is missing
makewindow|-768|no_block_only|block-only output is missing
getwindow|-520|exception|unexpected failure
getwindow|-522|no_rows|row count output is missing
getwindow|-523|no_cols|column count output is missing
getwindow|-524|no_y_ll|lower-left y output is missing
getwindow|-525|no_x_ll|lower-left x output is missing
getwindow|-526|no_cell_size|cell size output is missing
getwindow|-528|no_block_only|block-only output is missing
fileinfo|-860|exception|unexpected failure
fileinfo|-861|no_path|path or pattern is missing
fileinfo|-862|no_file_time|file time output is missing or has no room for the time
fileinfo|-863|no_size|size output is missing
fileinfo|-864|no_free_space|free space output is missing
fileinfo|-865|not_found|no file or folder matches
fileinfo|-866|path_too_long|path or pattern longer than 257 characters
computername|-540|exception|unexpected failure
computername|-541|no_buffer|name output is missing
computername|-542|no_name|the system did not deliver a computer name of at most 64 characters, or it does not fit the output
shortpath|-860|exception|unexpected failure
shortpath|-881|no_path|full path is missing
shortpath|-882|no_buffer|short path output is missing
shortpath|-883|no_short_form|the path has no short form
shortpath|-884|short_form_too_long|the short form needs more than 259 characters
shortpath|-885|bad_buffer|short path output has the wrong length
clip|-120|exception|unexpected failure
clip|-121|bad_rows|row count is not positive
clip|-122|bad_cols|column count is not positive
clip|-123|no_data|data buffer is missing
clip|-124|no_box|box output is missing
clip|-125|all_zero|no cell is non-zero
mvrep|-200|exception|unexpected failure
mvrep|-201|bad_rows|row count is not positive
mvrep|-202|bad_cols|column count is not positive
mvrep|-203|no_data|data buffer is missing
mvrep|-204|no_mask|mask is missing
sparseget|-160|exception|unexpected failure
sparseget|-161|bad_cols|column count is not positive
sparseget|-162|bad_rows|row count is not positive
sparseget|-163|bad_count|position count is not positive
sparseget|-164|no_data|data buffer is missing
sparseget|-165|no_positions|position list is missing
sparseget|-166|no_values|value buffer is missing
sparseget|-167|bad_position|a position lies outside the matrix
sparseput|-140|exception|unexpected failure
sparseput|-141|bad_cols|column count is not positive
sparseput|-142|bad_rows|row count is not positive
sparseput|-143|bad_count|position count is not positive
sparseput|-144|no_data|data buffer is missing
sparseput|-145|no_positions|position list is missing
sparseput|-146|no_values|value buffer is missing
sparseput|-147|bad_position|a position lies outside the matrix
patch_scan|-221|no_data|data buffer is missing
patch_scan|-222|bad_rows|row count is not positive
patch_scan|-223|bad_cols|column count is not positive
patch_scan|-224|bad_neighbours|neighbours is neither 4 nor 8
patch_scan|-225|no_count|patch count output is missing
spread|-500|exception|unexpected failure
spread|-501|bad_budget|budget is not positive
spread|-502|bad_start_row|start row lies outside the grid
spread|-503|bad_start_col|start column lies outside the grid
spread|-506|no_cost|cost buffer is missing
spread|-507|out_of_memory|memory exhausted (work grid or queue)
wetspread|-240|exception|unexpected failure
wetspread|-241|bad_amount|amount is not positive
wetspread|-242|bad_start_row|start row lies outside the grid
wetspread|-243|bad_start_col|start column lies outside the grid
wetspread|-244|cycle|the walk was cut at a cycle of flow directions
wetspread|-246|no_cost|cost buffer is missing
wetspread|-247|no_direction|direction buffer is missing
wetspread|-248|no_result|result buffer is missing
eudist|-100|exception|unexpected failure
eudist|-101|bad_layers|layer count is not positive
eudist|-102|bad_rows|row count is not positive
eudist|-103|bad_cols|column count is not positive
eudist|-104|no_reference|reference vector is missing
eudist|-105|no_stack|layer stack is missing
eudist|-106|no_result|result buffer is missing
floyd_warshall|-840|exception|unexpected failure
floyd_warshall|-841|bad_size|matrix size is 1 or less
floyd_warshall|-842|no_matrix|matrix is missing
floyd_warshall|-843|bad_mode|mode is neither 0 nor 1
floyd_warshall|-844|not_probability|product mode with a value greater than 1
interpolate|-180|not_available|all arguments valid; the operation computes nothing
interpolate|-181|no_arg1|argument 1 is missing
interpolate|-182|no_arg2|argument 2 is missing
interpolate|-183|no_arg3|argument 3 is missing
interpolate|-184|no_arg4|argument 4 is missing
interpolate|-185|bad_arg5|argument 5 is not positive
interpolate|-186|bad_arg6|argument 6 is not positive
interpolate|-187|bad_arg7|argument 7 is not positive
interpolate|-188|bad_arg8|argument 8 is not positive
interpolate|-189|bad_arg9|argument 9 is not positive
interpolate|-190|bad_arg10|argument 10 is not positive
zdensity|-400|exception|unexpected failure
zdensity|-401|bad_count|value count is not positive
zdensity|-402|no_values|value buffer is missing
connect_rescale_matrix|-320|exception|unexpected failure
connect_rescale_matrix|-321|bad_rows|row count is not positive
connect_rescale_matrix|-322|bad_cols|column count is not positive
connect_rescale_matrix|-323|zero_scale|scale is 0
connect_rescale_matrix|-324|no_values|value buffer is missing
connect_rescale_matrix|-325|no_weights|weight buffer is missing
connect_rescale_matrix|-326|no_mask|mask is missing
connect_rescale_matrix|-327|no_result|result buffer is missing
connect_rescale_scalar|-300|exception|unexpected failure
connect_rescale_scalar|-301|bad_rows|row count is not positive
connect_rescale_scalar|-302|bad_cols|column count is not positive
connect_rescale_scalar|-303|zero_scale|scale is 0
connect_rescale_scalar|-304|no_values|value buffer is missing
connect_rescale_scalar|-305|no_weights|weight buffer is missing
connect_rescale_scalar|-306|no_mask|mask is missing
connect_rescale_scalar|-307|no_result|result buffer is missing
service|-10001|ErrUnknown|unknown failure in the grid service
service|-10002|ErrPackVersion|the request carries a protocol signature the service does not speak
service|-10003|ErrPackFunction|the service has no handler for the request
service|-10004|ErrPackNull|the service received no request
service|-10005|ErrPackMalformed|the request is malformed
service|-10006|ErrGridIOException|failure inside the grid IO library
service|-10007|ErrGridCannotFind|the grid cannot be found
service|-10008|ErrGridCannotOpen|the grid cannot be opened
service|-10009|ErrGridCannotRead|the grid cannot be read
service|-10010|ErrGridCannotCreate|the grid cannot be created
service|-10011|ErrGridCannotWrite|the grid cannot be written
service|-10012|ErrGridMemAlloc|the grid service ran out of memory
service|-10013|ErrGridNoAccessWindow|no access window is set
service|-10014|ErrGridAccessWindowExists|an access window exists already and was kept
service|-10015|ErrGridBadDimensions|the dimensions differ from those of the access window
service|-10016|ErrGridTooBig|the window is too large for whole grids; only blocks are served
service|-10017|ErrGridAlreadyExists|the grid exists already
service|-10018|ErrGridCannotCopy|the grid cannot be copied
service|-10019|ErrGridServerRetireBadIOMode|the grid server can only be retired in io mode 1
"

code_table <- local({
  rows <- strsplit(strsplit(trimws(code_rows), "\n", fixed = TRUE)[[1]], "|", fixed = TRUE)
  data.frame(operation = vapply(rows, `[`, "", 1),
             code = as.integer(vapply(rows, `[`, "", 2)),
             name = vapply(rows, `[`, "", 3),
             meaning = vapply(rows, `[`, "", 4),
             stringsAsFactors = FALSE)
})

lorv_codes <- function(operation = NULL) {
  if (is.null(operation)) return(code_table)
  check_string(operation, "operation")
  known <- unique(code_table$operation)
  if (!operation %in% known)
    arg_error(sprintf("operation must be one of %s", paste(known, collapse = ", ")))
  code_table[code_table$operation == operation, , drop = FALSE]
}

# The row that explains `code` answered by `operation`: the operation's own
# block first, then the routing codes, then the grid service's codes.
code_meaning <- function(operation, code) {
  for (op in c(operation, "routing", "service")) {
    i <- which(code_table$operation == op & code_table$code == code)
    if (length(i)) return(code_table[i[1], ])
  }
  data.frame(operation = operation, code = code, name = "unknown", meaning = "code not documented",
             stringsAsFactors = FALSE)
}

lorv_condition <- function(message, class, call = NULL, ...) {
  structure(class = c(class, "error", "condition"),
            list(message = message, call = call, ...))
}

# A failing library code as an R error of class lorv_error; -99 (stopped on
# the user's request) as an interrupt of class lorv_interrupt instead.
lorv_fail <- function(operation, code, call = sys.call(-1)) {
  if (identical(as.integer(code), lorv_interrupt_code)) lorv_signal_interrupt(operation, call)
  m <- code_meaning(operation, code)
  msg <- sprintf("%s failed with code %d (%s): %s", operation, code, m$name, m$meaning)
  stop(lorv_condition(msg, "lorv_error", call = call, operation = operation, code = code,
                      name = m$name, meaning = m$meaning))
}
