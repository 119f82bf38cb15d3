#!/usr/bin/env bash
# Median wall time of `zmxsim run DIR -- /bin/true`: the set-up and tear-down every scenario test pays.
#   bench/sim_run_timing.sh [BUILD_DIR] [RUNS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${2:-20}
zmxsim=$build/sim/bin/zmxsim
[ -x "$zmxsim" ] || { echo "sim_run_timing: $zmxsim not built" >&2; exit 2; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/zmxsim-timing-XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$zmxsim" create "$dir/app" --model x86 --usb 16M >/dev/null
"$zmxsim" run "$dir/app" -- /bin/true  # warm-up
times=()
for ((i = 0; i < runs; i++)); do
  start=$(date +%s%N)
  "$zmxsim" run "$dir/app" -- /bin/true
  end=$(date +%s%N)
  times+=($(((end - start) / 1000)))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
median=${sorted[$((runs / 2))]}
printf 'zmxsim run -- /bin/true: median %d.%03d ms over %d runs (min %d.%03d, max %d.%03d)\n' \
  $((median / 1000)) $((median % 1000)) "$runs" $((sorted[0] / 1000)) $((sorted[0] % 1000)) \
  $((sorted[runs - 1] / 1000)) $((sorted[runs - 1] % 1000))
