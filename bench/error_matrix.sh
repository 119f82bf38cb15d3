#!/bin/bash
# The error matrix of a fixture's update on each model, run by `zmxsim vet` (its error matrices only): each
# writing action fails in turn (`zmxsim run --fail-at N:ERRNO[:K]`) and `zmxsim boot-check` tells what is left.
# The patch is each fixture's default patch with BUILD_DIR's updater, or FILE (another build's, to compare
# before and after a change).
#
# usage: bench/error_matrix.sh [BUILD_DIR] [--models "x86 emmc flash"] [--fixture NAME] [--stride K]
#                              [--errno NAME] [--repeat K[,K...]] [--at "N..."] [--jobs J] [--timeout S]
#                              [--updater FILE] [--calls KIND[,KIND...]] [--out DIR]
#
# Every option is the vet's (`zmxsim vet --help`); --stride is 1 here (every action). The rows, the verdict
# per model (the count of each outcome) and every run that breaks the promise with the commands that
# reproduce it are printed as `zmxsim vet --rows` prints them; report.html, results.json and junit.xml go to
# DIR (a temporary folder, removed, when not given). Exit status: the vet's.
# Needs root, loop devices and FUSE. Not a timed test.
set -u

BUILD=build
args=()
STRIDE=1
OUT=""
usage() {
  echo "usage: $0 [BUILD_DIR] [--models LIST] [--fixture NAME] [--stride K] [--errno NAME] [--repeat K[,K...]]" \
    "[--at \"N...\"] [--jobs J] [--timeout S] [--updater FILE] [--calls KINDS] [--out DIR]" >&2
  exit 2
}
UPDATER=""
while [ $# -gt 0 ]; do
  case "$1" in
    --models) for m in $2; do args+=(--model "$m"); done; shift 2 ;;
    --fixture | --errno | --repeat | --jobs | --timeout | --calls) [ $# -ge 2 ] || usage; args+=("$1" "$2"); shift 2 ;;
    --stride) STRIDE=$2; shift 2 ;;
    --at) args+=(--at "$(tr -s ' ' ',' <<<"$2" | sed 's/^,//; s/,$//')"); shift 2 ;;
    --updater) UPDATER=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    -*) usage ;;
    *) BUILD=$1; shift ;;
  esac
done
BUILD=$(realpath "$BUILD")
ZMXSIM=$BUILD/sim/bin/zmxsim
[ -x "$ZMXSIM" ] || { echo "no $ZMXSIM: build first" >&2; exit 2; }
KEPT=1
if [ -z "$OUT" ]; then
  KEPT=0
  OUT=$(mktemp -d "${TMPDIR:-/var/tmp}/error-matrix.XXXXXX")
  trap 'rm -rf "$OUT"' EXIT
fi
"$ZMXSIM" vet --updater "${UPDATER:-$BUILD/updater/updater}" --matrix error --stride "$STRIDE" --rows --out "$OUT" "${args[@]}"
status=$?
[ "$KEPT" = 1 ] || echo "(the vet's folder is removed at the end: --out DIR keeps its report, results and junit files)"
exit $status
