#!/usr/bin/env bash
# How long the production supervisor takes to bring back a core killed with
# SIGKILL, with the product's plugins (console, cameras, recorder, heartbeat)
# recording one H.264+AAC stream of the loopback RTSP test camera: from the
# kill to the new core answering a ping, and to the recorder writing frames
# again (a segment file changed after the old core was gone). The restart
# itself waits 1 s.
# Usage: supervisor/restart_time.sh [kills (5)] [build folder (build/plain)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kills=${1:-5}
build=${2:-$root/build/plain}
cmake --build "$build" --target dvrcore dvrcore-supervisor LogPI admin camera recorder heartbeat \
  rtsp_testcam >/dev/null

work=$(mktemp -d /tmp/dvrcore-restart-XXXXXX)
camera_pid=
sup_pid=
cleanup() {
  [ -n "$sup_pid" ] && kill "$sup_pid" 2>/dev/null && wait "$sup_pid" 2>/dev/null
  [ -n "$camera_pid" ] && kill "$camera_pid" 2>/dev/null && wait "$camera_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/plugins" "$work/scripts"
cp "$build/src/dvrcore" "$build/src/dvrcore-supervisor" "$work/"
for p in LogPI admin camera recorder heartbeat; do cp "$build/testplugins/$p.so" "$work/plugins/"; done
cp "$root/samples/runtime/scripts/get_id.sh" "$work/scripts/"

# Waits until "$@" succeeds, at most $1 seconds after the second argument.
wait_until() {
  local limit=$1 what=$2; shift 2
  local end=$(($(date +%s) + limit))
  until "$@"; do
    if [ "$(date +%s)" -gt "$end" ]; then echo "restart_time: no $what within ${limit} s" >&2; exit 1; fi
    sleep 0.01
  done
}

"$build/src/rtsp_testcam" --streams 1 --codec h264 --audio aac --width 640 --height 360 \
  >"$work/rtsp_testcam.log" 2>&1 &
camera_pid=$!
wait_until 30 "test camera" grep -q 'ready port=' "$work/rtsp_testcam.log"
port=$(sed -n 's/.*ready port=\([0-9]*\).*/\1/p' "$work/rtsp_testcam.log")
cat >"$work/plugins.conf" <<CONF
camera.1.url=rtsp://127.0.0.1:$port/stream1
console.port=0
CONF

cd "$work"
answers() { [ "$(grep -c ' answers, ' supervisor.txt)" -ge "$1" ]; }
recorded_since() { [ -d recordings ] && [ -n "$(find recordings -type f -newer "$1" -print -quit)" ]; }

# A supervisor of its own for each kill, so that each restart is a first one
# (quick failures in a row wait 2, 4 ... s).
echo "kill -9 of the core with camera.so recording, the console and the recorder (restart wait 1 s):"
for i in $(seq "$kills"); do
  ./dvrcore-supervisor >supervisor.txt 2>&1 &
  sup_pid=$!
  wait_until 60 "first answer" answers 1
  touch start.mark
  wait_until 60 "recording" recorded_since start.mark
  core=$(sed -n 's/.*started core .* (pid \([0-9]*\)).*/\1/p' supervisor.txt | tail -n1)
  t0=$(date +%s.%N)
  kill -9 "$core"
  wait_until 10 "end of the core" grep -q "(pid $core, ran" supervisor.txt
  touch killed.mark
  wait_until 60 "answer" answers 2
  t1=$(date +%s.%N)
  wait_until 60 "recording" recorded_since killed.mark
  t2=$(date +%s.%N)
  said=$(grep ' answers, ' supervisor.txt | tail -n1 | sed -n 's/.*, \([0-9.]*\) s after the last core ended/\1/p')
  printf '  kill %d: answering %.2f s (supervisor: %s s), recording %.2f s after the kill\n' \
    "$i" "$(echo "$t1 - $t0" | bc)" "$said" "$(echo "$t2 - $t0" | bc)"
  kill "$sup_pid"
  wait "$sup_pid" || { echo "restart_time: the supervisor did not exit 0" >&2; exit 1; }
  sup_pid=
done
