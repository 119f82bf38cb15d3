#!/bin/bash
# The error matrix: for each model, a whole update on a fixture of `zmxsim fixture list` (--fixture,
# `fresh` by default: the patch in /volume1/upd@te of a fresh appliance) runs once per N with its N-th
# writing action failing (`zmxsim run --fail-at N:ERRNO[:K]`: the call does not run and returns the
# error, in whichever process of the appliance makes it), and `zmxsim boot-check` tells what is left.
#
# usage: bench/error_matrix.sh [BUILD_DIR] [--models "x86 emmc flash"] [--fixture NAME] [--stride K]
#                              [--errno NAME] [--repeat K] [--at "N..."] [--jobs J] [--timeout S]
#                              [--updater FILE] [--keep] [--calls KIND[,KIND...]]
#
# --errno (EIO) and --repeat (1: a single failure; more: a disk that stays broken for K actions) make the
# --fail-at argument. --at runs only the given N. --jobs runs J updates at a time (default: the number of
# processors), each on its own copy. --updater FILE puts another build's updater in the patch.
# --calls fails the N-th call of those kinds instead (`zmxsim run --fail-call KINDS:N:ERRNO[:K]`: sync,
# mkdir, create, link, symlink, chmod, chown, read, close), numbered on their own; a run that exits 0
# after a failed sync or close (its data may never have reached the disk) is class (c), unless it was of
# the update's log (/var/log) or progress record (/tmp, a memory file system on the appliance).
# Which N: every action with --stride 1 (the default). Otherwise runs of actions of the same program, call
# and target (the 512-byte writes of one `dd`, the progress records written while `xz` decompresses) are
# sampled: their first and last action and every K-th in between; every other action is run.
#
# Each run is sorted into one of three classes (with --repeat above 1 the progress record is not looked
# at: the failing actions include its own writes):
#   a  exit status 0, final progress "R" or "S" 0, state=new
#   b  a result code of the update (its negation the final progress value), state=old, the patch intact
#   c  anything else: a failure reported as success, a success that leaves something mixed, a failure
#      that leaves something mixed or loses a patch file, a run that outlives the time limit, a crash
# Prints one row per run (model, N, class, exit status, progress record, the failed action, boot-check's
# words), then per model the count of each class and the wall time, then every class (c) run in full:
# boot-check's findings, the updater's last messages and the commands that reproduce it.
# Needs root, loop devices and FUSE. Not a timed test; the timings it prints are for the reader.
set -u

BUILD=build
MODELS="x86 emmc flash"
FIXTURE=fresh
STRIDE=1
ERRNO=EIO
REPEAT=1
AT=""
TIMEOUT=60
JOBS=$(nproc)
KEEP=0
UPDATER=""
CALLS=""
usage() {
  echo "usage: $0 [BUILD_DIR] [--models LIST] [--fixture NAME] [--stride K] [--errno NAME] [--repeat K] [--at \"N...\"]" \
    "[--jobs J] [--timeout S] [--updater FILE] [--keep] [--calls KINDS]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --models) MODELS=$2; shift 2 ;;
    --fixture) FIXTURE=$2; shift 2 ;;
    --stride) STRIDE=$2; shift 2 ;;
    --errno) ERRNO=$2; shift 2 ;;
    --repeat) REPEAT=$2; shift 2 ;;
    --at) AT=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --timeout) TIMEOUT=$2; shift 2 ;;
    --updater) UPDATER=$(realpath "$2"); shift 2 ;;
    --keep) KEEP=1; shift ;;
    --calls) CALLS=$2; shift 2 ;;
    -*) usage ;;
    *) BUILD=$1; shift ;;
  esac
done
BUILD=$(realpath "$BUILD")
ZMXSIM=$BUILD/sim/bin/zmxsim
UPDATER=${UPDATER:-$BUILD/updater/updater}
[ -x "$ZMXSIM" ] || { echo "no $ZMXSIM: build first" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "$0 must run as root" >&2; exit 2; }
SPEC_TAIL=":$ERRNO"
[ "$REPEAT" != 1 ] && SPEC_TAIL+=":$REPEAT"
# The launcher's option that fails the N-th action or call: "$FAIL_OPTION" "$FAIL_PREFIX$n$SPEC_TAIL".
FAIL_OPTION=--fail-at FAIL_PREFIX="" LISTED=actions.log
[ -n "$CALLS" ] && FAIL_OPTION=--fail-call FAIL_PREFIX="$CALLS:" LISTED=calls.log

WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/error-matrix.XXXXXX")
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
# boot-check reads the patch from the appliance's volume once it takes --patch-inside (and then checks
# patch=); until then it reads the host copy as placed.
PATCH_FROM_VOLUME=0
"$ZMXSIM" boot-check 2>&1 | grep -q -- --patch-inside && PATCH_FROM_VOLUME=1
check_patch_args() {
  if [ "$PATCH_FROM_VOLUME" = 1 ]; then
    CHECK_PATCH_ARGS=(--patch-inside "$(conf "$1" patch_inside)" --patch-before "$WORK/$1.patch")
  else
    CHECK_PATCH_ARGS=(--patch "$WORK/$1.patch")
  fi
  [ "$(conf "$1" no_staging)" = 1 ] && CHECK_PATCH_ARGS+=(--no-staging)
}

# Each job has its own appliance RUN, set before these functions are called.
# Brings RUN back to the model's saved appliance (the patch on its volume with it). A run changes a few disk
# images and small trees; only disk images whose time stamp moved are copied back (sparse), and few
# programs are started: on a loaded machine each costs more than the copying. The flash image is always
# copied: the device daemon writes it through a shared mapping, which does not move its time stamp.
restore() {
  local model=$1 ref=$WORK/$1.ref f changed=()
  if [ ! -e "$RUN.$model" ]; then
    rm -rf "$RUN" "$RUN".*
    cp -a --sparse=always "$ref" "$RUN"
    touch "$RUN.$model"
  else
    for f in "$ref"/disks/*.img; do
      [ "$f" -nt "$RUN/disks/${f##*/}" ] || [ "$f" -ot "$RUN/disks/${f##*/}" ] && changed+=("$f")
    done
    [ ${#changed[@]} -gt 0 ] && cp -a --sparse=always "${changed[@]}" "$RUN/disks/"
    [ -e "$ref/flash/flash.img" ] && cp -a "$ref/flash/flash.img" "$RUN/flash/"
    rm -rf "${RUN:?}"/{upper,state,records,kernel,faults,syslog.log,standins.state}
    cp -a "$ref"/{upper,state,records,kernel,faults,standins.state} "$RUN/"
  fi
}

# The update in RUN (the model's fixture command) with the given launcher options. Sets RUN_STATUS (124: the time limit passed),
# RUN_ERR (the launcher's last line) and PROGRESS (the final progress record's letter and value).
update() {
  local command run_options
  IFS=$'\t' read -r -a command <<<"$(conf "$MODEL" command)"
  IFS=$'\t' read -r -a run_options <<<"$(conf "$MODEL" run_options)"
  timeout -k 10 "$TIMEOUT" "$ZMXSIM" run "$RUN" --keep-tmp --fast-time --bind "$BUILD" "${run_options[@]}" \
    "$@" -- "${command[@]}" >/dev/null 2>"$RUN.err"
  RUN_STATUS=$?
  RUN_ERR=$(grep '^zmxsim: ' "$RUN.err" | tail -1)
  PROGRESS=$(cut -d: -f1,2 "$RUN/state/tmp/update.progress" 2>/dev/null)
  PROGRESS=${PROGRESS:--}
}

# Sets CHECK (boot-check's whole output) and STATE (its first line) for RUN.
check() {
  check_patch_args "$1"
  CHECK=$("$ZMXSIM" boot-check "$RUN" --reference "$WORK/$1.ref" "${CHECK_PATCH_ARGS[@]}" 2>&1)
  STATE=$(head -1 <<<"$CHECK")
}

word() { grep -o "\b$1=[^ ]*" <<<"$STATE" | head -1 | cut -d= -f2-; }

# The result codes an update reports (its exit status, and negated its final progress value).
RESULT_CODES=" 1 2 3 5 6 7 8 9 10 12 13 15 16 18 19 20 21 23 26 61 "

# Sets CLASS (a, b or c) and WHY (for class c) from RUN_STATUS, PROGRESS and STATE.
classify() {
  local state patch stage=${PROGRESS%%:*} value=${PROGRESS#*:}
  state=$(word state) patch=$(word patch)
  CLASS=c WHY=""
  if [ "$RUN_STATUS" = 124 ]; then
    WHY="still running after ${TIMEOUT}s"
  elif [ "$RUN_STATUS" = 0 ] && [[ "$RUN_ERR" =~ ^zmxsim:\ .*calls?\ failed.*\ (fsync|fdatasync|syncfs|sync_file_range|close)\ (.*) ]] &&
    local call=${BASH_REMATCH[1]} && [[ ! "${BASH_REMATCH[2]}" =~ ^(/var/log|/tmp$|/tmp/update\.progress) ]]; then
    WHY="exit 0 after a failed $call"
  elif [ "$RUN_STATUS" = 0 ]; then
    if [ "$REPEAT" = 1 ] && [ "$PROGRESS" != R:0 ] && [ "$PROGRESS" != S:0 ]; then
      WHY="exit 0 with the final progress record $PROGRESS"
    elif [ "$state" != new ]; then
      WHY="exit 0 leaving state=$state"
    else
      CLASS=a
    fi
  elif [ "$RUN_STATUS" -ge 128 ]; then
    WHY="killed by signal $((RUN_STATUS - 128))"
  elif [[ "$RESULT_CODES" != *" $RUN_STATUS "* && "$stage" != C ]]; then
    WHY="exit $RUN_STATUS is no result code of an update"
  elif [ "$REPEAT" = 1 ] && [ "$value" != "-$RUN_STATUS" ]; then
    WHY="exit $RUN_STATUS with the final progress record $PROGRESS"
  elif [ "$state" != old ]; then
    WHY="failure leaving state=$state"
  elif [ "$patch" != intact ] && [ "$PATCH_FROM_VOLUME" = 1 ]; then
    WHY="failure with the patch directory $patch"
  else
    CLASS=b
  fi
}

# The N to run: every action with stride 1, else first and last of each run of equal actions and every
# STRIDE-th inside it.
picks() {
  if [ -n "$AT" ]; then
    tr ' ' '\n' <<<"$AT"
    return
  fi
  awk -v k="$STRIDE" '{ $1 = ""; $2 = ""; key[NR] = $0 }
    END { start = 1
          for (i = 1; i <= NR; i++) {
            if (i > 1 && key[i] != key[i - 1]) start = i
            if (k <= 1 || i == start || i == NR || key[i] != key[i + 1] || (i - start) % k == 0) print i
          } }' "$1"
}

SUMMARY=""
DETAILS=""
start_all=$(date +%s)
echo "# error matrix: fixture $FIXTURE, $FAIL_OPTION $FAIL_PREFIX""N$SPEC_TAIL, stride $STRIDE, $JOBS jobs, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-5s %5s %-5s %4s %-6s %-56s %s\n' model N class exit progr "failed action" "state (boot-check)"
for model in $MODELS; do
  make_fixture "$model" || { echo "cannot make the $FIXTURE fixture of the $model model" >&2; exit 2; }
  MODEL=$model

  RUN=$WORK/run.0
  restore "$model"
  if [ -n "$CALLS" ]; then update --count-actions --count-calls "$CALLS"; else update --count-actions; fi
  cp "$RUN/records/$LISTED" "$WORK/$model.actions.log"
  total=$(wc -l <"$WORK/$model.actions.log")
  check "$model"
  echo "# $model: whole update exit $RUN_STATUS, progress $PROGRESS, $total ${LISTED%.log}, after it: $STATE"

  picks "$WORK/$model.actions.log" >"$WORK/$model.picks"
  : >"$WORK/$model.classes"
  model_start=$(date +%s%N)
  for ((j = 0; j < JOBS; j++)); do
    (
      RUN=$WORK/run.$j
      awk -v j=$j -v jobs="$JOBS" '(NR - 1) % jobs == j' "$WORK/$model.picks" | while read -r n; do
        restore "$model"
        update "$FAIL_OPTION" "$FAIL_PREFIX$n$SPEC_TAIL"
        action=$(sed -E 's/^zmxsim: ([0-9]+ of )?[0-9]* ?(actions?|calls?) failed with [A-Z0-9]+( from)?: [0-9]+ [0-9]+ //' <<<"$RUN_ERR")
        [[ "$RUN_ERR" == *" failed with "* ]] || action="(not reached: ${RUN_ERR#zmxsim: })"
        check "$model"
        classify
        echo "$CLASS" >>"$WORK/$model.classes"
        printf '%-5s %5d %-5s %4s %-6s %-56.56s %s\n' "$model" "$n" "$CLASS" "$RUN_STATUS" "$PROGRESS" "$action" "$STATE"
        [ "$CLASS" = c ] || continue
        {
          echo "## $model N=$n: $WHY"
          echo "failed action: ${RUN_ERR#zmxsim: }"
          echo "exit $RUN_STATUS, progress $PROGRESS"
          echo "$CHECK"
          echo "the updater's last messages:"
          grep ' updater: ' "$RUN/syslog.log" 2>/dev/null | tail -8 | sed 's/^<[0-9]*>[A-Z][a-z]* [ 0-9]* [0-9:]* updater: /    /'
          echo "reproduce (the N of an action after staging's progress loop can move by a few between runs):"
          echo "    zmxsim fixture make $FIXTURE --model $model --out FIX --updater $UPDATER"
          echo "    cp -a --sparse=always FIX/app RUN"
          echo "    zmxsim run RUN --keep-tmp --fast-time $FAIL_OPTION $FAIL_PREFIX$n$SPEC_TAIL -- $(conf "$model" command | tr '\t' ' ')"
          echo "    zmxsim boot-check RUN --reference FIX/app ${CHECK_PATCH_ARGS[*]//$WORK\/$model.patch/FIX/patch}"
          echo
        } >"$WORK/$model.c.$n"
      done
    ) &
  done
  wait
  runs=$(wc -l <"$WORK/$model.picks")
  count() { grep -c "^$1\$" "$WORK/$model.classes"; }
  ms=$((($(date +%s%N) - model_start) / 1000000))
  per_run=$((ms / (runs > 0 ? runs : 1)))
  SUMMARY+=$(printf "%-5s %5d ${LISTED%.log} %5d runs  a %5d  b %5d  c %5d  %5d s (%d.%02d s a run)" "$model" "$total" \
    "$runs" "$(count a)" "$(count b)" "$(count c)" $((ms / 1000)) $((per_run / 1000)) $((per_run % 1000 / 10)))$'\n'
  for n in $(cat "$WORK/$model.picks"); do
    [ -e "$WORK/$model.c.$n" ] && DETAILS+=$(cat "$WORK/$model.c.$n")$'\n\n'
  done
done
echo
echo "Summary: $FAIL_OPTION $FAIL_PREFIX""N$SPEC_TAIL, stride $STRIDE, $JOBS jobs, $(($(date +%s) - start_all)) s in all, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s' "$SUMMARY"
if [ -n "$DETAILS" ]; then
  echo
  echo "Class (c) runs:"
  echo
  printf '%s' "$DETAILS"
fi
