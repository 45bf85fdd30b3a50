#!/usr/bin/env bash
# Configures and builds everything into build/ (lorv_lib.so, gridio_gdal.so,
# grid_server, tests, benchmarks, and vorkel installed into build/rlib).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build build -j"$(nproc)"
