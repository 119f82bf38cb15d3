#!/usr/bin/env bash
# Sets up the machine, builds, and runs the real updater inside throwaway simulated appliances with a patch
# made by `zmxsim mkpatch`, showing the progress records, the message file and the update log of each run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" release

sim="$top/build/sim/bin/zmxsim"
work=$(mktemp -d /tmp/zmxdemo.XXXXXX)
trap 'rm -rf "$work"' EXIT
patch="$work/patch"

title() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# Runs the patch's updater in appliance $1 with the arguments that follow, printing every new progress
# record while it runs, then the status files it left.
run_updater() {
  local app=$1; shift
  local progress="$app/state/tmp/update.progress" status=0 last="" now seen
  seen=$({ wc -l <"$app/syslog.log"; } 2>/dev/null || echo 0)
  echo "\$ updater $*"
  "$sim" run "$app" --keep-tmp --bind "$work" --cwd "$patch" -- "$patch/updater" "$@" &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    now=$({ tr -d ' ' <"$progress"; } 2>/dev/null || true)
    [ "$now" = "$last" ] || { [ -z "$now" ] || echo "   progress  $now"; last=$now; }
    sleep 0.05
  done
  wait "$pid" || status=$?
  now=$({ tr -d ' ' <"$progress"; } 2>/dev/null || true)
  [ "$now" = "$last" ] || [ -z "$now" ] || echo "   progress  $now"
  echo "   exit status $status"
  [ ! -s "$app/state/tmp/update.message" ] || sed 's/^/   message   /' "$app/state/tmp/update.message"
  [ ! -s "$app/state/var/log/zarnupdate.log" ] || sed 's/^/   log       /' "$app/state/var/log/zarnupdate.log"
  [ ! -s "$app/syslog.log" ] || tail -n +"$((seen + 1))" "$app/syslog.log" | sed 's/^/   syslog    /'
  rm -f "$progress" "$app/state/tmp/update.message" "$app/state/var/log/zarnupdate.log"
}

title "A patch: build 9000 of version 7.0 for the x86 model (zmxsim mkpatch)"
"$sim" mkpatch "$patch" --model x86 --buildnumber 9000 --packages-size 512 >/dev/null
ls -l "$patch"

title "An installed x86 appliance running 6.2 build 8451 (zmxsim create)"
"$sim" create "$work/x86" --model x86 --build 8451 --volume 256M
"$sim" run "$work/x86" -- /bin/sh -c 'cat /etc.defaults/VERSION; df -h /volume1 | tail -1'

title "The update run mode"
run_updater "$work/x86"

title "An option the updater does not know"
run_updater "$work/x86" -z

title "The recover-patch check (-a): the patch kept under /.zarn/patch, then one byte of it changed"
"$sim" run "$work/x86" --bind "$work" -- /bin/sh -c "mkdir -p /.zarn && cp -a '$patch' /.zarn/patch"
run_updater "$work/x86" -a /
"$sim" run "$work/x86" -- /bin/sh -c 'printf X | dd of=/.zarn/patch/zImage bs=1 seek=100 conv=notrunc 2>/dev/null'
run_updater "$work/x86" -a /

title "The disk version check (-d) from the installation environment"
"$sim" create "$work/install" --model x86 --install-env --build 8451
run_updater "$work/install" -d "$patch"
"$sim" create "$work/newer" --model x86 --install-env --disk-version buildnumber=9500
run_updater "$work/newer" -d "$patch"
