// The .Call entry points, written by hand in the form Rcpp's export mechanism
// generated before it added routine registration: one visible C symbol per
// function, named <package>_<function>, found by R by name. Generating them
// with compileAttributes would name them _vorkel_<function> and add an
// R_init_vorkel registration routine, which the R functions do not use.
//
// Each wrapper opens an RNG scope, converts its arguments (a matrix argument
// that is not a matrix, or a scalar that is not of length one, raises an R
// error), calls the function and wraps its result; exceptions become R errors.
#include <type_traits>

#include "vorkel.h"

using namespace Rcpp;

namespace {

// The body every wrapper shares: each SEXP becomes the parameter type fn
// declares (converted as the call's arguments are initialised), and fn's
// result is wrapped for R. The caller supplies BEGIN_RCPP/END_RCPP so that
// exceptions, conversion errors included, become R errors.
template <typename R, typename... P, typename... S>
SEXP call_wrapped(R (*fn)(P...), S... args) {
    static_assert(sizeof...(P) == sizeof...(S), "one SEXP per parameter");
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    rcpp_result_gen = Rcpp::wrap(
        fn(typename Rcpp::traits::input_parameter<typename std::decay<P>::type>::type(args)...));
    return rcpp_result_gen;
}

}  // namespace

// calckernelc
RcppExport SEXP vorkel_calckernelc(SEXP xSEXP, SEXP wSEXP, SEXP rowSEXP, SEXP colSEXP) {
BEGIN_RCPP
    return call_wrapped(calckernelc, xSEXP, wSEXP, rowSEXP, colSEXP);
END_RCPP
}

// kernelsmoothc
RcppExport SEXP vorkel_kernelsmoothc(SEXP xSEXP, SEXP wSEXP) {
BEGIN_RCPP
    return call_wrapped(kernelsmoothc, xSEXP, wSEXP);
END_RCPP
}

// upscalec
RcppExport SEXP vorkel_upscalec(SEXP xSEXP, SEXP factorSEXP, SEXP fractionSEXP) {
BEGIN_RCPP
    return call_wrapped(upscalec, xSEXP, factorSEXP, fractionSEXP);
END_RCPP
}

// runningsmoothc
RcppExport SEXP vorkel_runningsmoothc(SEXP xSEXP, SEXP wSEXP, SEXP nan_missingSEXP, SEXP nan_as_naSEXP) {
BEGIN_RCPP
    return call_wrapped(runningsmoothc, xSEXP, wSEXP, nan_missingSEXP, nan_as_naSEXP);
END_RCPP
}

// upscalerowsc
RcppExport SEXP vorkel_upscalerowsc(SEXP xSEXP, SEXP nrowSEXP, SEXP ncolSEXP, SEXP factorSEXP, SEXP fractionSEXP,
                                    SEXP nan_missingSEXP) {
BEGIN_RCPP
    return call_wrapped(upscalerowsc, xSEXP, nrowSEXP, ncolSEXP, factorSEXP, fractionSEXP, nan_missingSEXP);
END_RCPP
}

// runningsmoothrowsc
RcppExport SEXP vorkel_runningsmoothrowsc(SEXP xSEXP, SEXP nrowSEXP, SEXP ncolSEXP, SEXP wSEXP,
                                          SEXP nan_missingSEXP, SEXP nan_as_naSEXP) {
BEGIN_RCPP
    return call_wrapped(runningsmoothrowsc, xSEXP, nrowSEXP, ncolSEXP, wSEXP, nan_missingSEXP, nan_as_naSEXP);
END_RCPP
}
