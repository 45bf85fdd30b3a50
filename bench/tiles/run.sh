#!/usr/bin/env bash
# Tiled lorv (kernel_smooth 9x9, upscale by 4, label_patches of 3 classes) on a
# float grid on disk made by the bench, against terra's focal, aggregate and
# patches on the same file-backed raster, side by side in one run, results
# checked; time against workers and peak resident memory of every process.
#   SIZES    grid edges in cells (default "10000 20000"); 40000 takes 6.4 GB on disk
#            for the input and as much for each full-size output
#   FORMAT   "tif" (default: GeoTIFF input, lorv writing GeoTIFFs) or "grid" (ESRI
#            grids in and out; a float ESRI grid holds up to about 32,000²)
#   WORKERS  worker counts (default "1,2,4,8,15")
#   TERRA    "terra" (default) or "noterra"; OPS: smooth,upscale,labels (default all)
#   TERRA_PATCHES_MAX  largest edge at which terra's patches runs (default 5000: it takes
#            over 20 minutes for one class of a 10,000² grid here)
#   BUILD_DIR  build folder (default: $LORV_BUILD_DIR, else build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-${LORV_BUILD_DIR:-$root/build}}"
bash "$root/scripts/install_deps.sh" "$root/scripts/deps/rlorv.txt"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target rlorv >/dev/null
df -h "${TMPDIR:-/tmp}" | tail -1
for n in ${SIZES:-10000 20000}; do
  R_LIBS="$build/rlib" Rscript "$root/bench/tiles/bench_tiles.R" "$n" "${WORKERS:-1,2,4,8,15}" "${TERRA:-terra}"
done
