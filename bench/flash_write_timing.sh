#!/usr/bin/env bash
# The updater's flash writer (UPDTDoPatch: erase, write, verify, directory entry) against `flashcp -v`
# on the same 4 MiB image and the same simulated partition, in one run. Goal: ratio <= 1.0.
#   bench/flash_write_timing.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
prog=$build/bench/bench_flash_write
[ -x "$prog" ] || { echo "flash_write_timing: $prog not built" >&2; exit 2; }
out=$("$prog" --benchmark_format=csv 2>/dev/null)
echo "$out" | grep -E '^"?BM_' | grep -v ',true,' | cut -d, -f1,3 | tr -d '"'
# A benchmark that could not set up reports why in its row ("...,true,"MESSAGE"").
echo "$out" | awk -F, '/^"?BM_.*,true,/ { m = $0; sub(/.*,true,/, "", m); n = $1; gsub(/"/, "", m); gsub(/"/, "", n)
    printf "flash_write_timing: %s did not run: %s\n", n, m > "/dev/stderr"; next }
  /BM_UpdaterFlashWriter/ { u = $3 } /BM_FlashcpVerify/ { f = $3 }
  END { if (u == "" || f == "") { print "flash_write_timing: a benchmark did not run" > "/dev/stderr"; exit 1 }
        printf "updater writer / flashcp -v wall time: %.2fx\n", u / f }'
