#!/usr/bin/env bash
# Installs what is missing, builds, lays out a runtime folder (run/) and starts
# the core under the development supervisor with the recorder's own plugins:
# the logging plugin, the web console, the recorder and the camera plugin,
# which records two streams (H.264 with AAC audio) of the loopback RTSP test
# camera started beside it, and motion detection on the second one (a still
# picture where a block crosses now and then). The samples (echo, searches,
# playback, testcam) are for a plugin author's scratch runtime (devsup
# --scratch), not here.
#
# What a run records stays: a second run keeps run/recordings, the settings
# (plugins.conf, core.xml), the console's token and users; only the programs
# and plugins are copied afresh. The test camera's lines in plugins.conf are
# written when the file is new, between two marker lines, and only their port
# is brought up to date when the test camera has to take another one; a
# person's own lines stay as they are.
#
# Usage: scripts/run.sh [--fresh] [--camera URL] [devsup options]
#   --fresh        start over: remove run/ (recordings, settings, token) first
#   --camera URL   add a camera (rtsp://[user:password@]host[:port]/path) to
#                  run/plugins.conf, as the next free stream number, and keep it
#   --mqtt URL     publish to the MQTT broker at URL (mqtt://host[:port] or
#                  mqtts://host[:port]): sets mqtt.url in run/plugins.conf
#                  (kept for later runs); mqtt.so runs while mqtt.url is set
# The supervisor prints every packet the plugins send; type "ID TEXT" lines
# to send some, Ctrl-C (or "stop") to stop. Other arguments go to the
# supervisor (e.g. --stop-after 5). The script exits with the core's status.
#
# DVR_BUILD_DIR names a finished build to take the programs from (the build
# is brought up to date, not configured again); DVR_RUN_DIR another runtime
# folder; DVR_RUN_CONSOLE_PORT the console port written into a new
# plugins.conf (default 8480; 0 takes any free port, see admin.port).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fresh=0
mqtt_url=
new_cameras=()
devsup_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --fresh) fresh=1 ;;
    --camera)
      [ $# -ge 2 ] || { echo "run.sh: --camera needs a URL" >&2; exit 2; }
      new_cameras+=("$2"); shift ;;
    --camera=*) new_cameras+=("${1#--camera=}") ;;
    --mqtt)
      [ $# -ge 2 ] || { echo "run.sh: --mqtt needs a URL" >&2; exit 2; }
      mqtt_url=$2; shift ;;
    --mqtt=*) mqtt_url=${1#--mqtt=} ;;
    *) devsup_args+=("$1") ;;
  esac
  shift
done
for url in ${new_cameras[@]+"${new_cameras[@]}"}; do
  case $url in
    rtsp://?*|rtsps://?*) ;;
    *) echo "run.sh: --camera $url: not an rtsp:// or rtsps:// URL" >&2; exit 2 ;;
  esac
  case $url in
    *[[:space:]]*) echo "run.sh: --camera: a URL holds no blanks" >&2; exit 2 ;;
  esac
done

bash "$root/scripts/setup.sh" run

case $mqtt_url in
  ''|mqtt://?*|mqtts://?*) ;;
  *) echo "run.sh: --mqtt $mqtt_url: not an mqtt:// or mqtts:// URL" >&2; exit 2 ;;
esac

targets=(dvrcore devsup LogPI admin camera rtsp_testcam recorder heartbeat motion mqtt dvrcore-user)
if [ -n "${DVR_BUILD_DIR:-}" ]; then
  build=$(cd "$DVR_BUILD_DIR" && pwd)
else
  build="$root/build/plain"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

run=${DVR_RUN_DIR:-$root/run}
if [ "$fresh" = 1 ]; then
  echo "run.sh: --fresh: removing $run (recordings, settings, token)"
  rm -rf "$run"
fi
mkdir -p "$run/plugins" "$run/protected-plugins" "$run/scripts"
run=$(cd "$run" && pwd)
cp "$build/src/dvrcore" "$build/src/devsup" "$run/"
cp "$build/plugins/console/dvrcore-user" "$run/"
for p in LogPI admin camera recorder heartbeat motion; do
  cp "$build/testplugins/$p.so" "$run/plugins/"
done
cp "$root/samples/runtime/scripts/get_id.sh" "$run/scripts/"

conf="$run/plugins.conf"
begin='# test camera begin'
end='# test camera end'
if [ ! -e "$conf" ]; then
  cat >"$conf" <<EOF
# Settings of the recorder's plugins (a name=value a line; README.md has the
# table). scripts/run.sh keeps this file between runs: add your own cameras
# below as camera.<n>.url=rtsp://[user:password@]host[:port]/path lines, or
# with scripts/run.sh --camera URL.
console.port=${DVR_RUN_CONSOLE_PORT:-8480}

# The loopback test camera of the run command; run.sh keeps its port up to
# date between the marker lines. Remove the whole block to record without it.
$begin
camera.1.url=rtsp://127.0.0.1:0/stream1
camera.1.live_url=rtsp://127.0.0.1:0/stream1
camera.1.name=test camera 1
camera.2.url=rtsp://127.0.0.1:0/stream2
camera.2.live_url=rtsp://127.0.0.1:0/stream2
camera.2.transport=udp
motion.2.enabled=1
$end
EOF
fi
# Stream 2 of the test camera is a still picture where a block crosses now
# and then: motion detection watches it (added to the block of a file made
# before, unless that file says something about motion on stream 2).
if grep -qxF "$begin" "$conf" && grep -qxF "$end" "$conf" && ! grep -q '^motion\.2\.' "$conf"; then
  sed -i "/^$end\$/i motion.2.enabled=1" "$conf"
fi

# A camera given with --camera: the next stream number after the highest
# one in use, unless that URL is there already.
for url in ${new_cameras[@]+"${new_cameras[@]}"}; do
  if sed -n 's/^camera\.[0-9][0-9]*\.url=//p' "$conf" | grep -qxF -- "$url"; then
    echo "run.sh: that camera is in plugins.conf already"
    continue
  fi
  highest=$(sed -n 's/^camera\.\([0-9][0-9]*\)\..*/\1/p' "$conf" | sort -n | tail -1)
  stream=$(( ${highest:-0} + 1 ))
  printf 'camera.%d.url=%s\n' "$stream" "$url" >>"$conf"
  echo "run.sh: camera $stream added to $conf"
done

# The MQTT bridge: --mqtt sets the broker (replacing an earlier mqtt.url);
# the plugin is in the run while plugins.conf names one.
if [ -n "$mqtt_url" ]; then
  sed -i '/^mqtt\.url=/d' "$conf"
  printf 'mqtt.url=%s\n' "$mqtt_url" >>"$conf"
  echo "run.sh: mqtt.url=$mqtt_url in $conf"
fi
if grep -q '^mqtt\.url=' "$conf"; then
  cp "$build/testplugins/mqtt.so" "$run/plugins/"
else
  rm -f "$run/plugins/mqtt.so"
fi

# The test camera runs while its block is in the file, on the port it had
# last time (so the block stays as it is) or, when that one is taken, on a
# free one, which the block then names.
# Its live sub-streams (camera.<n>.live_url in the block) come from a second,
# small test camera process (320x180, 15 pictures a second, no sound).
camera_pids=()
if grep -qxF "$begin" "$conf" && grep -qxF "$end" "$conf"; then
  # start_camera NAME PORT ARGS...: the camera's output in NAME.log.
  start_camera() {
    local name=$1 port=$2 pid
    shift 2
    "$build/src/rtsp_testcam" --port "$port" "$@" >"$run/$name.log" 2>&1 &
    pid=$!
    camera_pids+=("$pid")
    for _ in $(seq 100); do
      grep -q 'ready port=' "$run/$name.log" && return 0
      kill -0 "$pid" 2>/dev/null || return 1
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    return 1
  }
  # The cameras may be gone already (Ctrl-C reaches them too): nothing here
  # may change the script's status, which is the core's.
  stop_cameras() {
    local pid
    for pid in ${camera_pids[@]+"${camera_pids[@]}"}; do
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
  }
  trap stop_cameras EXIT
  # run_camera NAME KEY ARGS...: started on the port of last time or a free
  # one, which the block's camera.<n>.KEY lines then name.
  run_camera() {
    local name=$1 key=$2 old_port port
    shift 2
    old_port=$(cat "$run/$name.port" 2>/dev/null || true)
    if ! { [ -n "$old_port" ] && start_camera "$name" "$old_port" "$@"; }; then
      start_camera "$name" 0 "$@" || true
    fi
    port=$(sed -n 's/.*ready port=\([0-9]*\).*/\1/p' "$run/$name.log")
    if [ -z "$port" ]; then
      echo "run.sh: the test camera did not start:" >&2
      cat "$run/$name.log" >&2
      exit 1
    fi
    echo "$port" >"$run/$name.port"
    sed -i "/^$begin\$/,/^$end\$/ s|^\(camera\.[0-9]*\.$key=rtsp://127\.0\.0\.1:\)[0-9]*/|\1$port/|" "$conf"
    echo "test camera ($key) at rtsp://127.0.0.1:$port/stream1 and stream2"
  }
  run_camera rtsp_testcam url --streams 2 --codec h264 --audio aac --width 640 --height 360 --still 2
  if sed -n "/^$begin\$/,/^$end\$/p" "$conf" | grep -q '^camera\.[0-9]*\.live_url='; then
    run_camera rtsp_testcam_sub live_url --streams 2 --codec h264 --audio none --width 320 --height 180 \
      --fps 15 --kbps 300 --still 2
  fi
fi

cd "$run"
echo "runtime folder: $run (the log file is dvrcore.log, the settings core.xml and plugins.conf;"
echo "recordings in recordings/, kept for the next run; --fresh starts over)"
if [ ! -s users.json ]; then
  echo "nobody can log in to the console yet: add an administrator with"
  echo "  (cd $run && ./dvrcore-user add admin --role admin)"
fi
status=0
./devsup ${devsup_args[@]+"${devsup_args[@]}"} || status=$?
exit "$status"
