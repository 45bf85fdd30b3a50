#!/usr/bin/env bash
# Builds the package tarball and runs R CMD check on it in a scratch folder,
# leaving the source tree untouched. Fails on any ERROR or WARNING; NOTEs (the
# one about routine registration is expected) are shown but pass.
set -euo pipefail
src="$(cd "$1" && pwd)"
work="$2"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
unset VORKEL_LIB
# No network here: skip the check that asks a time server.
export _R_CHECK_SYSTEM_CLOCK_=FALSE
R CMD build --no-build-vignettes --no-manual "$src" >build.log 2>&1 || { cat build.log; exit 1; }
tarball="$(ls vorkel_*.tar.gz)"
R CMD check --no-manual --no-build-vignettes "$tarball" >check.log 2>&1 || true
log=vorkel.Rcheck/00check.log
[ -f "$log" ] || { cat check.log; exit 1; }
grep -E "^\* checking .*\.\.\. (NOTE|WARNING|ERROR)" -A8 "$log" || true
status_line="$(grep '^Status:' "$log" || echo 'Status: unknown')"
echo "$status_line"
case "$status_line" in
  "Status: OK"|"Status: "*NOTE*) if grep -qE "WARNING|ERROR" <<<"$status_line"; then exit 1; fi ;;
  *) cat check.log; exit 1 ;;
esac
