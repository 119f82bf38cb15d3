#!/bin/bash
# The power-cut matrix: for each model, a whole update of a `zmxsim mkpatch` patch is cut (SIGKILL of
# every process of the appliance) before its N-th writing action, and `zmxsim boot-check` tells what the
# next boot would find.
#
# usage: bench/power_cut_matrix.sh [BUILD_DIR] [--models "x86 emmc flash"] [--stride K] [--updater FILE] [--keep]
#
# The patch carries BUILD_DIR/updater/updater, or FILE (another build's, to compare before and after a change).
#
# Which N: every action with --stride 1. Otherwise runs of actions of the same program, call and target
# (the 512-byte writes of one `dd`, the erase requests of one partition) are sampled: their first and last
# action and every K-th in between (K=16 by default); every other action is run.
# Prints one row per run: model, N, whether it boots, the action cut (pid, program, call, target) and the
# state found; then per model the number of actions and the unbootable windows (consecutive runs that do
# not boot), each with its width in actions: at least last-first+1, at most the distance between the
# bootable runs around it. Needs root, loop devices and FUSE. Not a timed test: each run takes about 2 s
# on a 2-core machine, the default matrix some minutes per model.
set -u

BUILD=build
MODELS="x86 emmc flash"
STRIDE=16
KEEP=0
UPDATER=""
while [ $# -gt 0 ]; do
  case "$1" in
    --models) MODELS=$2; shift 2 ;;
    --stride) STRIDE=$2; shift 2 ;;
    --updater) UPDATER=$(realpath "$2"); shift 2 ;;
    --keep) KEEP=1; shift ;;
    -*) echo "usage: $0 [BUILD_DIR] [--models LIST] [--stride K] [--updater FILE] [--keep]" >&2; exit 2 ;;
    *) BUILD=$1; shift ;;
  esac
done
BUILD=$(realpath "$BUILD")
ZMXSIM=$BUILD/sim/bin/zmxsim
UPDATER=${UPDATER:-$BUILD/updater/updater}
[ -x "$ZMXSIM" ] || { echo "no $ZMXSIM: build first" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "$0 must run as root" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/power-cut.XXXXXX")
cleanup() { [ "$KEEP" = 1 ] && echo "kept $WORK" >&2 || rm -rf "$WORK"; }
trap cleanup EXIT

# A fresh copy of the model's appliance and patch in $WORK/run, then the update with the given options.
# Sets RUN_STATUS and RUN_ERR (the launcher's last line).
update() {
  local model=$1
  shift
  rm -rf "$WORK/run" "$WORK/patch"
  cp -a --sparse=always "$WORK/$model.ref" "$WORK/run"
  cp -a "$WORK/$model.patch" "$WORK/patch"
  "$ZMXSIM" run "$WORK/run" --keep-tmp --fast-time --bind "$BUILD" --bind "$WORK/patch" "$@" \
    -- "$WORK/patch/updater" >/dev/null 2>"$WORK/run.err"
  RUN_STATUS=$?
  RUN_ERR=$(grep '^zmxsim: ' "$WORK/run.err" | tail -1)
}

# Sets STATE (boot-check's first line without its bootable word) and BOOTS (yes, no or ?) for $WORK/run.
check() {
  local line
  line=$("$ZMXSIM" boot-check "$WORK/run" --reference "$WORK/$1.ref" --patch "$WORK/$1.patch" 2>&1 | head -1)
  BOOTS=$(grep -o 'bootable=[a-z]*' <<<"$line")
  BOOTS=${BOOTS#bootable=}
  BOOTS=${BOOTS:-?}
  STATE=$(sed 's/ bootable=[a-z]*//' <<<"$line")
}

SUMMARY=""
start_all=$(date +%s)
printf '%-6s %6s  %-5s %-70s %s\n' model N boots action state
for model in $MODELS; do
  "$ZMXSIM" create "$WORK/$model.ref" --model "$model" --build 8451 --volume 256M >/dev/null ||
    { echo "cannot create the $model appliance" >&2; exit 2; }
  "$ZMXSIM" mkpatch "$WORK/$model.patch" --model "$model" --updater "$UPDATER" \
    --image vendor:5000 >/dev/null || { echo "cannot make the $model patch" >&2; exit 2; }

  update "$model" --count-actions
  total=$(wc -l <"$WORK/run/records/actions.log")
  check "$model"
  whole="$STATE bootable=$BOOTS"
  [ "$KEEP" = 1 ] && cp "$WORK/run/records/actions.log" "$WORK/$model.actions.log"
  echo "# $model: whole update exit $RUN_STATUS, $total actions, after it: $whole"
  # The N to run: first and last of each run of equal actions and every STRIDE-th inside it.
  picks=$(awk -v k="$STRIDE" '{ $1 = ""; $2 = ""; key[NR] = $0 }
    END { start = 1
          for (i = 1; i <= NR; i++) {
            if (i > 1 && key[i] != key[i - 1]) start = i
            if (i == start || i == NR || key[i] != key[i + 1] || (i - start) % k == 0) print i
          } }' "$WORK/run/records/actions.log")

  windows="" in_window=0 first=0 last=0 runs=0 bad=0 first_action="" last_action="" prev_good=0
  close_window() {
    windows+="    N=$first..$last: $((last - first + 1)) to $(($1 - prev_good - 1)) actions, from '$first_action' to '$last_action'"$'\n'
  }
  model_start=$(date +%s)
  for n in $picks; do
    update "$model" --cut-at "$n"
    action=${RUN_ERR#zmxsim: power cut at action $n }
    [ "$action" = "$RUN_ERR" ] && action="(not reached: $RUN_ERR)"
    check "$model"
    boots=$BOOTS
    printf '%-6s %6d  %-5s %-70.70s %s\n' "$model" "$n" "$boots" "$action" "$STATE"
    runs=$((runs + 1))
    if [ "$boots" != yes ]; then
      bad=$((bad + 1))
      if [ "$in_window" = 0 ]; then
        in_window=1 first=$n first_action=$action
      fi
      last=$n last_action=$action
    else
      [ "$in_window" = 1 ] && close_window "$n"
      in_window=0 prev_good=$n
    fi
  done
  [ "$in_window" = 1 ] && close_window $((total + 1))
  secs=$(($(date +%s) - model_start))
  SUMMARY+="$model: $total actions, $runs runs in ${secs}s, $bad not bootable"$'\n'
  SUMMARY+="${windows:-    no unbootable window}"$'\n'
done
echo
echo "Summary ($(($(date +%s) - start_all)) s):"
printf '%s' "$SUMMARY"
