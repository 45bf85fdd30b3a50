#!/usr/bin/env bash
# Box kernels and the raster chain side by side, in one run:
#   bench_box.R      running sums vs scipy's uniform_filter pair and terra::focal
#   bench_raster.R   12,000^2 SpatRaster: lorv kernel_smooth 7 + upscale 4 vs
#                    terra focal + aggregate, each side in its own process
#                    (peak memory), alternated, results compared
#   running_accuracy.R  the running sums' largest difference from the direct sum
# Needs the build's rlib (vorkel and lorv installed by the project's build).
#   BUILD_DIR (default build/), RASTER_N (default 12000), RASTER_REPS (default 2)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-${LORV_BUILD_DIR:-$root/build}}"
here="$root/bench/vorkel"
lib="$build/rlib"
echo "cores $(nproc); load $(cut -d' ' -f1-3 /proc/loadavg)"
Rscript "$here/bench_box.R" "$lib" /usr/bin/python3 2>&1 | grep -v "suspicious field assignments"
Rscript "$here/running_accuracy.R" "$lib"
n="${RASTER_N:-12000}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
for rep in $(seq "${RASTER_REPS:-2}"); do
  LORV_THREADS= Rscript "$here/bench_raster.R" ours "$lib" "$tmp/ours.f64" "$n" 2>&1 | grep -v "suspicious"
  Rscript "$here/bench_raster.R" terra "$lib" "$tmp/terra.f64" "$n" 2>&1 | grep -v "suspicious"
done
Rscript -e '
a <- readBin(commandArgs(TRUE)[1], "double", 1e9); b <- readBin(commandArgs(TRUE)[2], "double", 1e9)
ok <- is.finite(a) & is.finite(b)
cat(sprintf("results: %d cells each %d, same missing cells %s, max |difference| %.3g\n", length(a), length(b),
            identical(is.finite(a), is.finite(b)), max(abs(a[ok] - b[ok]))))' "$tmp/ours.f64" "$tmp/terra.f64"
echo "load after $(cut -d' ' -f1-3 /proc/loadavg)"
