#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test twice: a normal build, then AddressSanitizer + UBSan;
# then every fuzz target briefly, then the appliance's programs and their unit tests as 32-bit x86.
set -euo pipefail
# Root is needed (packages, namespaces, loop devices, FUSE); a user with sudo gets it for the whole run.
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "test: run this as root (sudo is not installed)" >&2; exit 1; }
  exec sudo -- "$0" "$@"
fi
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" release
# The simulator needs loop devices and FUSE; load them where they are modules (tests without them skip and say so).
[ -e /dev/loop-control ] || modprobe loop 2>/dev/null || true
[ -e /dev/fuse ] || modprobe fuse 2>/dev/null || true
# Most scenario tests wait on disks, mounts and child processes rather than compute: more tests than
# processors keeps both busy.
jobs=$(($(nproc) * 2))
(cd "$top/build" && ctest --output-on-failure --timeout 600 -j"$jobs")
"$top/scripts/setup.sh" asan
(cd "$top/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure --timeout 900 -j"$(($(nproc) + 1))")
# Every fuzz target for a short fixed time (scripts/fuzz.sh SECONDS runs them longer).
"$top/scripts/fuzz.sh" 25
# The appliance runs 32-bit x86: its programs and their unit tests in that build.
"$top/scripts/build32.sh"
echo "test: all tests passed (release and sanitizer builds, fuzz targets, 32-bit x86 build)"
