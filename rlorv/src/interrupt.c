/* Ctrl-C during a long call of lorv_lib.
 *
 * lorv_lib polls a check function that we install through its
 * lorv_set_interrupt_check entry point. The check asks R whether an interrupt
 * is pending without unwinding through lorv_lib's C++ frames: R's own check
 * runs inside R_ToplevelExec, so the jump R makes for a pending interrupt ends
 * there, and we learn of it from R_ToplevelExec's answer. The pending
 * interrupt is consumed by that; lorv_lib stops cleanly and answers -99, and
 * the R side turns that into a condition of class lorv_interrupt.
 *
 * lorv_lib calls the check only on the thread that installed it (R's).
 */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

typedef int (*lorv_check_fn)(void);
typedef void (*lorv_set_check_fn)(lorv_check_fn);

static void check_user_interrupt(void* unused) {
    (void)unused;
    R_CheckUserInterrupt();
}

/* 1 when the user asked R to stop (the request is then consumed), else 0. */
static int interrupt_pending(void) {
    return R_ToplevelExec(check_user_interrupt, NULL) ? 0 : 1;
}

/* Installs (install TRUE) or removes the check through `setter`, the address
 * of lorv_lib's lorv_set_interrupt_check. */
SEXP lorv_install_interrupt_check(SEXP setter, SEXP install) {
    if (TYPEOF(setter) != EXTPTRSXP) error("the address of lorv_set_interrupt_check expected");
    lorv_set_check_fn set = (lorv_set_check_fn)R_ExternalPtrAddrFn(setter);
    if (!set) error("no entry point lorv_set_interrupt_check");
    set(asLogical(install) == TRUE ? &interrupt_pending : NULL);
    return R_NilValue;
}
