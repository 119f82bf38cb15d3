#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine and builds it.
#   scripts/setup.sh            -> build/        (RelWithDebInfo)
#   scripts/setup.sh asan       -> build-asan/   (AddressSanitizer + UBSan)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  g++ cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev libjson-c-dev libicu-dev zlib1g-dev libisal-dev libfuse3-dev fuse3
  e2fsprogs dosfstools fdisk xz-utils rsync mtd-utils util-linux kmod tzdata strace
  clang libclang-rt-14-dev
  chromium
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

variant=${1:-release}
case "$variant" in
  release) dir="$top/build"; flags=(-DZMX_SANITIZE=OFF) ;;
  asan) dir="$top/build-asan"; flags=(-DZMX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "setup: unknown variant '$variant' (release or asan)" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir"
