#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (C++ and R); fails on any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install_deps.sh
for hook in scripts/deps/*.sh; do
  [ -e "$hook" ] || continue
  bash "$hook" || echo "optional set-up $hook did not complete; the tests that need it skip"
done
bash scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 1200
