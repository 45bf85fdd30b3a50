#!/usr/bin/env bash
# Builds the ESRI tile decoder fuzz target with Debian's clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs it, seeded with the tiles of
# the bundled grids.
#   bash gridio/fuzz/run.sh [seconds] [build dir] [libFuzzer options...]
# e.g. run.sh 300 /tmp/fuzz-tiles -jobs=2 -workers=2
# Not part of the default build or the test command.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
secs="${1:-300}"
out="${2:-$root/build-fuzz-tiles}"
shift $(( $# > 2 ? 2 : $# ))
mkdir -p "$out/corpus"
# Seeds: every tile body of the bundled grids, behind a first byte picking height 16.
/usr/bin/python3 - "$root/tests/data" "$out/corpus" <<'PY'
import os, struct, sys
data, corpus = sys.argv[1], sys.argv[2]
for grid in ("wind", "ndvi"):
    idx = open(os.path.join(data, grid, "w001001x.adf"), "rb").read()
    tiles = open(os.path.join(data, grid, "w001001.adf"), "rb").read()
    for t in range((len(idx) - 100) // 8):
        off, size = struct.unpack(">ii", idx[100 + 8 * t:108 + 8 * t])
        if size:
            with open(os.path.join(corpus, f"{grid}-{t}"), "wb") as f:
                f.write(b"\x02" + tiles[2 * off + 2:2 * off + 2 + 2 * size])
PY
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" "$here/fuzz_tiles.cpp" "$root/gridio/esri_tiles.cpp" -o "$out/fuzz_tiles"
cd "$out"  # with -jobs, libFuzzer writes its fuzz-<n>.log files here
"$out/fuzz_tiles" -max_total_time="$secs" -rss_limit_mb=2048 -malloc_limit_mb=64 -max_len=70000 \
  -print_final_stats=1 -artifact_prefix="$out/" "$@" "$out/corpus"
