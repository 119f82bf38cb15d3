#!/usr/bin/env bash
# Sets up the machine, builds, and runs the real updater inside throwaway simulated appliances with
# patches made by `zmxsim mkpatch`: first a whole update shown as the appliance's web interface shows
# it (a live progress bar read from /tmp/update.progress), then the updater's smaller run modes.
#
# Each run is one demo_* function; add a run by writing another and listing it in main().
set -euo pipefail
# Root is needed (packages, namespaces, loop devices, FUSE); a user with sudo gets it for the whole run.
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "demo: run this as root (sudo is not installed)" >&2; exit 1; }
  exec sudo -- "$0" "$@"
fi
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

# Options of `zmxsim run` for the next updater runs, and the syslog lines shown (a grep pattern).
run_options=()
syslog_lines=.

# What a run left behind: exit status, message file, update log, new syslog lines.
show_status_files() {
  local app=$1 status=$2 seen=$3
  echo "   exit status $status"
  [ ! -s "$app/state/tmp/update.message" ] || sed 's/^/   message   /' "$app/state/tmp/update.message"
  [ ! -s "$app/state/var/log/zarnupdate.log" ] || sed 's/^/   log       /' "$app/state/var/log/zarnupdate.log"
  [ ! -s "$app/syslog.log" ] ||
    tail -n +"$((seen + 1))" "$app/syslog.log" | { grep -e "$syslog_lines" || true; } | sed 's/^/   syslog    /'
  rm -f "$app/state/tmp/update.progress" "$app/state/tmp/update.message" "$app/state/var/log/zarnupdate.log"
}

# Runs the updater of patch $2 in appliance $1 with the arguments that follow; the progress file is
# read from outside while it runs (the run keeps /tmp in the appliance directory) and drawn as a bar.
watch_update() {
  local app=$work/$1 patch=$work/$2; shift 2
  local progress="$app/state/tmp/update.progress" status=0 record last="" seen
  seen=$({ wc -l <"$app/syslog.log"; } 2>/dev/null || echo 0)
  echo "\$ updater $*"
  "$sim" run "$app" --keep-tmp --bind "$work" "${run_options[@]}" -- "$patch/updater" "$@" &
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

# The files of a boot partition ($2, e.g. /dev/zarnboot2) of appliance $1: size, start of the MD5 and name.
boot_files() {
  "$sim" run "$work/$1" -- /bin/sh -c 'mkdir -p /tmp/b && mount -o ro "$0" /tmp/b && cd /tmp/b &&
    for f in *; do [ -f "$f" ] && printf "%8s %.12s %s\n" "$(stat -c %s "$f")" "$(md5sum <"$f")" "$f"; done
    cd / && umount /tmp/b' "$2"
}

# The flash directory of appliance $1 and the MD5 of the whole flash.
flash_state() {
  "$sim" devd show "$work/$1"
  echo "flash image md5 $(md5sum <"$work/$1/flash/flash.img" | cut -c1-32)"
}

# Prints the state before ($1) and after ($2) and whether they are the same.
compare_states() {
  echo "   before:"; sed 's/^/     /' <<<"$1"
  echo "   after:"; sed 's/^/     /' <<<"$2"
  if [ "$1" = "$2" ]; then
    printf '   \033[1mverdict: identical\033[0m (the failed update left it as it found it)\n'
  else
    printf '   \033[1mverdict: DIFFERENT\033[0m (the failed update did not put everything back)\n'
  fi
}

demo_update_noflash_x86() {
  title "A whole update of a \"noflashupdate\" patch on an x86 appliance"
  echo "   patch: build 9000 of 7.0 with a 32 MiB system archive and packages (zmxsim mkpatch)"
  patch_dir noflash --model x86 --noflashupdate --buildnumber 9000 --system-size 32768 --packages-size 512
  echo "   appliance: installed x86 machine running 6.2 build 8451 with a 1 GiB volume (zmxsim create)"
  appliance x86 --model x86 --build 8451 --volume 1G --sys-sectors 1048576
  watch_update x86 noflash
  show_staged_files x86
}

demo_update_x86() {
  title "A whole update of an x86 appliance: boot images on /dev/zarnboot2, then staging"
  echo "   patch: build 9000 of 7.0 with a new kernel and ramdisk (zmxsim mkpatch)"
  patch_dir boot --model x86 --buildnumber 9000 --packages-size 512
  echo "   appliance: installed x86 machine running 6.2 build 8451 with a 512 MiB volume (zmxsim create)"
  appliance x86boot --model x86 --build 8451 --volume 512M
  watch_update x86boot boot
  echo "   the boot partition afterwards, and the old images saved on /volume1:"
  "$sim" run "$work/x86boot" -- /bin/sh -c 'mkdir -p /tmp/b && mount -o ro /dev/zarnboot2 /tmp/b &&
    ls -l /tmp/b | grep -v "^total\|lost+found"; echo; cat /tmp/b/checksum.zarn; echo
    ls -l /volume1/zarnb@ckup | grep -v "^total"' | sed 's/^/     /'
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

demo_update_emmc() {
  title "A whole update of an eMMC appliance: the boot images on /dev/sda4"
  patch_dir emmcpatch --model emmc --buildnumber 9000 --packages-size 512
  appliance emmc --model emmc --build 8451 --volume 256M
  echo "   its boot partition before (size, md5, name):"
  boot_files emmc /dev/sda4 | sed 's/^/     /'
  # This model keeps its boot loader's images on flash too: only the main steps of the log are shown.
  syslog_lines='Emmc\|copied to\|Finish updating\|====\|Congratulations'
  watch_update emmc emmcpatch 2> >(grep -v 'records in$\|records out$\| copied, ' >&2)
  syslog_lines=.
  echo "   and after:"
  boot_files emmc /dev/sda4 | sed 's/^/     /'
}

demo_failed_update_flash() {
  title "A failed update on a flash appliance: all three writes of the vendor partition fail"
  appliance flashfail --model flash --build 8451 --volume 256M
  printf 'write mtd3 1 fail\nwrite mtd3 2 fail\nwrite mtd3 3 fail\n' >"$work/flashfail/faults/mtd"
  echo "   fault plan (faults/mtd): the updater's three write attempts of mtd3 [vendor] fail with EIO"
  local before after
  before=$(flash_state flashfail)
  syslog_lines='fail\|Fail\|[Rr]oll\|[Rr]ecover'
  watch_update flashfail flashpatch 2> >(grep -v 'records in$\|records out$\| copied, ' >&2)
  syslog_lines=.
  after=$(flash_state flashfail)
  compare_states "$before" "$after"
}

demo_failed_update_x86() {
  title "A failed update on an x86 appliance: the new boot images fail verification five times"
  appliance x86fail --model x86 --build 8451 --volume 512M
  echo '/tmp/bootmnt/zImage 5' >"$work/x86fail/faults/cksum"
  echo "   fault plan (faults/cksum): the first five checksums of the new zImage come out wrong"
  local before after
  before=$(boot_files x86fail /dev/zarnboot2)
  # The pauses between the attempts take no time (--fast-time); only the failures' lines are shown.
  run_options=(--fast-time) syslog_lines='retry\|Restor\|RollBack\|accomplish'
  watch_update x86fail boot
  run_options=() syslog_lines=.
  after=$(boot_files x86fail /dev/zarnboot2)
  compare_states "$before" "$after"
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

# The reason file as the web interface draws it: the note, the reasons (HTML list items as bullets) and
# the buttons that can_continue allows.
render_reason() {
  local file=$1 note cont reason
  note=$(sed -n 's/^leading_note=//p' "$file")
  cont=$(sed -n 's/^can_continue=//p' "$file")
  reason=$(sed -n 's/^reason=//p' "$file")
  echo "   the web interface shows:"
  [ -z "$note" ] || printf '     | \033[1m%s\033[0m\n' "$note"
  sed -e 's/<li[^>]*>/\n  - /g' -e 's/<br>/\n/g' -e 's/<\/li>//g' -e 's/<b>//g' -e 's/<\/b>//g' <<<"$reason" |
    grep -v '^$' | sed 's/^/     | /'
  if [ "$cont" = yes ]; then echo "     | [Continue] [Cancel]"; else echo "     | [Close]  (the update cannot go on)"; fi
}

demo_compatibility_check() {
  title "The compatibility check (-p): its reasons as the web interface shows them"
  printf '%s\n' '[update]' 'incompatible_desc="<b>Incompatible packages:</b>"' \
    'never_support_desc="<b>Packages no longer supported:</b>"' \
    'must_read_description_short="Please read the following."' \
    'block_new_zmx_dr_desc="Disaster recovery is running."' >"$work/strings"
  patch_dir compat --model x86 --buildnumber 9000 --packages-size 512 --file "texts/enu/strings=$work/strings"
  echo "   packages Brantle and Wardlight installed on the x86 appliance:"
  "$sim" run "$work/x86" -- /bin/sh -c 'for p in Brantle Wardlight; do
    mkdir -p /var/packages/$p && touch /var/packages/$p/enabled; done'
  local reason=$work/x86/state/tmp/customized_reason
  run_updater x86 compat -p
  sed 's/^/   file      /' "$reason"
  render_reason "$reason"
  echo "   and while a disaster recovery runs (/tmp/.systemdr.running):"
  touch "$work/x86/state/tmp/.systemdr.running"
  run_updater x86 compat -p
  render_reason "$reason"
  rm -f "$work/x86/state/tmp/.systemdr.running"
}

demo_version_hooks() {
  title "The version hooks (-k pre) on the active node of a running cluster"
  appliance node --model x86 --build 20000 --set support_spectre_meltdown_mitigation=yes
  printf '%s\n' '#!/bin/sh' 'case "$(cut -c 1-8 "$1")" in' '"STRUCT  ")' '    echo struct' '    ;;' 'esac' \
    >"$work/handle_ais.sh"
  echo "   node build 20000, cluster running, this node active; the peer is simulated (rsync, crm_node)"
  "$sim" run "$work/node" --keep-tmp --bind "$work" -- /bin/sh -c "mkdir -p /tmp/ha /var/lib/ha &&
    echo disks >/tmp/ha/info_hd.remote && touch /tmp/.ha.running /tmp/ha_role_active &&
    cp '$work/handle_ais.sh' /tmp/ha/handle_ais.sh"
  run_updater node noflash -k pre
  echo "   the peer received (records/peer.log):"
  sed 's/^/     /' "$work/node/records/peer.log"
  local added
  added=$(diff "$work/handle_ais.sh" "$work/node/records/peer/tmp/ha/handle_ais.sh" | grep '^>' || true)
  echo "   and its message handler, copied by rsync, gained a branch of $(wc -l <<<"$added") lines:"
  head -3 <<<"$added" | sed 's/^>/    +/'
  echo "    + ..."
}

demo_replaced_reboot() {
  title "The replaced reboot: power off, with the next power-on scheduled"
  appliance power --model x86 --set supportuart2=yes
  echo "   clock 2040-02-29 23:59:45 in Berlin (22:59:45 UTC); the power controller is on /dev/ttyS1"
  echo "\$ reboot    (the updater started as /sbin/reboot)"
  local status=0 records=$work/power/records
  "$sim" run "$work/power" --bind "$work" --clock 2040-02-29T22:59:45Z -- /bin/bash -c \
    'ln -sf /usr/share/zoneinfo/Europe/Berlin /etc/localtime && exec -a /sbin/reboot "$0"' "$work/noflash/updater" ||
    status=$?
  echo "   exit status $status"
  sed 's/^/   bios.log  /' "$records/bios.log"
  echo "   schedule record sent (first 11 of $(stat -c %s "$records/bios_schedule.bin") bytes): count, enabled, minute hour weekdays"
  od -An -tx1 -N11 "$records/bios_schedule.bin" | sed 's/^ */     /'
  sed 's/^/   ttyS1     /' "$records/ttyS1.log"
  sed 's/^/   power.log /' "$records/power.log"
}

# Power cuts of a whole x86 update at a few points spread over its writing actions, and what the next boot
# would find there: a quick sample of bench/power_cut_matrix.sh, which cuts before every kind of action.
demo_power_cuts() {
  title "Power cuts during a whole x86 update (a sample of the power-cut matrix)"
  appliance cutref --model x86 --build 8451 --volume 256M
  local cuts=4 total n i boots=0 line
  # One run from a fresh copy of the appliance and the patch; the options of zmxsim run follow.
  cut_run() {
    rm -rf "$work/cut" "$work/cutpatch"
    cp -a --sparse=always "$work/cutref" "$work/cut"
    cp -a "$work/boot" "$work/cutpatch"
    "$sim" run "$work/cut" --keep-tmp --fast-time --bind "$work" "$@" -- "$work/cutpatch/updater" >/dev/null 2>"$work/cut.err" || true
  }
  cut_run --count-actions
  total=$(wc -l <"$work/cut/records/actions.log")
  # The first action of each run of equal actions (one program, call and target), then every k-th of those.
  local firsts
  firsts=($(awk '{ $1 = ""; $2 = ""; if ($0 != last) print NR; last = $0 }' "$work/cut/records/actions.log"))
  echo "   the whole update makes $total writing actions in ${#firsts[@]} runs of equal actions;"
  echo "   cut before the first action of a few of them, then what the next boot finds:"
  for ((i = 1; i <= cuts; i++)); do
    n=${firsts[$((${#firsts[@]} * i / (cuts + 1)))]}
    cut_run --cut-at "$n"
    line=$("$sim" boot-check "$work/cut" --reference "$work/cutref" --patch "$work/boot" 2>&1 | head -1)
    [ "$(grep -o 'bootable=[a-z]*' <<<"$line")" != bootable=yes ] || boots=$((boots + 1))
    printf '     N=%-4s %-42.42s %s\n' "$n" "$(sed -n 's/^zmxsim: power cut at action [0-9]* [0-9]* //p' "$work/cut.err")" "$line"
  done
  echo "   summary: $boots of $cuts cuts leave a machine that boots (bench/power_cut_matrix.sh runs them all)"
  rm -rf "$work/cut" "$work/cutpatch" "$work/cutref"
}

# A short vet of a small patch (`zmxsim vet`): on the x86 model, the plain update, a power cut before every
# writing action and the same update run again after every 64th cut. Its report is kept after the demo in
# the build folder (build/demo-vet/), replaced by the next demo; nothing else outside the repository.
demo_vet() {
  title "Vetting a patch: a power cut before every action of a whole update (zmxsim vet, x86)"
  patch_dir vetpatch --model x86 --buildnumber 9000 --image vendor:5000
  local out="$top/build/demo-vet"
  rm -rf "$out"
  echo "\$ zmxsim vet PATCH --model x86 --matrix rerun --stride 64 --out $out"
  "$sim" vet "$work/vetpatch" --model x86 --matrix rerun --stride 64 --out "$out" || true
  echo "   the report: file://$out/report.html (open it in a browser; results.json and junit.xml beside it)"
}

main() {
  demo_update_noflash_x86
  demo_update_x86
  demo_update_flash
  demo_update_emmc
  demo_failed_update_flash
  demo_failed_update_x86
  demo_invalid_option
  demo_recover_patch_check
  demo_disk_version_check
  demo_compatibility_check
  demo_version_hooks
  demo_replaced_reboot
  demo_power_cuts
  demo_vet
}

main
