#!/usr/bin/env bash
# Grid IO benchmark: a 4000 x 4000 float GeoTIFF grid read and written row by row
# through the binding and gridio_gdal.so, side by side with one GDAL RasterIO of the
# whole band, in one run. Prints the times and the ratios (ours / GDAL).
#   BUILD_DIR  build folder (default: build/ at the top of the tree)
#   MIN_TIME   seconds per benchmark (default 2)
#   JOBS       parallel build jobs (default 4)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
min_time="${MIN_TIME:-2}"

# The peer is GDAL itself, which the build needs anyway.
bash "$root/scripts/install_deps.sh" "$root/scripts/deps/base.txt" "$root/scripts/deps/gridio.txt"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLORV_BENCH=ON >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target gridio_gdal bench_gridio

out="$(mktemp /tmp/bench_gridio_XXXXXX.json)"
trap 'rm -f "$out"' EXIT
"$build/bench_gridio" --benchmark_min_time="$min_time" --benchmark_out="$out" --benchmark_out_format=json

/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
print()
for what, ours, peer in (("read", "BM_GridioReadRows", "BM_GdalReadWhole"),
                         ("write", "BM_GridioWriteRows", "BM_GdalWriteWhole")):
    print(f"{what:5s}: gridio rows {runs[ours]:7.1f} ms, GDAL one RasterIO {runs[peer]:7.1f} ms, "
          f"ratio {runs[ours] / runs[peer]:.2f}")
if "BM_GdalReadRowByRow" in runs:
    print(f"read : GDAL row by row {runs['BM_GdalReadRowByRow']:7.1f} ms "
          f"(ratio to one RasterIO {runs['BM_GdalReadRowByRow'] / runs['BM_GdalReadWhole']:.2f})")
PY
