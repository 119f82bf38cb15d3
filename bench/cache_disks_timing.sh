#!/bin/bash
# What `zmxsim run --cache-disks` costs: the whole update of a `zmxsim mkpatch` patch on each model,
# plain, recorded (--cache-disks) and recorded for the kill matrix (--cache-disks --settle-actions),
# each from a fresh copy of the appliance, RUNS times; prints the median wall time of each and the size
# of the recording. All runs count actions (the recording's marks need the tracer).
#
# usage: bench/cache_disks_timing.sh [BUILD_DIR] [RUNS] [--models "x86 emmc flash"]
set -u
BUILD=build
RUNS=5
MODELS="x86 emmc flash"
ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --models) MODELS=$2; shift 2 ;;
    *) ARGS+=("$1"); shift ;;
  esac
done
[ ${#ARGS[@]} -ge 1 ] && BUILD=${ARGS[0]}
[ ${#ARGS[@]} -ge 2 ] && RUNS=${ARGS[1]}
BUILD=$(realpath "$BUILD")
ZMXSIM=$BUILD/sim/bin/zmxsim
[ -x "$ZMXSIM" ] || { echo "no $ZMXSIM: build first" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "$0 must run as root" >&2; exit 2; }
WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/cache-disks-timing.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-6s %-26s %10s %12s\n' model mode median_s recording
for model in $MODELS; do
  "$ZMXSIM" create "$WORK/$model.ref" --model "$model" --build 8451 --volume 256M >/dev/null || exit 2
  "$ZMXSIM" mkpatch "$WORK/$model.patch" --model "$model" --updater "$BUILD/updater/updater" --image vendor:5000 >/dev/null || exit 2
  for mode in plain "--cache-disks" "--cache-disks --settle-actions"; do
    opts=(--count-actions)
    [ "$mode" != plain ] && read -r -a more <<<"$mode" && opts+=("${more[@]}")
    times=""
    for _ in $(seq "$RUNS"); do
      rm -rf "$WORK/run" "$WORK/patch"
      cp -a --sparse=always "$WORK/$model.ref" "$WORK/run"
      cp -a "$WORK/$model.patch" "$WORK/patch"
      start=$(date +%s.%N)
      "$ZMXSIM" run "$WORK/run" --keep-tmp --fast-time --bind "$BUILD" --bind "$WORK/patch" "${opts[@]}" \
        -- "$WORK/patch/updater" >/dev/null 2>&1 || echo "$model $mode: the update failed" >&2
      times+="$(echo "$(date +%s.%N) - $start" | bc)"$'\n'
    done
    size=$(du -cb "$WORK"/run/records/*.rec 2>/dev/null | tail -1 | cut -f1)
    printf '%-6s %-26s %10.2f %12s\n' "$model" "$mode" "$(printf '%s' "$times" | median)" "${size:-0}"
  done
done
