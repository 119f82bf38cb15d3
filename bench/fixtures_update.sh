#!/bin/bash
# The plain update on every fixture of `zmxsim fixture list` and every model it applies to: the fixture
# made, the update run from its fixture.conf, and what the next boot would find.
#
# usage: bench/fixtures_update.sh [BUILD_DIR] [--models "x86 emmc flash"] [--fixtures "NAME..."]
#                                 [--patch PATCH] [--keep]
#
# --patch runs the fixtures that take a user's patch with PATCH (the others are skipped). Prints one row
# per fixture and model: the update's exit status and final progress record, how staging placed the
# system archive (unpack, move or none) and whether the reboot program was replaced (from the system
# log), boot-check's words, and the seconds spent making the fixture and running the update. A fixture
# whose update does not exit 0 is a finding about the updater. Exit status 0 when every update exits 0
# and ends state=new, 1 otherwise. Needs root, loop devices and FUSE. Not a timed test.
set -u

BUILD=build
MODELS="x86 emmc flash"
FIXTURES=""
PATCH=""
KEEP=0
while [ $# -gt 0 ]; do
  case "$1" in
    --models) MODELS=$2; shift 2 ;;
    --fixtures) FIXTURES=$2; shift 2 ;;
    --patch) PATCH=$(realpath "$2"); shift 2 ;;
    --keep) KEEP=1; shift ;;
    -*) echo "usage: $0 [BUILD_DIR] [--models LIST] [--fixtures LIST] [--patch PATCH] [--keep]" >&2; exit 2 ;;
    *) BUILD=$1; shift ;;
  esac
done
BUILD=$(realpath "$BUILD")
ZMXSIM=$BUILD/sim/bin/zmxsim
[ -x "$ZMXSIM" ] || { echo "no $ZMXSIM: build first" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "$0 must run as root" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/fixtures-update.XXXXXX")
cleanup() { [ "$KEEP" = 1 ] && echo "kept $WORK" >&2 || rm -rf "$WORK"; }
trap cleanup EXIT

conf() { grep "^$2=" "$1/fixture.conf" | cut -d= -f2-; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
secs() { printf '%d.%d' $(($1 / 1000)) $(($1 % 1000 / 100)); }

failed=0
printf '%-19s %-5s %4s %-6s %-7s %-6s %5s %5s  %s\n' fixture model exit progr staging reboot make_s run_s "boot-check"
while IFS=$'\t' read -r name models user_patch _; do
  [ -n "$FIXTURES" ] && [[ " $FIXTURES " != *" $name "* ]] && continue
  patch_args=()
  if [ -n "$PATCH" ]; then
    [ "$user_patch" = yes ] || continue
    patch_args=(--patch "$PATCH")
  fi
  for model in $MODELS; do
    [[ ",$models," == *",$model,"* ]] || continue
    dir=$WORK/$name.$model
    t0=$(now_ms)
    if ! "$ZMXSIM" fixture make "$name" --model "$model" --out "$dir" "${patch_args[@]}" 2>"$WORK/make.err"; then
      printf '%-19s %-5s cannot be made: %s\n' "$name" "$model" "$(tail -1 "$WORK/make.err")"
      failed=1
      continue
    fi
    t1=$(now_ms)
    cp -a --sparse=always "$dir/app" "$dir/ref"
    IFS=$'\t' read -r -a command <<<"$(conf "$dir" command)"
    IFS=$'\t' read -r -a run_options <<<"$(conf "$dir" run_options)"
    t2=$(now_ms)
    "$ZMXSIM" run "$dir/app" --keep-tmp --fast-time "${run_options[@]}" -- "${command[@]}" >"$dir/run.out" 2>&1
    status=$?
    t3=$(now_ms)
    progress=$(cut -d: -f1,2 "$dir/app/state/tmp/update.progress" 2>/dev/null)
    staging=none
    grep -q 'Decompress hda1.tgz' "$dir/app/syslog.log" && staging=unpack
    grep -q 'Move hda1.tgz' "$dir/app/syslog.log" && staging=move
    reboot=kept
    grep -q 'Boot loader is upgraded' "$dir/app/syslog.log" && reboot=replaced
    check_args=(--reference "$dir/ref" --patch "$dir/patch")
    [ "$(conf "$dir" no_staging)" = 1 ] && check_args+=(--no-staging)
    state=$("$ZMXSIM" boot-check "$dir/app" "${check_args[@]}" 2>&1 | head -1)
    printf '%-19s %-5s %4s %-6s %-7s %-8s %5s %5s  %s\n' "$name" "$model" "$status" "${progress:--}" "$staging" \
      "$reboot" "$(secs $((t1 - t0)))" "$(secs $((t3 - t2)))" "$state"
    if [ "$status" != 0 ] || [[ "$state" != *state=new* ]]; then
      failed=1
      grep ' updater: ' "$dir/app/syslog.log" | tail -5 | sed 's/^/    /'
    fi
    [ "$KEEP" = 1 ] || rm -rf "$dir"
  done
done < <("$ZMXSIM" fixture list)
exit $failed
