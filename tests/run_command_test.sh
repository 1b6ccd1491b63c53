#!/usr/bin/env bash
# The run command keeps what it recorded: a first run records the test
# camera for a few seconds and stops; a second run, started on the same
# folder with a camera of the person's own added, still lists and exports
# what the first one recorded, with the same token, and the person's camera
# line is still in plugins.conf. Needs a finished build (DVR_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
: "${DVR_BUILD_DIR:?the build to take the programs from}"
work=$(mktemp -d "${TMPDIR:-/tmp}/dvrrun.XXXXXX")
run_pid=
cleanup() {
  if [ -n "$run_pid" ]; then kill -KILL -- "-$run_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "run_command_test: FAILED: $*" >&2; tail -30 "$work"/out*.txt >&2 || true; exit 1; }
export DVR_RUN_DIR="$work/run" DVR_RUN_CONSOLE_PORT=0
now_us() { echo $(( $(date +%s%N) / 1000 )); }

# ---- first run: about 8 s of recording
t0=$(now_us)
timeout 120 bash "$root/scripts/run.sh" --stop-after 8 >"$work/out1.txt" 2>&1 ||
  fail "the first run ended with status $?"
t1=$(now_us)
token=$(cat "$work/run/admin.token")
echo 'camera.3.url=rtsp://127.0.0.1:9/mine' >>"$work/run/plugins.conf"

# ---- second run, in a process group of its own so that it stops as Ctrl-C
# would stop it
rm -f "$work/run/admin.port"
setsid bash "$root/scripts/run.sh" --stop-after 120 >"$work/out2.txt" 2>&1 </dev/null &
run_pid=$!
port=
for _ in $(seq 600); do
  port=$(cat "$work/run/admin.port" 2>/dev/null || true)
  [ -n "$port" ] && curl -sf -o /dev/null -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$port/api/status" && break
  kill -0 "$run_pid" 2>/dev/null || fail "the second run ended early"
  sleep 0.1
done
[ -n "$port" ] || fail "the second run's console did not answer within 60 s"

[ "$(cat "$work/run/admin.token")" = "$token" ] || fail "the token changed"
grep -qxF 'camera.3.url=rtsp://127.0.0.1:9/mine' "$work/run/plugins.conf" ||
  fail "the person's own camera line is gone from plugins.conf"
[ "$(grep -c '^camera\.1\.url=' "$work/run/plugins.conf")" = 1 ] ||
  fail "the test camera's lines were written twice"

api="http://127.0.0.1:$port/api/recordings/1"
listing=$(curl -sf -H "Authorization: Bearer $token" "$api?from=$t0&to=$t1") ||
  fail "listing the first run's window failed"
grep -q '"runs":\[{' <<<"$listing" || fail "the first run's recording is not listed: $listing"
curl -sf -H "Authorization: Bearer $token" -o "$work/first.mp4" "$api/export.mp4?from=$t0&to=$t1" ||
  fail "exporting the first run's window failed"
seconds=$(ffprobe -v error -select_streams v:0 -show_entries format=duration -of csv=p=0 "$work/first.mp4")
awk -v s="$seconds" 'BEGIN { exit !(s >= 3) }' || fail "the first run's export holds $seconds s of video"

kill -INT -- "-$run_pid"
status=0
timeout 60 tail --pid="$run_pid" -f /dev/null || fail "the second run did not stop within 60 s of SIGINT"
wait "$run_pid" || status=$?
run_pid=
[ "$status" = 0 ] || fail "the second run ended with status $status"
echo "run_command_test: the second run listed and exported ${seconds} s recorded by the first"
