#!/usr/bin/env bash
# Makes the self-contained source tarballs of the two R packages:
#
#   bash rlorv/dev/make_tarball.sh [OUT_DIR]      (OUT_DIR defaults to the current folder)
#
# leaves OUT_DIR/vorkel_<version>.tar.gz and OUT_DIR/lorv_<version>.tar.gz.
# The lorv tarball carries copies of the C++ sources of lorv_lib.so,
# gridio_gdal.so and grid_server under src/cpp/ (the repository keeps one copy
# of every file; this copy is made here), so that R CMD INSTALL of it alone
# builds everything. Every .cpp and .h of each source folder is taken, as the
# CMake build globs them.
#
# R CMD build installs lorv to build its vignette, and lorv imports vorkel: a
# vorkel already in R's library path is used, else the fresh vorkel tarball is
# installed into a library in the staging folder for the build.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
out="${1:-$PWD}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
# Staged in a folder of its own, removed at the end.
stage="$(mktemp -d "${TMPDIR:-/tmp}/lorv_tarball.XXXXXX")"
trap 'rm -rf "$stage"' EXIT

# Never point the build at a CMake build's libraries.
unset LORV_LIB_DIR

# vorkel: already a plain source package.
(cd "$stage" && R CMD build --no-manual "$repo/kernels" >vorkel-build.log 2>&1) ||
  { cat "$stage/vorkel-build.log"; exit 1; }
vorkel_tarball="$(cd "$stage" && ls vorkel_*.tar.gz)"
cp "$stage/$vorkel_tarball" "$out/"

# lorv: the package folder without its development scripts ...
pkg="$stage/lorv"
mkdir -p "$pkg"
(cd "$repo/rlorv" && tar cf - --exclude=./dev --exclude='*.o' --exclude='*.so' .) | (cd "$pkg" && tar xf -)
rm -rf "$pkg/inst/lib" "$pkg/src/cpp" "$pkg/src/Makevars"

# ... and the C++ sources, folder by folder.
for dir in platform algorithms grd_svr/packets grd_svr/gio grd_svr/service grd_svr/client host gridio server; do
  [ -d "$repo/$dir" ] || { echo "make_tarball: $repo/$dir is missing" >&2; exit 1; }
  mkdir -p "$pkg/src/cpp/$dir"
  find "$repo/$dir" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.map' \) \
    -exec cp {} "$pkg/src/cpp/$dir/" \;
done

if ! Rscript -e 'quit(status = !requireNamespace("vorkel", quietly = TRUE))' >/dev/null 2>&1; then
  mkdir -p "$stage/lib"
  R CMD INSTALL --no-multiarch -l "$stage/lib" "$out/$vorkel_tarball" >"$stage/vorkel-install.log" 2>&1 ||
    { cat "$stage/vorkel-install.log"; exit 1; }
  export R_LIBS="$stage/lib${R_LIBS:+:$R_LIBS}"
fi

# The compile is parallel: as many jobs as cores, six at most.
jobs="$(nproc 2>/dev/null || echo 2)"
[ "$jobs" -le 6 ] || jobs=6
export MAKEFLAGS="${MAKEFLAGS:--j$jobs}"
(cd "$stage" && R CMD build --no-manual lorv >lorv-build.log 2>&1) || { cat "$stage/lorv-build.log"; exit 1; }
lorv_tarball="$(cd "$stage" && ls lorv_*.tar.gz)"
cp "$stage/$lorv_tarball" "$out/"
echo "$out/$vorkel_tarball"
echo "$out/$lorv_tarball"
