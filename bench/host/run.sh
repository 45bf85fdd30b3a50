#!/usr/bin/env bash
# Whole-grid reads and writes through lorv_lib against terra, in one run:
#   readgrid_dbl of a 3000 x 3000 float grid in io mode 2  vs  terra::rast() + values()
#   the same read in io mode 1 over loopback (grid_server)  vs  io mode 2
#   writegrid_dbl of the same size                          vs  terra::writeRaster
# Builds lorv_lib, the grid IO library and the server with the project's CMake
# build (into $LORV_BUILD_DIR, default build/), installs terra when missing.
#
#   bash bench/host/run.sh            LORV_BUILD_DIR=/other/build LORV_JOBS=4 bash bench/host/run.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if ! dpkg-query -W -f='${Status}' r-cran-terra 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends r-cran-terra
fi
build="${LORV_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${LORV_JOBS:-6}" --target lorv_lib gridio_gdal grid_server >/dev/null
# terra's class loading chatters about a missing recommended package; keep the figures readable.
Rscript "$root/bench/host/bench_host.R" "$build" 2>&1 | grep -v "suspicious field assignments"
