#!/usr/bin/env bash
# Builds what runs on the appliance (updater, system library, checksum tool) for 32-bit x86 into
# build-i386/ and runs their unit tests there: under qemu-i386 when the kernel cannot run 32-bit programs,
# and without the flash-access tests, which need the simulator's devices daemon. Installs g++-multilib
# and Debian's :i386 development packages first (adding the i386 architecture to dpkg). ISA-L has no
# i386 build, so the checksum code uses zlib's CRC there.
#   scripts/build32.sh            build and test
#   scripts/build32.sh --no-test  build only
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

packages=(g++-multilib libsodium-dev:i386 libjson-c-dev:i386 libicu-dev:i386 zlib1g-dev:i386
          libgtest-dev:i386 libgmock-dev:i386 cmake ninja-build pkg-config file tzdata)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "build32: installing ${missing[*]}"
  dpkg --print-foreign-architectures | grep -qx i386 || "${sudo_cmd[@]}" dpkg --add-architecture i386
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A kernel built without 32-bit emulation cannot start the programs (nor the tests, nor the programs the
# tests start): for this run the 32-bit ELF format is handed to qemu-i386 through binfmt_misc, under a
# name of its own ("zmx-i386-PID", so that two runs at once do not remove each other's), and the
# registration (and the binfmt_misc mount, when this run made it) is removed again on every way out.
binfmt=/proc/sys/fs/binfmt_misc
registered=
mounted=
probe=$(mktemp -d)
cleanup() {
  if [ -n "$registered" ] && [ -e "$registered" ]; then
    echo -1 | "${sudo_cmd[@]}" tee "$registered" >/dev/null || echo "build32: could not remove $registered" >&2
  fi
  # The mount stays while another run's (or anyone's) registration is still there.
  if [ -n "$mounted" ] && ! ls "$binfmt" | grep -qvx 'register\|status'; then
    "${sudo_cmd[@]}" umount "$binfmt" || echo "build32: could not unmount $binfmt" >&2
  fi
  rm -rf "$probe"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
echo 'int main(void) { return 0; }' >"$probe/probe.c"
gcc -m32 "$probe/probe.c" -o "$probe/probe"
skip=()
if ! "$probe/probe" 2>/dev/null; then
  echo "build32: this kernel cannot run 32-bit programs; registering qemu-i386-static for them while this runs"
  command -v qemu-i386-static >/dev/null ||
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends qemu-user-static >/dev/null
  if [ ! -e "$binfmt/register" ]; then
    "${sudo_cmd[@]}" mount -t binfmt_misc binfmt_misc "$binfmt"
    mounted=1
  fi
  name=zmx-i386-$$
  registered=$binfmt/$name
  # ELF, 32-bit, little-endian, executable or position-independent, machine 3 (Intel 80386).
  printf '%s' ":$name:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F" |
    "${sudo_cmd[@]}" tee "$binfmt/register" >/dev/null
  "$probe/probe" || { echo "build32: 32-bit programs still cannot run here" >&2; exit 1; }
  # qemu-i386 7.2 gives a new thread its creator's thread id, so a signal sent to the creating thread
  # lands in the new one: the test that interrupts a blocked read from a second thread cannot run there.
  skip=(-E '^IoTest.InterruptedCallsAreRetried$')
elif grep -qs 'qemu-i386' "$binfmt"/*; then
  skip=(-E '^IoTest.InterruptedCallsAreRetried$')  # qemu registered by someone else: the same limit
fi

dir="$top/build-i386"
export PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/i386.cmake" -DZMX_APPLIANCE_ONLY=ON >/dev/null
cmake --build "$dir"
for program in updater/updater tools/cksum/cksum; do
  file -b "$dir/$program" | grep -q '^ELF 32-bit LSB .* Intel 80386' || {
    echo "build32: $program is not a 32-bit x86 program: $(file -b "$dir/$program")" >&2
    exit 1
  }
done
[ "${1:-}" = "--no-test" ] && exit 0
[ -e /dev/loop-control ] || modprobe loop 2>/dev/null || true
(cd "$dir" && ctest --output-on-failure --timeout 600 -j2 "${skip[@]}")
echo "build32: 32-bit build and its unit tests passed"
