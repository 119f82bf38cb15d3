#!/usr/bin/env bash
# What the flash roll-back writes: a whole update on the flash model (a patch with zImage, rd.bin and
# vendor) whose flash fails as an mtd fault plan says, counted with `zmxsim run --count-actions`. Prints,
# per plan, the exit status, the flash erase requests and write calls on /dev/mtd* of the whole run
# and of the part after the first failed flash request (erase, geometry, directory entry; "-" when only
# writes failed), and boot-check's flash and state words.
# Needs root, loop devices and /dev/fuse.
#   bench/flash_rollback_writes.sh [BUILD_DIR] [--updater FILE] [PLAN...]
# A PLAN is the text of DIR/faults/mtd, "\n" between rules. Default plans: the first request (the
# window of zImage) fails; zImage's writes always fail; vendor, the third partition, fails three times.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
if [ $# -gt 0 ] && [ -d "$1" ]; then build=$1; shift; fi
updater=$build/updater/updater
if [ "${1:-}" = --updater ]; then updater=$2; shift 2; fi
plans=("$@")
[ ${#plans[@]} -gt 0 ] || plans=('geometry mtd1 1 fail\n' 'write mtd1 1+ fail\n'
                                 'write mtd3 1 fail\nwrite mtd3 2 fail\nwrite mtd3 3 fail\n')
zmxsim=$build/sim/bin/zmxsim
[ -x "$zmxsim" ] && [ -x "$updater" ] || { echo "flash_rollback_writes: build $build first" >&2; exit 2; }

work=$(mktemp -d /var/tmp/flash-rollback-writes.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$zmxsim" create "$work/ref" --model flash --build 8451 --volume 256M >/dev/null
"$zmxsim" mkpatch "$work/patch.ref" --model flash --updater "$updater" --image vendor:5000 --seed 5 \
  --cksum "$build/tools/cksum/cksum" >/dev/null

printf '%-58s %4s %14s %14s  %s\n' "plan" "exit" "erases/writes" "after failure" "boot-check"
for plan in "${plans[@]}"; do
  rm -rf "$work/run" "$work/patch"
  cp -a --sparse=always "$work/ref" "$work/run"
  cp -a "$work/patch.ref" "$work/patch"
  mkdir -p "$work/run/faults"
  printf "$plan" > "$work/run/faults/mtd"
  status=0
  "$zmxsim" run "$work/run" --keep-tmp --fast-time --count-actions --bind "$work" -- "$work/patch/updater" \
    >/dev/null 2>&1 || status=$?
  mtd=$work/run/records/mtd.log
  actions=$work/run/records/actions.log
  # The update's first failed request, and what the flash got from then on.
  first=$(grep -n -m1 -- '-> E' "$mtd" | cut -d: -f1 || true)
  erases=$(grep -c MEMERASE "$mtd" || true)
  writes=$(awk '$5 ~ /^\/dev\/mtd/ && $4 ~ /write/' "$actions" | wc -l)
  # Failed writes are not in mtd.log: only a failed request gives a point to count from.
  after_erases=- after_writes=-
  if [ -n "$first" ]; then
    after_writes=0
    after_erases=$(tail -n +"$first" "$mtd" | grep -c MEMERASE || true)
    # The request that failed is an action too; the flash writes after it.
    req=$(sed -n "${first}p" "$mtd" | awk '{print $1, $2}')
    n=$(awk -v dev="/dev/${req% *}" -v call="${req#* }" \
      '$4 == "ioctl" && $5 == call && $6 == dev {print $1}' "$actions" | head -1)
    [ -n "$n" ] && after_writes=$(awk -v n="$n" '$1 > n && $5 ~ /^\/dev\/mtd/ && $4 ~ /write/' "$actions" | wc -l)
  fi
  words=$("$zmxsim" boot-check "$work/run" --reference "$work/ref" --patch "$work/patch.ref" 2>/dev/null |
    head -1 | grep -o 'flash=[a-z]*\|state=[a-z]*' | tr '\n' ' ' || true)
  printf '%-58s %4s %6s/%-7s %6s/%-7s  %s\n' "$(printf '%s' "$plan" | sed 's/\\n/; /g')" "$status" \
    "$erases" "$writes" "$after_erases" "$after_writes" "$words"
done
