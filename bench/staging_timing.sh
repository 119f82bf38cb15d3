#!/usr/bin/env bash
# Staging of a system archive compared with `xz -cd > file` alone, in one simulated appliance run:
#   bench/staging_timing.sh [BUILD_DIR] [RUNS] [ARCHIVE_MIB]
# Per round (RUNS, default 5) the baseline `xz -cd ARCHIVE > /volume1/base.tar`, the same followed by an
# fsync of the file (`sync FILE`: what a staged archive that survives a power cut costs at the least),
# the staging's decompression step (bench/timing_stage_archive: forked xz, progress once a second, woken
# when xz ends) and a whole `updater -x` of a noflash patch with the same archive run one after the other
# on the same volume; the medians and their ratios are printed, with the peak resident size of the
# staging process. Then one more whole update, with the updater's own peak resident size (VmHWM,
# sampled while it runs).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${2:-5}
mib=${3:-512}
zmxsim=$build/sim/bin/zmxsim
tool=$build/bench/timing_stage_archive
for f in "$zmxsim" "$tool" "$build/updater/updater"; do
  [ -x "$f" ] || { echo "staging_timing: $f not built" >&2; exit 2; }
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/zmx-staging-timing-XXXXXX")
trap 'rm -rf "$dir"' EXIT

echo "making a patch with a $mib MiB system archive..." >&2
"$zmxsim" mkpatch "$dir/patch" --model x86 --noflashupdate --system-size $((mib * 1024)) \
  --updater "$build/updater/updater" >/dev/null
extract=$(sed -n 's/^extractsize="\(.*\)"/\1/p' "$dir/patch/VERSION")
"$zmxsim" create "$dir/app" --model x86 --volume $((mib * 3 + 256))M --sys-sectors $(((mib + 64) * 2048)) >/dev/null

# One appliance run for all rounds, so both sides see the same volume, page cache and load.
"$zmxsim" run "$dir/app" --bind "$dir" --bind "$build" -- /bin/sh -c '
  archive=$1 tool=$2 extract=$3 runs=$4 patch=$5
  cat "$archive" >/dev/null  # both sides read the archive from the page cache
  now() { date +%s%N; }
  for i in $(seq "$runs"); do
    start=$(now); /usr/bin/xz -cd "$archive" > /volume1/base.tar; end=$(now)
    echo "baseline $(( (end - start) / 1000000 ))"
    rm -f /volume1/base.tar; sync
    start=$(now); /usr/bin/xz -cd "$archive" > /volume1/base.tar && sync /volume1/base.tar; end=$(now)
    echo "synced $(( (end - start) / 1000000 ))"
    rm -f /volume1/base.tar; sync
    out=$("$tool" "$archive" /volume1/ZarnUpgrade.tar "$extract")
    echo "staging $(echo "$out" | sed "s/seconds=\([0-9]*\)\.\([0-9]*\).*/\1\2/") ${out##*maxrss_kb=}"
    rm -f /volume1/ZarnUpgrade.tar; sync
    start=$(now); "$patch/updater" -x >/dev/null 2>&1; rc=$?; end=$(now)
    echo "update $(( (end - start) / 1000000 )) $rc"
    rm -f /volume1/ZarnUpgrade.tar /volume1/checksum.zarn; sync
  done' sh "$dir/patch/hda1.tgz" "$tool" "$extract" "$runs" "$dir/patch" >"$dir/rounds"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
base=$(awk '$1 == "baseline" { print $2 }' "$dir/rounds" | median)
synced=$(awk '$1 == "synced" { print $2 }' "$dir/rounds" | median)
stage=$(awk '$1 == "staging" { print $2 }' "$dir/rounds" | median)
update=$(awk '$1 == "update" { print $2 }' "$dir/rounds" | median)
failed=$(awk '$1 == "update" && $3 != 0' "$dir/rounds" | wc -l)
rss=$(awk '$1 == "staging" { print $3 }' "$dir/rounds" | sort -n | tail -1)
printf 'xz -cd > file:             median %d ms over %d rounds\n' "$base" "$runs"
printf 'xz -cd > file; fsync:      median %d ms\n' "$synced"
printf 'staging decompression:     median %d ms, peak RSS %d KiB\n' "$stage" "$rss"
printf 'whole update (-x):         median %d ms (%d of %d failed)\n' "$update" "$failed" "$runs"
awk -v s="$stage" -v b="$base" 'BEGIN { printf "ratio staging / xz:        %.3f\n", s / b }'
awk -v u="$update" -v b="$synced" 'BEGIN { printf "ratio update / xz+fsync:   %.3f\n", u / b }'

# The whole update with a forced decompression, and the updater's own peak resident size.
"$zmxsim" run "$dir/app" --bind "$dir" -- /bin/sh -c '
  start=$(date +%s%N)
  "$1/updater" -x & pid=$!
  while kill -0 $pid 2>/dev/null; do
    hwm=$(sed -n "s/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p" /proc/$pid/status 2>/dev/null) && [ -z "$hwm" ] || peak=$hwm
    sleep 0.1
  done
  wait $pid; rc=$?
  end=$(date +%s%N)
  echo "whole update (-x):         exit $rc in $(( (end - start) / 1000000 )) ms, updater peak RSS ${peak:-?} KiB"' sh "$dir/patch"
