#!/usr/bin/env bash
# The installed library must export the three .Call entries by name and no
# registration routine (R looks the entries up by name).
set -euo pipefail
so="$1"
[ -f "$so" ] || { echo "no library at $so"; exit 1; }
syms="$(nm -D --defined-only "$so" | awk '{print $NF}')"
status=0
for name in vorkel_calckernelc vorkel_kernelsmoothc vorkel_upscalec; do
  if ! grep -qx "$name" <<<"$syms"; then echo "missing export: $name"; status=1; fi
done
if grep -qx "R_init_vorkel" <<<"$syms"; then echo "unexpected export: R_init_vorkel"; status=1; fi
if grep -q "^_vorkel_" <<<"$syms"; then echo "unexpected generated exports: $(grep '^_vorkel_' <<<"$syms" | tr '\n' ' ')"; status=1; fi
[ "$status" -eq 0 ] && echo "exports: $(grep '^vorkel_' <<<"$syms" | tr '\n' ' ')"
exit "$status"
