#!/bin/bash
# The power-cut matrix, two modes side by side, each built from one recorded update per model:
#   kill:  every process of the appliance stopped before its N-th writing action, everything the kernel
#          had been given kept (the update recorded with `zmxsim run --cache-disks --settle-actions`);
#   cache: a power cut that also loses what the disks had not made durable: at each action and after
#          each flush only the writes a flush covered survive (the worst case), plus --subsets seeded
#          random parts of the cached writes (the update recorded with `--cache-disks`).
# `zmxsim cut-states` builds the disks and flash of every cut from the recording and boot-checks each
# distinct state (journal replay included). Each model's appliance is a fixture of `zmxsim fixture list`
# (--fixture, `fresh` by default: the patch in /volume1/upd@te of a fresh appliance).
#
# usage: bench/power_cut_matrix.sh [BUILD_DIR] [--models "x86 emmc flash"] [--fixture NAME]
#                                  [--modes "kill cache"] [--subsets K] [--seed S] [--updater FILE] [--keep]
#                                  [--rerun [--stride K]]
#
# The patch carries BUILD_DIR/updater/updater, or FILE (another build's, to compare before and after a
# change). Prints one row per cut (mode, cut id, next action, boots, state), then per model and mode the
# cuts, the states checked, the cuts that do not boot and the unbootable windows: consecutive cuts (in
# time order, subsets aside) that do not boot, with their width in actions. --rerun runs the old kill
# matrix instead (a fresh update cut with --cut-at N per N, every K-th of a run of equal actions).
# Needs root, loop devices and FUSE. Not a timed test.
set -u

BUILD=build
MODELS="x86 emmc flash"
FIXTURE=fresh
MODES="kill cache"
SUBSETS=2
SEED=1
STRIDE=16
KEEP=0
RERUN=0
UPDATER=""
while [ $# -gt 0 ]; do
  case "$1" in
    --models) MODELS=$2; shift 2 ;;
    --fixture) FIXTURE=$2; shift 2 ;;
    --modes) MODES=$2; shift 2 ;;
    --subsets) SUBSETS=$2; shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    --stride) STRIDE=$2; shift 2 ;;
    --updater) UPDATER=$(realpath "$2"); shift 2 ;;
    --keep) KEEP=1; shift ;;
    --rerun) RERUN=1; shift ;;
    -*) echo "usage: $0 [BUILD_DIR] [--models LIST] [--fixture NAME] [--modes \"kill cache\"] [--subsets K] [--seed S] [--updater FILE] [--keep] [--rerun [--stride K]]" >&2; exit 2 ;;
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

# Each model's fixture: $WORK/$model.ref (the appliance, the patch placed on its volume), $WORK/$model.patch
# (the patch as placed) and $WORK/$model.conf (the updater's command line and how to check the result).
make_fixture() {
  local model=$1 dir=$WORK/$1.fixture
  "$ZMXSIM" fixture make "$FIXTURE" --model "$model" --out "$dir" --updater "$UPDATER" >/dev/null || return 1
  mv "$dir/app" "$WORK/$model.ref" && mv "$dir/patch" "$WORK/$model.patch" && mv "$dir/fixture.conf" "$WORK/$model.conf" &&
    rmdir "$dir"
}
conf() { grep "^$2=" "$WORK/$1.conf" | cut -d= -f2-; }
# boot-check and cut-states read the patch from the appliance's volume once they take --patch-inside
# (and then check patch=); until then they read the host copy as placed.
PATCH_FROM_VOLUME=0
"$ZMXSIM" boot-check 2>&1 | grep -q -- --patch-inside && PATCH_FROM_VOLUME=1
check_patch_args() {
  if [ "$PATCH_FROM_VOLUME" = 1 ]; then
    CHECK_PATCH_ARGS=(--patch-inside "$(conf "$1" patch_inside)" --patch-before "$WORK/$1.patch")
  else
    CHECK_PATCH_ARGS=(--patch "$WORK/$1.patch")
  fi
}

# The update (the fixture's command) on a fresh copy of the model's appliance in $WORK/$2, with the given
# run options. Sets RUN_STATUS and RUN_ERR (the launcher's last line).
update() {
  local model=$1 run=$2 command run_options
  shift 2
  IFS=$'\t' read -r -a command <<<"$(conf "$model" command)"
  IFS=$'\t' read -r -a run_options <<<"$(conf "$model" run_options)"
  rm -rf "$WORK/$run"
  cp -a --sparse=always "$WORK/$model.ref" "$WORK/$run"
  "$ZMXSIM" run "$WORK/$run" --keep-tmp --fast-time --bind "$BUILD" "${run_options[@]}" "$@" \
    -- "${command[@]}" >/dev/null 2>"$WORK/run.err"
  RUN_STATUS=$?
  RUN_ERR=$(grep '^zmxsim: ' "$WORK/run.err" | tail -1)
}

# Windows of rows "MODE ID NEXT BOOTS STATE..." (subset rows "ID~S" aside): consecutive cuts that do not
# boot, and consecutive bootable cuts that are not clean; prints the summary lines.
windows() {
  awk -v total="$1" '
    $2 ~ /~/ { if ($4 != "yes") badsub++; else if ($0 ~ /clean=no/) uncleansub++; subs++; next }
    { cuts++
      kind = $4 != "yes" ? "unbootable" : ($0 ~ /clean=no/ ? "unclean" : "")
      if (kind == "unbootable") bad++
      if (kind == "unclean") unclean++
      if (kind != cur) { if (cur != "") close_window(); cur = kind; if (kind != "") start(kind) }
      if (kind != "") { last = $3; lastid = $2; n++ }
    }
    function start(k) { first = $3; firstid = $2; n = 0; state = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ [^ ]+ /, "", state); sub(/ =.*/, "", state) }
    function close_window(  hi, lo) {
      hi = last == 0 ? total + 1 : last
      lo = first == 0 ? total + 1 : first
      printf "      %-10s %s .. %s: %d cuts, %d action(s) wide: %s\n", cur, firstid, lastid, n, hi - lo + 1, state
      if (cur == "unbootable") windows_n++; else unclean_n++
    }
    END {
      if (cur != "") close_window()
      printf "    %d cuts: %d unbootable in %d window(s), %d unclean in %d; %d subset states: %d unbootable, %d unclean\n",
        cuts, bad, windows_n, unclean, unclean_n, subs, badsub, uncleansub
    }'
}

rerun_matrix() {
  local model=$1 total=$2 picks n action line boots
  picks=$(awk -v k="$STRIDE" '{ $1 = ""; $2 = ""; key[NR] = $0 }
    END { start = 1
          for (i = 1; i <= NR; i++) {
            if (i > 1 && key[i] != key[i - 1]) start = i
            if (i == start || i == NR || key[i] != key[i + 1] || (i - start) % k == 0) print i
          } }' "$WORK/$model.actions.log")
  for n in $picks; do
    update "$model" run --cut-at "$n"
    line=$("$ZMXSIM" boot-check "$WORK/run" --reference "$WORK/$model.ref" "${CHECK_PATCH_ARGS[@]}" \
      $([ "$(conf "$model" no_staging)" = 1 ] && echo --no-staging) 2>&1 | head -1)
    boots=$(grep -o 'bootable=[a-z]*' <<<"$line")
    boots=${boots#bootable=}
    echo "rerun kill@$n $n ${boots:-?} $(sed 's/ bootable=[a-z]*//' <<<"$line")"
  done
}

SUMMARY=""
start_all=$(date +%s)
for model in $MODELS; do
  make_fixture "$model" || { echo "cannot make the $FIXTURE fixture of the $model model" >&2; exit 2; }
  check_patch_args "$model"
  for mode in $MODES; do
    t0=$(date +%s)
    if [ "$RERUN" = 1 ]; then
      update "$model" run --count-actions
      cp "$WORK/run/records/actions.log" "$WORK/$model.actions.log"
      cp "$WORK/$model.actions.log" "$WORK/$model.rerun.actions.log"
      total=$(wc -l <"$WORK/$model.actions.log")
      rerun_matrix "$model" "$total" >"$WORK/$model.rerun.rows"
      rows=$WORK/$model.rerun.rows mode=rerun
    else
      opts=(--cache-disks --count-actions)
      [ "$mode" = kill ] && opts+=(--settle-actions)
      update "$model" "$model.$mode" "${opts[@]}"
      t1=$(date +%s)
      cp "$WORK/$model.$mode/records/actions.log" "$WORK/$model.$mode.actions.log"
      total=$(wc -l <"$WORK/$model.$mode.actions.log")
      rows=$WORK/$model.$mode.rows
      "$ZMXSIM" cut-states "$WORK/$model.$mode" --reference "$WORK/$model.ref" "${CHECK_PATCH_ARGS[@]}" \
        --mode "$mode" --subsets "$SUBSETS" --seed "$SEED" >"$rows" 2>"$WORK/cut.err"
      [ -s "$WORK/cut.err" ] && cat "$WORK/cut.err" >&2
    fi
    t2=$(date +%s)
    # Each row with the description of the action it comes before.
    awk -v model="$model" 'NR == FNR { $1 = ""; $2 = ""; desc[FNR] = substr($0, 3); next }
      /^#/ { next }
      { state = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ [^ ]+ /, "", state)
        printf "%-6s %-5s %-16s %-4s %-60.60s %s\n", model, $1, $2, $4, ($3 in desc) ? desc[$3] : "", state }' \
      "$WORK/$model.${mode}.actions.log" "$rows"
    SUMMARY+="$model $mode: update exit $RUN_STATUS, $total actions, recorded run $((${t1:-$t0} - t0)) s, cuts checked in $((t2 - ${t1:-$t0})) s; $(grep '^#' "$rows" | sed 's/^# //')"$'\n'
    SUMMARY+=$(grep -v '^#' "$rows" | windows "$total")$'\n'
    unset t1
  done
done
echo
echo "Summary (fixture $FIXTURE, $(($(date +%s) - start_all)) s):"
printf '%s' "$SUMMARY"
