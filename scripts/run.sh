#!/usr/bin/env bash
# Installs what is missing, builds, lays out a runtime folder (run/) and starts
# the core under the development supervisor with the sample plugins. The
# supervisor sends one packet to the echo plugin and prints every packet that
# comes back; type "ID TEXT" lines to send more, Ctrl-C (or "stop") to stop.
# Extra arguments go to the supervisor (e.g. --stop-after 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" run

build="$root/build/plain"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target dvrcore devsup LogPI echo search_provider search_requester admin \
  testcam recorder playback

run="$root/run"
rm -rf "$run"
mkdir -p "$run/plugins" "$run/protected-plugins" "$run/scripts"
cp "$build/src/dvrcore" "$build/src/devsup" "$run/"
for p in LogPI echo search_provider search_requester admin testcam recorder playback; do
  cp "$build/testplugins/$p.so" "$run/plugins/"
done
cp "$root/samples/runtime/scripts/get_id.sh" "$run/scripts/"

cd "$run"
echo "runtime folder: $run (the log file is dvrcore.log, the settings core.xml)"
exec ./devsup --send 32:hello "$@"
