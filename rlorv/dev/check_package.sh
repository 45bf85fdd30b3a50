#!/usr/bin/env bash
# R CMD check --as-cran --no-manual of the lorv source tarball, in a scratch
# folder, with nothing pointing at a build: the tarball compiles its own
# libraries, and vorkel, which lorv imports, is installed from its own
# tarball into a library of the check's. Fails on any ERROR or WARNING;
# NOTEs (a new submission, no network) are shown but pass.
#
#   check_package.sh TARBALL_DIR WORK_DIR
#
# TARBALL_DIR holds lorv_*.tar.gz and vorkel_*.tar.gz (dev/make_tarball.sh).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tarballs="$(cd "$1" && pwd)"
# shellcheck source=scratch_library.sh
. "$here/scratch_library.sh"
enter_scratch_library "$2"
# No network here: skip the checks that ask a time server or CRAN.
export _R_CHECK_SYSTEM_CLOCK_=FALSE
export _R_CHECK_CRAN_INCOMING_=FALSE
export _R_CHECK_CRAN_INCOMING_REMOTE_=FALSE
# Examples, tests and the vignette use two threads at most, as CRAN asks.
export LORV_THREADS=2
# The compile of the bundled libraries is parallel.
export MAKEFLAGS="${MAKEFLAGS:--j6}"
vorkel="$(ls "$tarballs"/vorkel_*.tar.gz)"
lorv="$(ls "$tarballs"/lorv_*.tar.gz)"
R CMD INSTALL --no-multiarch -l "$work/lib" "$vorkel" >vorkel-install.log 2>&1 || { cat vorkel-install.log; exit 1; }
R CMD check --as-cran --no-manual "$lorv" >check.log 2>&1 || true
log=lorv.Rcheck/00check.log
[ -f "$log" ] || { cat check.log; exit 1; }
grep -E "^\* checking .*\.\.\. (NOTE|WARNING|ERROR)" -A12 "$log" || true
# The package's own tests ran, and passed.
grep -q "^\* checking tests" "$log" || { echo "R CMD check ran no tests"; exit 1; }
status_line="$(grep '^Status:' "$log" || echo 'Status: unknown')"
echo "$status_line"
case "$status_line" in
  "Status: OK"|"Status: "*NOTE*) if grep -qE "WARNING|ERROR" <<<"$status_line"; then exit 1; fi ;;
  *) cat check.log; exit 1 ;;
esac
