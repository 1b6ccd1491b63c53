#!/usr/bin/env bash
# Makes the Debian packages on a Debian 12 machine: installs what the build
# needs (scripts/setup.sh run), builds the installed programs, plugins and
# kit in build/package and makes dvrcore, dvrcore-recorder, dvrcore-samples
# and dvrcore-dev for this machine's architecture into build/packages/.
# Usage: scripts/package.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" run

build="$root/build/package"
launcher=()
! command -v ccache >/dev/null ||
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVR_BENCHMARKS=OFF "${launcher[@]}" >/dev/null
# What the packages hold, as far as this tree has it (the supervisor, the
# heartbeat plugin and the users command come with their own parts).
targets=()
available=$(cmake --build "$build" --target help)
for t in dvrcore devsup LogPI echo search_provider search_requester testcam camera recorder admin \
         dvrcore_testing dvrcore-supervisor heartbeat dvrcore-user; do
  if grep -q "^\.\.\. $t\$" <<<"$available"; then targets+=("$t"); fi
done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
rm -rf "$root/build/packages"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$root/build/packages" >/dev/null
rm -rf "$root/build/packages/_CPack_Packages"
ls -1 "$root"/build/packages/*.deb
