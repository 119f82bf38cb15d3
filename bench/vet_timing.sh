#!/bin/bash
# Where the time of a vet goes, and the vet against the scripts it replaces, in the same run: `zmxsim vet` of a
# default patch (fresh fixture, the error matrix for 1 and 3 failed actions, both cut modes) against the old
# way of running the same matrices (bench/error_matrix.sh twice, bench/power_cut_matrix.sh for both modes, as
# they were before they called the vet: taken from git, OLD_REV).
#
# usage: bench/vet_timing.sh [BUILD_DIR] [--models "x86 emmc flash"] [--stride K] [--jobs J] [--old-rev REV]
#                            [--no-old]
#
# Prints the vet's breakdown (setup, restores, update runs, boot-checks, recorded updates, cut-states; summed
# over the jobs), its wall time, and the wall time of the old scripts for the same models and stride.
# Needs root, loop devices and FUSE. Not a timed test; the numbers are for the reader (note the load printed).
set -u

BUILD=build
MODELS="x86 emmc flash"
STRIDE=16
JOBS=$(nproc)
OLD_REV=78b3bb3
OLD=1
while [ $# -gt 0 ]; do
  case "$1" in
    --models) MODELS=$2; shift 2 ;;
    --stride) STRIDE=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --old-rev) OLD_REV=$2; shift 2 ;;
    --no-old) OLD=0; shift ;;
    -*) echo "usage: $0 [BUILD_DIR] [--models LIST] [--stride K] [--jobs J] [--old-rev REV] [--no-old]" >&2; exit 2 ;;
    *) BUILD=$1; shift ;;
  esac
done
BUILD=$(realpath "$BUILD")
ZMXSIM=$BUILD/sim/bin/zmxsim
top=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$ZMXSIM" ] || { echo "no $ZMXSIM: build first" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "$0 must run as root" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/dev/shm}/vet-timing.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

echo "# vet timing: models $MODELS, stride $STRIDE, $JOBS jobs, load $(cut -d' ' -f1-3 /proc/loadavg)"
model_args=()
for m in $MODELS; do model_args+=(--model "$m"); done
# One vet over every model, each with the fresh fixture's default patch (mkpatch's, with a small vendor image),
# so that the jobs share the runs of all models.
start=$(date +%s.%N)
TMPDIR=$WORK "$ZMXSIM" vet --updater "$BUILD/updater/updater" "${model_args[@]}" --stride "$STRIDE" --jobs "$JOBS" \
  --out "$WORK/vet" >"$WORK/vet.out" 2>"$WORK/vet.err"
echo "## vet: exit $?"
grep -E "^(x86|emmc|flash) " "$WORK/vet.out" | cut -c1-200
sed -n '/^time:/,$p' "$WORK/vet.err"
vet_s=$(echo "$(date +%s.%N) - $start" | bc)
printf 'vet, all models: %.0f s\n' "$vet_s"

[ "$OLD" = 1 ] || exit 0
# The scripts as they were, from git, run against this build.
git -C "$top" show "$OLD_REV:bench/error_matrix.sh" >"$WORK/error_matrix.sh" &&
  git -C "$top" show "$OLD_REV:bench/power_cut_matrix.sh" >"$WORK/power_cut_matrix.sh" ||
  { echo "cannot read the old scripts at $OLD_REV" >&2; exit 2; }
chmod +x "$WORK"/*.sh
start=$(date +%s.%N)
TMPDIR=$WORK "$WORK/error_matrix.sh" "$BUILD" --models "$MODELS" --stride "$STRIDE" --jobs "$JOBS" >"$WORK/e1.out" 2>&1
TMPDIR=$WORK "$WORK/error_matrix.sh" "$BUILD" --models "$MODELS" --stride "$STRIDE" --repeat 3 --jobs "$JOBS" >"$WORK/e3.out" 2>&1
e_s=$(echo "$(date +%s.%N) - $start" | bc)
TMPDIR=$WORK "$WORK/power_cut_matrix.sh" "$BUILD" --models "$MODELS" --subsets 2 >"$WORK/pc.out" 2>&1
old_s=$(echo "$(date +%s.%N) - $start" | bc)
printf 'old scripts, all models: %.0f s (error_matrix.sh x2 %.0f s, power_cut_matrix.sh %.0f s); no second runs\n' \
  "$old_s" "$e_s" "$(echo "$old_s - $e_s" | bc)"
printf 'vet / old: %.2f\n' "$(echo "$vet_s / $old_s" | bc -l)"
