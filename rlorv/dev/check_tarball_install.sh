#!/usr/bin/env bash
# Installs the source tarballs of vorkel and lorv into an empty library with
# R CMD INSTALL and uses the installed lorv with nothing pointing at a build:
# it loads, finds its own lorv_lib.so, reads the bundled grids in io mode 2
# and through a grid server it starts (tarball_install_test.R).
#
#   check_tarball_install.sh TARBALL_DIR WORK_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tarballs="$(cd "$1" && pwd)"
work="$2"
rm -rf "$work"
mkdir -p "$work/lib"
work="$(cd "$work" && pwd)"
cd "$work"
unset LORV_LIB_DIR LORV_BUILD_DIR LORV_SOURCE_DIR
export R_LIBS="$work/lib"
export MAKEFLAGS="${MAKEFLAGS:--j6}"
export LORV_THREADS="${LORV_THREADS:-2}"
R CMD INSTALL --no-multiarch -l "$work/lib" "$tarballs"/vorkel_*.tar.gz >vorkel-install.log 2>&1 ||
  { cat vorkel-install.log; exit 1; }
R CMD INSTALL --no-multiarch -l "$work/lib" "$tarballs"/lorv_*.tar.gz >lorv-install.log 2>&1 ||
  { cat lorv-install.log; exit 1; }
Rscript "$here/tarball_install_test.R" "$work/lib"
