#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + ASan + UBSan) into build-fuzz/ and runs each one.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default: 25 seconds for every target in fuzz/targets/
# Targets run side by side, one per processor. Each target starts from its seeds in fuzz/corpus/<target>/ and keeps what it finds in
# build-fuzz/corpus/<target>/; a crash is saved under build-fuzz/artifacts/ and fails the script. The
# checksum target runs in a private mount namespace with the project's checksum tool over /usr/bin/cksum
# when the release build has one (the host's cksum lacks "-o 3").
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-25}
shift || true
out="$top/build-fuzz"

CC=clang CXX=clang++ cmake -S "$top" -B "$out" -G Ninja -DZMX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$top"/fuzz/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

mkdir -p "$out/artifacts"
# One target per processor at a time: each runs single-threaded for its full time, so running them side by
# side gives every target the same fuzzing as one after another, in a fraction of the wall time.
jobs=$(nproc 2>/dev/null || echo 1)

# Runs target $1 to its end and writes its status line to $out/fuzz_$1.status.
run_target() {
  local t=$1 corpus="$out/corpus/$1" log="$out/fuzz_$1.log" status
  mkdir -p "$corpus"
  local cmd=("$out/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1
             -artifact_prefix="$out/artifacts/$t-" "$corpus" "$top/fuzz/corpus/$t")
  local tool="$top/build/tools/cksum/cksum"
  if [ "$t" = cksum_check ] && [ -x "$tool" ] && [ "$(id -u)" -eq 0 ]; then
    cmd=(unshare -m sh -c 'mount --make-rprivate / && mount --bind "$0" /usr/bin/cksum && exec "$@"' "$tool" "${cmd[@]}")
  fi
  if "${cmd[@]}" >"$log" 2>&1; then status=ok; else status=FAILED; fi
  local runs cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  echo "fuzz: $t $status: ${runs:-?} runs in ${seconds}s, coverage ${cov:-?} edges (log $log)" >"$out/fuzz_$t.status"
}

running=0
for t in "${targets[@]}"; do
  rm -f "$out/fuzz_$t.status"
  run_target "$t" &
  running=$((running + 1))
  if ((running >= jobs)); then wait -n || true; running=$((running - 1)); fi
done
wait

failed=()
for t in "${targets[@]}"; do
  line=$(cat "$out/fuzz_$t.status" 2>/dev/null || echo "fuzz: $t FAILED: no result")
  echo "$line"
  case "$line" in "fuzz: $t ok:"*) ;; *) failed+=("$t") ;; esac
done
if ((${#failed[@]})); then
  echo "fuzz: crashes in ${failed[*]}; inputs under $out/artifacts/" >&2
  exit 1
fi
