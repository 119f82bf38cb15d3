#!/usr/bin/env bash
# Throughput of `cksum -o 3` on a cached 512 MiB file, next to `cat FILE > /dev/null` (the read cost
# alone) and GNU cksum, measured in the same run. Prints each tool's best of several runs and the ratios.
#   bench/cksum_throughput.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
size_mib=${2:-512}
runs=${3:-5}
ours=$build/tools/cksum/cksum
[ -x "$ours" ] || { echo "cksum_throughput: $ours not built" >&2; exit 2; }
gnu=$(command -v cksum || true)
if [ -n "$gnu" ] && ! "$gnu" --version 2>/dev/null | grep -q 'GNU coreutils'; then gnu=; fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/cksum_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
file=$work/data
# Random data, so that no tool can profit from a pattern.
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null   # into the page cache

elapsed() {  # wall time of one run in nanoseconds
  local t0 t1
  t0=$(date +%s%N)
  "$@" > /dev/null
  t1=$(date +%s%N)
  echo $((t1 - t0))
}
mibps() { awk -v ns="$1" -v mib="$size_mib" 'BEGIN { printf "%.0f", mib / (ns / 1e9) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }
min() { if [ -z "$1" ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }

# The tools take turns in every round, so a busy moment of the machine hits all of them alike.
t_cat= t_ours= t_gnu=
for ((i = 0; i < runs; i++)); do
  t_cat=$(min "$t_cat" "$(elapsed cat "$file")")
  t_ours=$(min "$t_ours" "$(elapsed "$ours" -o 3 "$file")")
  [ -z "$gnu" ] || t_gnu=$(min "$t_gnu" "$(elapsed "$gnu" "$file")")
done
echo "file:        ${size_mib} MiB, cached, best of $runs runs"
echo "cat:         $(mibps "$t_cat") MiB/s"
echo "cksum -o 3:  $(mibps "$t_ours") MiB/s  ($(ratio "$t_ours" "$t_cat") x cat)"
if [ -n "$gnu" ]; then
  echo "GNU cksum:   $(mibps "$t_gnu") MiB/s  ($(ratio "$t_gnu" "$t_cat") x cat)"
  echo "cksum -o 3 / GNU cksum: $(ratio "$t_ours" "$t_gnu") x"
else
  echo "GNU cksum:   not installed"
fi
