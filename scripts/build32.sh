#!/usr/bin/env bash
# Builds what runs on the appliance (updater, system library, checksum tool) for 32-bit x86 into
# build-i386/ and runs their unit tests there. Installs g++-multilib and Debian's :i386 development
# packages first (adding the i386 architecture to dpkg). ISA-L has no i386 build, so the checksum code
# uses zlib's CRC there.
#   scripts/build32.sh            build and test
#   scripts/build32.sh --no-test  build only
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

packages=(g++-multilib libsodium-dev:i386 libjson-c-dev:i386 libicu-dev:i386 zlib1g-dev:i386
          libgtest-dev:i386 libgmock-dev:i386 cmake ninja-build pkg-config file)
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
(cd "$dir" && ctest --output-on-failure --timeout 600 -j2)
echo "build32: 32-bit build and its unit tests passed"
