#!/usr/bin/env bash
# Sets up the machine, builds, and runs the real updater inside throwaway simulated appliances with
# patches made by `zmxsim mkpatch`: first a whole update shown as the appliance's web interface shows
# it (a live progress bar read from /tmp/update.progress), then the updater's smaller run modes.
#
# Each run is one demo_* function; add a run by writing another and listing it in main().
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" release

sim="$top/build/sim/bin/zmxsim"
work=$(mktemp -d /tmp/zmxdemo.XXXXXX)
trap 'rm -rf "$work"' EXIT

title() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# Makes an appliance ($1: name under $work) with the zmxsim create options that follow.
appliance() {
  local name=$1; shift
  "$sim" create "$work/$name" "$@" >/dev/null
}

# Makes a patch ($1: name under $work) with the zmxsim mkpatch options that follow.
patch_dir() {
  local name=$1; shift
  "$sim" mkpatch "$work/$name" --updater "$top/build/updater/updater" "$@" >/dev/null
}

stage_name() {
  case $1 in
    A) echo "checks" ;; P) echo "boot and flash" ;; C) echo "staging" ;; R | S) echo "done" ;; *) echo "$1" ;;
  esac
}

# One progress record ("C:42:") drawn as the web interface shows it.
draw_progress() {
  local record=$1 stage value width=40 filled
  stage=${record%%:*}
  value=${record#*:}; value=${value%%:*}
  if [ "${value#-}" != "$value" ]; then
    printf '\r   [%-*s] failed in %s, code %s\033[K' "$width" "" "$(stage_name "$stage")" "${value#-}"
    return
  fi
  case $stage in R | S) value=100 ;; esac  # "R" 0: the update is complete
  filled=$((value * width / 100))
  printf '\r   [%-*s] %3d%%  %s\033[K' "$width" "$(printf '%*s' "$filled" '' | tr ' ' '#')" "$value" \
    "$(stage_name "$stage")"
}

# What a run left behind: exit status, message file, update log, new syslog lines.
show_status_files() {
  local app=$1 status=$2 seen=$3
  echo "   exit status $status"
  [ ! -s "$app/state/tmp/update.message" ] || sed 's/^/   message   /' "$app/state/tmp/update.message"
  [ ! -s "$app/state/var/log/zarnupdate.log" ] || sed 's/^/   log       /' "$app/state/var/log/zarnupdate.log"
  [ ! -s "$app/syslog.log" ] || tail -n +"$((seen + 1))" "$app/syslog.log" | sed 's/^/   syslog    /'
  rm -f "$app/state/tmp/update.progress" "$app/state/tmp/update.message" "$app/state/var/log/zarnupdate.log"
}

# Runs the updater of patch $2 in appliance $1 with the arguments that follow; the progress file is
# read from outside while it runs (the run keeps /tmp in the appliance directory) and drawn as a bar.
watch_update() {
  local app=$work/$1 patch=$work/$2; shift 2
  local progress="$app/state/tmp/update.progress" status=0 record last="" seen
  seen=$({ wc -l <"$app/syslog.log"; } 2>/dev/null || echo 0)
  echo "\$ updater $*"
  "$sim" run "$app" --keep-tmp --bind "$work" -- "$patch/updater" "$@" &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    record=$({ tr -d ' ' <"$progress"; } 2>/dev/null || true)
    [ -z "$record" ] || [ "$record" = "$last" ] || { draw_progress "$record"; last=$record; }
    sleep 0.1
  done
  wait "$pid" || status=$?
  record=$({ tr -d ' ' <"$progress"; } 2>/dev/null || true)
  [ -z "$record" ] || draw_progress "$record"
  echo
  show_status_files "$app" "$status" "$seen"
}

# Runs the updater of patch $2 in appliance $1, printing every new progress record as text.
run_updater() {
  local app=$work/$1 patch=$work/$2; shift 2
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
  show_status_files "$app" "$status" "$seen"
}

# The files an update staged on the appliance's volume and the recover patch on its system partition.
show_staged_files() {
  echo "   staged on /volume1 and the recover patch on the system partition:"
  "$sim" run "$work/$1" -- /bin/sh -c 'cd /volume1 && ls -l | grep -v "^total\|lost+found"
    echo; cat checksum.zarn 2>/dev/null; echo
    mount /dev/sda1 /mnt && ls -l /mnt/.zarn/patch | grep -v "^total"; umount /mnt' | sed 's/^/     /'
}

demo_update_noflash_x86() {
  title "A whole update of a \"noflashupdate\" patch on an x86 appliance"
  echo "   patch: build 9000 of 7.0 with a 128 MiB system archive and packages (zmxsim mkpatch)"
  patch_dir noflash --model x86 --noflashupdate --buildnumber 9000 --system-size 131072 --packages-size 512
  echo "   appliance: installed x86 machine running 6.2 build 8451 with a 1 GiB volume (zmxsim create)"
  appliance x86 --model x86 --build 8451 --volume 1G --sys-sectors 1048576
  watch_update x86 noflash
  show_staged_files x86
}

demo_update_flash() {
  title "A whole update on a flash appliance: the kernel, ramdisk and vendor partitions rewritten"
  echo "   patch: build 9000 of 7.0 with a new zImage, rd.bin and vendor image (zmxsim mkpatch)"
  patch_dir flashpatch --model flash --buildnumber 9000 --image vendor:5000
  echo "   appliance: installed flash machine running 6.2 build 8451 (zmxsim create); its flash directory before:"
  appliance flash --model flash --build 8451 --volume 256M
  "$sim" devd show "$work/flash" | sed 's/^/     /'
  # dd reports each partition dump on standard error; the bar reads better without it.
  watch_update flash flashpatch 2> >(grep -v 'records in$\|records out$\| copied, ' >&2)
  echo "   the flash directory after (data lengths of the new images):"
  "$sim" devd show "$work/flash" | sed 's/^/     /'
}

demo_invalid_option() {
  title "An option the updater does not know"
  run_updater x86 noflash -z
}

demo_recover_patch_check() {
  title "The recover-patch check (-a): the patch kept under /.zarn/patch, then one byte of it changed"
  patch_dir small --model x86 --buildnumber 9000 --packages-size 512
  "$sim" run "$work/x86" --bind "$work" -- /bin/sh -c "mkdir -p /.zarn && rm -rf /.zarn/patch && cp -a '$work/small' /.zarn/patch"
  run_updater x86 small -a /
  "$sim" run "$work/x86" -- /bin/sh -c 'printf X | dd of=/.zarn/patch/zImage bs=1 seek=100 conv=notrunc 2>/dev/null'
  run_updater x86 small -a /
}

demo_disk_version_check() {
  title "The disk version check (-d) from the installation environment"
  appliance install --model x86 --install-env --build 8451
  run_updater install small -d "$work/small"
  appliance newer --model x86 --install-env --disk-version buildnumber=9500
  run_updater newer small -d "$work/small"
}

main() {
  demo_update_noflash_x86
  demo_update_flash
  demo_invalid_option
  demo_recover_patch_check
  demo_disk_version_check
}

main
