#!/bin/bash
# The power-cut matrices of a fixture's update on each model, run by `zmxsim vet` (its cut matrices only),
# each built from one recorded update:
#   kill:  every process of the appliance stopped before its N-th writing action, everything the kernel
#          had been given kept;
#   cache: a power cut that also loses what the disks had not made durable (before and after each flush only
#          what a flush covered survives: the worst case), plus --subsets seeded random parts of the cached
#          writes;
#   rerun (--rerun): the kill matrix, and the same update run again on every K-th cut state (--stride).
# `zmxsim cut-states` builds and boot-checks every cut. The patch is each fixture's default patch with
# BUILD_DIR's updater, or FILE (another build's, to compare before and after a change).
#
# usage: bench/power_cut_matrix.sh [BUILD_DIR] [--models "x86 emmc flash"] [--fixture NAME]
#                                  [--modes "kill cache"] [--subsets K] [--seed S] [--updater FILE]
#                                  [--rerun [--stride K]] [--jobs J] [--out DIR]
#
# Prints a row per cut (and second run), per model the counts and the windows of cuts that do not boot,
# boot into a mix or boot unclean, with their width and steps, then every cut that breaks the promise with
# the commands that reproduce it (`zmxsim vet --rows`); report.html, results.json and junit.xml go to DIR (a
# temporary folder, removed, when not given). Exit status: the vet's.
# Needs root, loop devices and FUSE. Not a timed test.
set -u

BUILD=build
MODES="kill cache"
RERUN=0
UPDATER=""
OUT=""
args=()
usage() {
  echo "usage: $0 [BUILD_DIR] [--models LIST] [--fixture NAME] [--modes \"kill cache\"] [--subsets K] [--seed S]" \
    "[--updater FILE] [--rerun [--stride K]] [--jobs J] [--out DIR]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --models) for m in $2; do args+=(--model "$m"); done; shift 2 ;;
    --fixture | --subsets | --seed | --stride | --jobs) [ $# -ge 2 ] || usage; args+=("$1" "$2"); shift 2 ;;
    --modes) MODES=$2; shift 2 ;;
    --updater) UPDATER=$2; shift 2 ;;
    --rerun) RERUN=1; shift ;;
    --out) OUT=$2; shift 2 ;;
    -*) usage ;;
    *) BUILD=$1; shift ;;
  esac
done
for mode in $MODES; do
  case "$mode" in
    kill) [ "$RERUN" = 1 ] && args+=(--matrix rerun) || args+=(--matrix kill) ;;
    cache) args+=(--matrix cache) ;;
    *) usage ;;
  esac
done
BUILD=$(realpath "$BUILD")
ZMXSIM=$BUILD/sim/bin/zmxsim
[ -x "$ZMXSIM" ] || { echo "no $ZMXSIM: build first" >&2; exit 2; }
KEPT=1
if [ -z "$OUT" ]; then
  KEPT=0
  OUT=$(mktemp -d "${TMPDIR:-/var/tmp}/power-cut.XXXXXX")
  trap 'rm -rf "$OUT"' EXIT
fi
"$ZMXSIM" vet --updater "${UPDATER:-$BUILD/updater/updater}" --rows --out "$OUT" "${args[@]}"
status=$?
[ "$KEPT" = 1 ] || echo "(the vet's folder is removed at the end: --out DIR keeps its report, results and junit files)"
exit $status
