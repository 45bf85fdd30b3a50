#!/usr/bin/env bash
# Installs what is missing, builds, and runs the R demo on the bundled grids.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install_deps.sh
bash scripts/build.sh
Rscript scripts/demo.R
