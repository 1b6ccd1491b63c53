#!/usr/bin/env bash
# Installs what is missing, builds, lays out a runtime folder (run/) and starts
# the core under the development supervisor with the recorder's own plugins:
# the logging plugin, the web console, the recorder and the camera plugin,
# which records two streams (H.264 with AAC audio) of the loopback RTSP test
# camera started beside it. The samples (echo, searches, playback, testcam)
# are for a plugin author's scratch runtime (devsup --scratch), not here.
# The supervisor prints every packet the plugins send; type "ID TEXT" lines
# to send some, Ctrl-C (or "stop") to stop. Extra arguments go to the
# supervisor (e.g. --stop-after 5). The script exits with the core's status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" run

build="$root/build/plain"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target dvrcore devsup LogPI admin camera rtsp_testcam recorder

run="$root/run"
rm -rf "$run"
mkdir -p "$run/plugins" "$run/protected-plugins" "$run/scripts"
cp "$build/src/dvrcore" "$build/src/devsup" "$run/"
cmake --build "$build" -j"$(nproc)" --target dvrcore-user >/dev/null && cp "$build/plugins/console/dvrcore-user" "$run/"
for p in LogPI admin camera recorder; do
  cp "$build/testplugins/$p.so" "$run/plugins/"
done
cp "$root/samples/runtime/scripts/get_id.sh" "$run/scripts/"


# The test camera: two streams on a free port; the core starts once it
# announces that it listens.
"$build/src/rtsp_testcam" --streams 2 --codec h264 --audio aac --width 640 --height 360 \
  >"$run/rtsp_testcam.log" 2>&1 &
camera_pid=$!
# The camera may be gone already (Ctrl-C reaches it too): nothing here may
# change the script's status, which is the core's.
trap 'kill "$camera_pid" 2>/dev/null || true; wait "$camera_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q 'ready port=' "$run/rtsp_testcam.log" && break
  kill -0 "$camera_pid" 2>/dev/null || break
  sleep 0.1
done
port=$(sed -n 's/.*ready port=\([0-9]*\).*/\1/p' "$run/rtsp_testcam.log")
if [ -z "$port" ]; then
  echo "run.sh: the test camera did not start:" >&2
  cat "$run/rtsp_testcam.log" >&2
  exit 1
fi
cat >"$run/plugins.conf" <<EOF
camera.1.url=rtsp://127.0.0.1:$port/stream1
camera.1.name=test camera 1
camera.2.url=rtsp://127.0.0.1:$port/stream2
camera.2.transport=udp
EOF

cd "$run"
echo "runtime folder: $run (the log file is dvrcore.log, the settings core.xml and plugins.conf;"
echo "recordings in recordings/; test camera at rtsp://127.0.0.1:$port/stream1 and stream2)"
status=0
./devsup "$@" || status=$?
exit "$status"
