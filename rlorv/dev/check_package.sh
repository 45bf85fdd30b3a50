#!/usr/bin/env bash
# R CMD check --as-cran --no-manual of the lorv package, in a scratch folder.
# The source tarball carries no copy of lorv_lib.so, so LORV_LIB_DIR points the
# checked package at the build's. Fails on any ERROR or WARNING; NOTEs (a new
# submission, no network) are shown but pass.
set -euo pipefail
src="$(cd "$1" && pwd)"
work="$2"
build="$(cd "$3" && pwd)"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
export LORV_LIB_DIR="$build"
export R_LIBS="$build/rlib${R_LIBS:+:$R_LIBS}"
# No network here: skip the checks that ask a time server or CRAN.
export _R_CHECK_SYSTEM_CLOCK_=FALSE
export _R_CHECK_CRAN_INCOMING_=FALSE
export _R_CHECK_CRAN_INCOMING_REMOTE_=FALSE
# Examples and the vignette use two threads at most, as CRAN asks.
export LORV_THREADS=2
cp -r "$src" lorv
rm -rf lorv/dev
R CMD build --no-manual lorv >build.log 2>&1 || { cat build.log; exit 1; }
tarball="$(ls lorv_*.tar.gz)"
R CMD check --as-cran --no-manual "$tarball" >check.log 2>&1 || true
log=lorv.Rcheck/00check.log
[ -f "$log" ] || { cat check.log; exit 1; }
grep -E "^\* checking .*\.\.\. (NOTE|WARNING|ERROR)" -A12 "$log" || true
status_line="$(grep '^Status:' "$log" || echo 'Status: unknown')"
echo "$status_line"
case "$status_line" in
  "Status: OK"|"Status: "*NOTE*) if grep -qE "WARNING|ERROR" <<<"$status_line"; then exit 1; fi ;;
  *) cat check.log; exit 1 ;;
esac
