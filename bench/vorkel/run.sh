#!/usr/bin/env bash
# vorkel against terra on the same data, in one run (see bench_vorkel.R):
#   kernelsmoothc 2000 x 2000, 10 % NA, 9 x 9 kernel   vs  terra::focal (same renormalised mean)
#   upscalec 4000 x 4000, factor 4                     vs  terra::aggregate(fun = "mean", na.rm = TRUE)
#                                                          and one plain read of the input
# each for LORV_THREADS = 1, 2, 4, 8 and unset (all cores), with the cores and
# the load average printed beside the figures.
# Builds and installs vorkel with the project's CMake build (into <build>/rlib)
# and installs the peer (terra) when dpkg does not have it.
#   BUILD_DIR  build folder (default: $LORV_BUILD_DIR, else build/ at the top of the tree)
#   JOBS       parallel build jobs (default 4)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-${LORV_BUILD_DIR:-$root/build}}"

bash "$root/scripts/install_deps.sh" "$root/scripts/deps/vorkel.txt"
if ! dpkg-query -W -f='${Status}' r-cran-terra 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends r-cran-terra
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target vorkel >/dev/null

# terra's class loading chatters about a missing recommended package; keep the figures readable.
Rscript "$root/bench/vorkel/bench_vorkel.R" "$build/rlib" 2>&1 | grep -v "suspicious field assignments"

# Box kernels against scipy and terra, and the 12,000^2 raster chain (see run_box.sh).
bash "$root/bench/vorkel/run_box.sh"
