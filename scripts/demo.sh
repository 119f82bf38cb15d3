#!/usr/bin/env bash
# Sets up the machine, builds, and shows the updater.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" release
"$top/build/updater/updater" -h
