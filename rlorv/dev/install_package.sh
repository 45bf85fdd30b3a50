#!/usr/bin/env bash
# Builds the staged package (vignette included) and installs it into the
# library folder; vorkel, which lorv imports, is already there.
set -euo pipefail
stage="$1"
lib="$2"
cd "$stage"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
R CMD build --no-manual lorv >build.log 2>&1 || { cat build.log; exit 1; }
R CMD INSTALL --no-multiarch -l "$lib" lorv_*.tar.gz >install.log 2>&1 || { cat install.log; exit 1; }
