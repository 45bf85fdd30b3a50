#!/usr/bin/env bash
# The lorv R package's overhead over the raw .C calls it wraps, on a
# 3000 x 3000 grid, side by side in one run (see bench_rlorv.R):
#   read_grid(name)            vs  .C("R_readgrid_int") / .C("R_readgrid_dbl") into a row-major buffer
#   cost_spread(cost, ...)     vs  .C("R_spread") on the row-major cost buffer (small and large budget)
#   label_patches(classes)     vs  .C("R_patch_scan") on the row-major class buffer
# Each pair is checked to compute the same cells. Then bench_fast.R: the front
# end against the peers an R user would pick (terra for grids, numpy for
# eudist, scipy for patch labels), with peak memory and the memory floor. Builds and installs lorv
# (and vorkel) with the project's CMake build into <build>/rlib.
#   BUILD_DIR  build folder (default: $LORV_BUILD_DIR, else build/ at the top of the tree)
#   JOBS       parallel build jobs (default 4)
#   REPS       repetitions per measurement (default 5; the median is shown)
#   SIZES      grid sides for the terra comparison (default "4000 12000")
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-${LORV_BUILD_DIR:-$root/build}}"

bash "$root/scripts/install_deps.sh" "$root/scripts/deps/rlorv.txt" "$root/scripts/deps/bench-peers.txt"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target rlorv >/dev/null

R_LIBS="$build/rlib" Rscript "$root/bench/rlorv/bench_rlorv.R" "${REPS:-5}" 2>&1 | grep -v "suspicious field assignments"
R_LIBS="$build/rlib" Rscript "$root/bench/rlorv/bench_fast.R" "${REPS:-5}" "${SIZES:-4000 12000}" 2>&1 |
  grep -v "suspicious field assignments"
# label_patches against scipy's label once per class, 4000^2, side by side.
R_LIBS="$build/rlib" Rscript "$root/bench/rlorv/bench_patches.R" "${REPS:-5}" 2>&1 | grep -v "suspicious field assignments"
