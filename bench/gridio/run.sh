#!/usr/bin/env bash
# Grid IO benchmark, in one run: a 4000 x 4000 float grid written row by row through the
# binding and gridio_gdal.so as an ESRI binary grid, against GDAL writing the same cells
# to an uncompressed GeoTIFF with one RasterIO; our grid read back through GDAL's AIG
# driver against GDAL reading the GeoTIFF (one RasterIO each); and the library's own
# row-by-row read; and one 256 x 256 block written into a 10000 x 10000 float grid in
# place (durably, and with the syncs skipped) against the same update written whole.
# Prints the machine (cores, LORV_THREADS, load), times and ratios.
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

echo "cores: $(nproc), LORV_THREADS: ${LORV_THREADS:-unset}, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
out="$(mktemp /tmp/bench_gridio_XXXXXX.json)"
trap 'rm -f "$out" "$out.txt"' EXIT
"$build/bench_gridio" --benchmark_min_time="$min_time" --benchmark_out="$out" --benchmark_out_format=json | tee "$out.txt"


/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
print()
for what, ours, peer, aim in (("write", "BM_GridioWriteEsriRows", "BM_GdalWriteGeoTiff", 1.2),
                              ("read", "BM_AigReadOurs", "BM_GdalReadGeoTiff", 1.5)):
    r = runs[ours] / runs[peer]
    print(f"{what:5s}: ours {runs[ours]:7.1f} ms, GDAL GeoTIFF one RasterIO {runs[peer]:7.1f} ms, "
          f"ratio {r:.2f} (aim <= {aim})")
print(f"rows : gridio row by row read of the ESRI grid {runs['BM_GridioReadRows']:7.1f} ms")
inplace, whole = runs["BM_BlockUpdateInPlace"], runs["BM_BlockUpdateWholeRewrite"]
nosync = runs["BM_BlockUpdateInPlaceNoSync"]
print(f"block: one 256 x 256 block into a 10000 x 10000 float grid, in place {inplace:8.2f} ms "
      f"(syncs skipped {nosync:8.2f} ms), written whole {whole:8.1f} ms, {whole / inplace:.0f}x (aim >= 20x)")
PY
grep '^paired' "$out.txt" || true
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
