#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (address and undefined
# sanitizers) and fuzzes each for a while, starting from its corpus.
# Usage: scripts/fuzz.sh [SECONDS per target, default 60] [target ...]
# Environment: FUZZ_BUILD (build folder, default build/fuzz), FUZZ_RUNS (stop
# a target after this many executions as well), FUZZ_JOBS (build jobs,
# default nproc).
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
build=${FUZZ_BUILD:-"$root/build/fuzz"}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DDVR_LIBFUZZER=ON -DDVR_SANITIZE=address \
  -DDVR_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzz.cc; do targets+=("$(basename "$f" .cc)"); done
fi
cmake --build "$build" -j"${FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}"
limits=(-max_total_time="$seconds")
[ -n "${FUZZ_RUNS:-}" ] && limits+=(-runs="$FUZZ_RUNS")
for t in "${targets[@]}"; do
  mkdir -p "$root/fuzz/corpus/$t"
  # New interesting inputs go to a scratch folder so the stored corpus keeps
  # only chosen seeds and crash inputs.
  work="$build/corpus/$t"
  mkdir -p "$work"
  (cd "$root/fuzz/corpus/$t" && "$build/fuzz/$t" "${limits[@]}" -print_final_stats=1 \
    -artifact_prefix="$root/fuzz/corpus/$t/crash-" "$work" .)
done
