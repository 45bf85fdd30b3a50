# Calls that return: a bounded schedule for the requests of a session with a
# grid server, and Ctrl-C during any call of lorv_lib.
#
# Ctrl-C during a call of lorv_lib: the library polls a check that asks R
# (without unwinding through its C++ frames, see src/interrupt.c) whether the
# user asked to stop, ends the call cleanly and answers -99. That code becomes
# a condition of class lorv_interrupt, which is also an "interrupt": handlers
# for interrupts catch it, and without one R goes back to the prompt as after
# any interrupt. The session stays open and usable.

install_interrupt_check <- function(dll) {
  setter <- getNativeSymbolInfo("lorv_set_interrupt_check", dll)$address
  .Call(C_lorv_install_interrupt_check, setter, TRUE)
  invisible()
}

# Before lorv_lib is unloaded, or while our own library goes away.
remove_interrupt_check <- function(dll) {
  setter <- getNativeSymbolInfo("lorv_set_interrupt_check", dll)$address
  .Call(C_lorv_install_interrupt_check, setter, FALSE)
  invisible()
}

lorv_interrupt_code <- -99L

lorv_interrupt_condition <- function(operation, call = NULL) {
  structure(class = c("lorv_interrupt", "interrupt", "condition"),
            list(message = sprintf("%s was interrupted by the user", operation), call = call,
                 operation = operation, code = lorv_interrupt_code))
}

# Signals the interrupt; a handler (tryCatch(..., interrupt = ) or
# lorv_interrupt = ) may take it, else R returns to the top level, as it does
# for a Ctrl-C that no handler takes.
lorv_signal_interrupt <- function(operation, call = NULL) {
  signalCondition(lorv_interrupt_condition(operation, call))
  invokeRestart("abort")
}

# Runs `expr`, a call of vorkel, whose polls let a Ctrl-C through as R's own
# interrupt (Rcpp raises it once its frame is left); it becomes the
# lorv_interrupt of `operation`, as an interrupt of lorv_lib's calls does.
with_interrupt_of <- function(operation, expr) {
  withCallingHandlers(expr, interrupt = function(e) {
    if (!inherits(e, "lorv_interrupt")) lorv_signal_interrupt(operation)
  })
}

# Every request of a session with a grid server waits at most `timeout`
# seconds in all: three attempts with two short pauses between them.
set_client_timing <- function(timeout) {
  pause <- min(1, timeout / 10)
  # (less 10 ms an attempt for the short nap after each)
  attempt_ms <- max(1L, as.integer(floor((timeout - 2 * pause) * 1000 / 3)) - 10L)
  r <- lorv_c("R_lorv_set_client_timing", attempt_ms, 3L, as.integer(round(pause * 1000)))
  if (r$result != 1L) lorv_fail("lorv_set_client_timing", r$result)
  invisible(r$result)
}
