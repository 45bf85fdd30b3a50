#!/usr/bin/env bash
# Installs the peer (terra) if missing, and runs vorkel and terra side by side.
# Uses vorkel from build/rlib (or $VORKEL_LIB); installs it into a scratch
# library from a copy of kernels/ when neither holds it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if ! dpkg-query -W -f='${Status}' r-cran-terra 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends r-cran-terra
fi
lib="${VORKEL_LIB:-$root/build/rlib}"
if [ ! -f "$lib/vorkel/DESCRIPTION" ]; then
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/lib" "$scratch/vorkel"
  cp -r "$root/kernels/DESCRIPTION" "$root/kernels/NAMESPACE" "$root/kernels/R" "$root/kernels/man" "$scratch/vorkel/"
  mkdir -p "$scratch/vorkel/src"
  cp "$root"/kernels/src/*.cpp "$root"/kernels/src/*.h "$root"/kernels/src/Makevars "$scratch/vorkel/src/"
  R CMD INSTALL -l "$scratch/lib" "$scratch/vorkel" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; exit 1; }
  lib="$scratch/lib"
fi
# terra's class loading chatters about a missing recommended package; keep the figures readable.
Rscript "$root/bench/vorkel/bench_vorkel.R" "$lib" 2>&1 | grep -v "suspicious field assignments"
