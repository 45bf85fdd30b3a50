#!/usr/bin/env bash
# Installs the source tarballs of vorkel and lorv into an empty library with
# R CMD INSTALL and uses the installed lorv with nothing pointing at a build:
# it loads, finds its own lorv_lib.so, reads the bundled grids in io mode 2
# and through a grid server it starts (tarball_install_test.R).
#
# Before that, the package's configure must stop with the Debian packages to
# install when GDAL or Boost is missing, and the package's development folder
# (no bundled sources) must point at make_tarball.sh.
#
#   check_tarball_install.sh TARBALL_DIR WORK_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tarballs="$(cd "$1" && pwd)"
# shellcheck source=scratch_library.sh
. "$here/scratch_library.sh"
enter_scratch_library "$2"
export MAKEFLAGS="${MAKEFLAGS:--j6}"
export LORV_THREADS="${LORV_THREADS:-2}"
# expect_configure_failure FOLDER "TEXT;TEXT..." [VAR=VALUE...]: configure fails, saying every TEXT.
expect_configure_failure() {
  local dir="$1" texts="$2" text
  shift 2
  if (cd "$dir" && env "$@" sh ./configure >configure.out 2>&1); then
    echo "configure in $dir succeeded with $*"; exit 1
  fi
  IFS=';' read -ra wanted <<<"$texts"
  for text in "${wanted[@]}"; do
    grep -qF "$text" "$dir/configure.out" || { echo "configure did not say: $text"; cat "$dir/configure.out"; exit 1; }
  done
}
boost_debian="apt-get install libboost-dev libboost-serialization-dev libboost-system-dev libboost-filesystem-dev libboost-date-time-dev"
mkdir unpacked
tar xzf "$tarballs"/lorv_*.tar.gz -C unpacked
expect_configure_failure unpacked/lorv "gdal-config was not found;apt-get install libgdal-dev" \
  GDAL_CONFIG=/nonexistent/gdal-config
expect_configure_failure unpacked/lorv "libraries do not link;$boost_debian" BOOST_LDFLAGS=-lno_such_library_here
# Boost's version header hidden behind an old version number.
expect_configure_failure unpacked/lorv "Boost's headers (1.74 or later) were not found;$boost_debian" \
  "BOOST_CPPFLAGS=-DBOOST_VERSION_HPP -DBOOST_VERSION=100000"
mkdir devcopy
cp -r "$here/.." devcopy/lorv
rm -rf devcopy/lorv/src/cpp devcopy/lorv/inst/lib
expect_configure_failure devcopy/lorv "development folder;make_tarball.sh" X=1
rm -rf unpacked devcopy

R CMD INSTALL --no-multiarch -l "$work/lib" "$tarballs"/vorkel_*.tar.gz >vorkel-install.log 2>&1 ||
  { cat vorkel-install.log; exit 1; }
R CMD INSTALL --no-multiarch -l "$work/lib" "$tarballs"/lorv_*.tar.gz >lorv-install.log 2>&1 ||
  { cat lorv-install.log; exit 1; }
Rscript "$here/tarball_install_test.R" "$work/lib"
