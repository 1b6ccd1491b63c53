#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite in four
# builds: plain, address+undefined sanitizers, thread sanitizer, and armhf
# under qemu-arm; then the kit stage (scripts/kit_check.sh) checks the
# install, the out-of-tree example plugin and the packages from the plain and
# armhf builds, and the package stage (scripts/package_check.sh) runs lintian
# on their packages and installs, runs, removes and purges the host ones.
# Usage: scripts/test.sh [plain|asan|tsan|armhf|kit|package ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" test

jobs=$(nproc)
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(plain asan tsan armhf kit package)

# Line tables are all the debug information the suite needs (sanitizer
# reports and crash backtraces name files and lines with them); full debug
# information made compiling about a third slower. The sanitizer builds
# optimise at -O1: their reports stay as exact, and the instrumented code
# compiles about a quarter faster than at -O2.
configure() {
  local name=$1 opt=$2; shift 2
  cmake -S "$root" -B "$root/build/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt -g1 -DNDEBUG" "$@" >/dev/null
}

configure_plain() { configure plain -O2; }
configure_armhf() {
  configure armhf -O2 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" -DDVR_BENCHMARKS=OFF
}

failed=()
for b in "${builds[@]}"; do
  echo "=== $b build"
  if [ "$b" = kit ] || [ "$b" = package ]; then
    # Uses the plain and armhf builds; builds them first when they are not there.
    for k in plain armhf; do
      [ -f "$root/build/$k/CMakeCache.txt" ] || "configure_$k"
      cmake --build "$root/build/$k" -j"$jobs"
    done
    bash "$root/scripts/${b}_check.sh" "$root/build/plain" "$root/build/armhf" || failed+=("$b")
    continue
  fi
  case $b in
    plain) configure_plain ;;
    asan)  configure asan -O1 -DDVR_SANITIZE=address -DDVR_BENCHMARKS=OFF ;;
    tsan)  configure tsan -O1 -DDVR_SANITIZE=thread -DDVR_BENCHMARKS=OFF ;;
    armhf) configure_armhf ;;
    *) echo "unknown build $b" >&2; exit 2 ;;
  esac
  cmake --build "$root/build/$b" -j"$jobs"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  if ! (cd "$root/build/$b" && ctest --output-on-failure -j"$jobs"); then
    failed+=("$b")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED builds: ${failed[*]}"
  exit 1
fi
echo "all builds passed: ${builds[*]}"
