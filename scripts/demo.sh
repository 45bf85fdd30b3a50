#!/usr/bin/env bash
# Installs what is missing, builds, and runs the R demo on the bundled grids.
#
#   bash scripts/demo.sh                                   builds into build/ (scripts/build.sh)
#   LORV_BUILD_DIR=/path/to/build bash scripts/demo.sh     builds into that folder instead
#   LORV_JOBS=4 ...                                        parallel jobs of that build (default: all cores)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install_deps.sh
if [ -z "${LORV_BUILD_DIR:-}" ]; then
  bash scripts/build.sh
  build="$root/build"
else
  build="$LORV_BUILD_DIR"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  # Only what the demo runs: the library, the grid IO library, the server, vorkel and lorv.
  cmake --build "$build" -j"${LORV_JOBS:-$(nproc)}" --target lorv_lib gridio_gdal grid_server vorkel rlorv
fi
LORV_BUILD_DIR="$build" Rscript scripts/demo.R
