#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (address and undefined
# sanitizers) and fuzzes each for a while, starting from its corpus.
# Usage: scripts/fuzz.sh [SECONDS per target, default 60] [target ...]
# New crash inputs land in fuzz/corpus/NAME/ and then run with the test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
# libFuzzer comes with clang's runtime, which the test builds do not need.
if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q 'install ok installed'; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev >/dev/null
fi
seconds=${1:-60}
shift || true
build="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DDVR_LIBFUZZER=ON -DDVR_SANITIZE=address \
  -DDVR_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzz.cc; do targets+=("$(basename "$f" .cc)"); done
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
for t in "${targets[@]}"; do
  mkdir -p "$root/fuzz/corpus/$t"
  (cd "$root/fuzz/corpus/$t" && "$build/fuzz/$t" -max_total_time="$seconds" -artifact_prefix=./crash- .)
done
