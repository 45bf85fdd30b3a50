// The .Call entry points, written by hand in the form Rcpp's export mechanism
// generated before it added routine registration: one visible C symbol per
// function, named <package>_<function>, found by R by name. Generating them
// with compileAttributes would name them _vorkel_<function> and add an
// R_init_vorkel registration routine, which the R functions do not use.
//
// Each wrapper opens an RNG scope, converts its arguments (a matrix argument
// that is not a matrix, or a scalar that is not of length one, raises an R
// error), calls the function and wraps its result; exceptions become R errors.
#include "vorkel.h"

using namespace Rcpp;

// calckernelc
RcppExport SEXP vorkel_calckernelc(SEXP xSEXP, SEXP wSEXP, SEXP rowSEXP, SEXP colSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< NumericMatrix >::type x(xSEXP);
    Rcpp::traits::input_parameter< NumericMatrix >::type w(wSEXP);
    Rcpp::traits::input_parameter< int >::type row(rowSEXP);
    Rcpp::traits::input_parameter< int >::type col(colSEXP);
    rcpp_result_gen = Rcpp::wrap(calckernelc(x, w, row, col));
    return rcpp_result_gen;
END_RCPP
}

// kernelsmoothc
RcppExport SEXP vorkel_kernelsmoothc(SEXP xSEXP, SEXP wSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< NumericMatrix >::type x(xSEXP);
    Rcpp::traits::input_parameter< NumericMatrix >::type w(wSEXP);
    rcpp_result_gen = Rcpp::wrap(kernelsmoothc(x, w));
    return rcpp_result_gen;
END_RCPP
}

// upscalec
RcppExport SEXP vorkel_upscalec(SEXP xSEXP, SEXP factorSEXP, SEXP fractionSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< NumericMatrix >::type x(xSEXP);
    Rcpp::traits::input_parameter< int >::type factor(factorSEXP);
    Rcpp::traits::input_parameter< double >::type fraction(fractionSEXP);
    rcpp_result_gen = Rcpp::wrap(upscalec(x, factor, fraction));
    return rcpp_result_gen;
END_RCPP
}

// runningsmoothc
RcppExport SEXP vorkel_runningsmoothc(SEXP xSEXP, SEXP wSEXP, SEXP nan_missingSEXP, SEXP nan_as_naSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< NumericMatrix >::type x(xSEXP);
    Rcpp::traits::input_parameter< NumericMatrix >::type w(wSEXP);
    Rcpp::traits::input_parameter< bool >::type nan_missing(nan_missingSEXP);
    Rcpp::traits::input_parameter< bool >::type nan_as_na(nan_as_naSEXP);
    rcpp_result_gen = Rcpp::wrap(runningsmoothc(x, w, nan_missing, nan_as_na));
    return rcpp_result_gen;
END_RCPP
}

// upscalerowsc
RcppExport SEXP vorkel_upscalerowsc(SEXP xSEXP, SEXP nrowSEXP, SEXP ncolSEXP, SEXP factorSEXP, SEXP fractionSEXP,
                                    SEXP nan_missingSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< NumericVector >::type x(xSEXP);
    Rcpp::traits::input_parameter< int >::type nrow(nrowSEXP);
    Rcpp::traits::input_parameter< int >::type ncol(ncolSEXP);
    Rcpp::traits::input_parameter< int >::type factor(factorSEXP);
    Rcpp::traits::input_parameter< double >::type fraction(fractionSEXP);
    Rcpp::traits::input_parameter< bool >::type nan_missing(nan_missingSEXP);
    rcpp_result_gen = Rcpp::wrap(upscalerowsc(x, nrow, ncol, factor, fraction, nan_missing));
    return rcpp_result_gen;
END_RCPP
}

// runningsmoothrowsc
RcppExport SEXP vorkel_runningsmoothrowsc(SEXP xSEXP, SEXP nrowSEXP, SEXP ncolSEXP, SEXP wSEXP,
                                          SEXP nan_missingSEXP, SEXP nan_as_naSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< NumericVector >::type x(xSEXP);
    Rcpp::traits::input_parameter< int >::type nrow(nrowSEXP);
    Rcpp::traits::input_parameter< int >::type ncol(ncolSEXP);
    Rcpp::traits::input_parameter< NumericMatrix >::type w(wSEXP);
    Rcpp::traits::input_parameter< bool >::type nan_missing(nan_missingSEXP);
    Rcpp::traits::input_parameter< bool >::type nan_as_na(nan_as_naSEXP);
    rcpp_result_gen = Rcpp::wrap(runningsmoothrowsc(x, nrow, ncol, w, nan_missing, nan_as_na));
    return rcpp_result_gen;
END_RCPP
}
