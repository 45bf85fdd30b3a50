#!/usr/bin/env bash
# Builds the decoder fuzz target with Debian's clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it, seeded with the golden bodies.
#   bash grd_svr/packets/fuzz/run.sh [seconds] [build dir] [libFuzzer options...]
# e.g. run.sh 300 /tmp/fuzz-packets -jobs=2 -workers=2
# Not part of the default build or the test command.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
secs="${1:-300}"
out="${2:-$root/build-fuzz-packets}"
shift $(( $# > 2 ? 2 : $# ))
mkdir -p "$out/corpus"
# Seeds: the golden bodies and the earlier finds (kept as regression cases).
cp -n "$root"/tests/data/packets/*.bin "$root"/tests/data/packets/fuzz/*.bin "$out/corpus/" 2>/dev/null || true
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" \
  "$here/fuzz_decode.cpp" "$root/grd_svr/packets/GSvrPackets.cpp" "$root/grd_svr/packets/GSvrArchive.cpp" \
  "$root/grd_svr/packets/GSvrWire.cpp" -lboost_serialization -o "$out/fuzz_decode"
# 2 GB of RSS and 16 MB per allocation: a body here is at most 4 KB, so any
# allocation near the limit is one driven by an unchecked count.
cd "$out"  # with -jobs, libFuzzer writes its fuzz-<n>.log files here
"$out/fuzz_decode" -max_total_time="$secs" -rss_limit_mb=2048 -malloc_limit_mb=16 -max_len=4096 \
  -print_final_stats=1 -dict="$here/packets.dict" -artifact_prefix="$out/" "$@" "$out/corpus"
