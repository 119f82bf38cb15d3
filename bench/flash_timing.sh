#!/usr/bin/env bash
# Throughput of the simulated flash: `flashcp -v` (erase, write, read back) of a 4 MiB image to a
# partition served by zmxsim-devd, and a plain dd read of that partition. Needs root and /dev/fuse.
#   bench/flash_timing.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
rounds=${2:-5}
devd=$build/sim/bin/zmxsim-devd
[ -x "$devd" ] || { echo "flash_timing: $devd not built" >&2; exit 2; }
command -v flashcp >/dev/null || { echo "flash_timing: flashcp (mtd-utils) not installed" >&2; exit 2; }

work=$(mktemp -d /tmp/zmxsim-flash-timing.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$devd" create "$work" --flash-size 16M --erase-size 128K
mkdir "$work/mnt"
exec 3> "$work/ready"
"$devd" serve "$work" "$work/mnt" --no-tty --ready-fd 3 &
pid=$!
exec 3>&-
for _ in $(seq 100); do grep -q ready "$work/ready" && break; sleep 0.05; done
grep -q ready "$work/ready" || { echo "flash_timing: daemon did not start" >&2; exit 1; }

size=$((4 << 20))
head -c "$size" /dev/urandom > "$work/image"
now() { date +%s%N; }
mbps() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.1f", (b / 1048576) / (ns / 1e9) }'; }

best_cp=0 best_rd=0
for _ in $(seq "$rounds"); do
  t0=$(now)
  flashcp -v "$work/image" "$work/mnt/mtd1" > /dev/null
  t1=$(now)
  dd if="$work/mnt/mtd1" of=/dev/null bs=1M count=4 status=none
  t2=$(now)
  cp_ns=$((t1 - t0)) rd_ns=$((t2 - t1))
  if [ "$best_cp" = 0 ] || [ "$cp_ns" -lt "$best_cp" ]; then best_cp=$cp_ns; fi
  if [ "$best_rd" = 0 ] || [ "$rd_ns" -lt "$best_rd" ]; then best_rd=$rd_ns; fi
done
cmp -n "$size" "$work/image" "$work/mnt/mtd1"

echo "flashcp -v 4 MiB to simulated mtd1: $(mbps "$size" "$best_cp") MB/s (best of $rounds, $((best_cp / 1000000)) ms)"
echo "dd read 4 MiB of simulated mtd1 (bs=1M): $(mbps "$size" "$best_rd") MB/s (best of $rounds, $((best_rd / 1000000)) ms)"
