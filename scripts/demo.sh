#!/usr/bin/env bash
# Sets up the machine, builds, and shows the updater inside a throwaway simulated appliance (the
# updater writes the appliance's fixed paths, such as /var/log/zarnupdate.log, never the host's).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$top/build/sim/bin/zmxsim" create "$work/appliance" --model x86
"$top/build/sim/bin/zmxsim" run "$work/appliance" --bind "$top/build" -- "$top/build/updater/updater" -h
