#!/usr/bin/env bash
# The console's memory while a camera's stream is watched live, against the
# same run while nobody watches: scripts/run.sh on a fresh runtime folder of
# its own (the loopback test camera's two streams, recorded), first a spell
# without viewers, then one with VIEWERS WebSocket readers (curl) of
# /api/live/1. The core's resident memory (VmRSS) is read every 10 s; each
# spell's least-squares slope is printed, and the difference of the two.
#
# Usage: bash plugins/console/live_soak.sh [BUILD_DIR] [SECONDS_A_SPELL] [VIEWERS] [PORT]
#   defaults: build/plain, 300, 2, 8490
# Not a test: it takes twice SECONDS_A_SPELL and a minute more.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/plain}" && pwd)
span=${2:-300}
viewers=${3:-2}
port=${4:-8490}
warmup=30

run=$(mktemp -d /tmp/live_soak.XXXXXX)
log="$run.log"
readers=()
runner=
cleanup() {
  for p in ${readers[@]+"${readers[@]}"}; do kill "$p" 2>/dev/null || true; done
  if [ -n "$runner" ]; then
    # The supervisor stops the core on Ctrl-C; run.sh then stops the camera.
    [ -z "${supervisor:-}" ] || kill -INT "$supervisor" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  fi
  rm -rf "$run"
}
trap cleanup EXIT

DVR_BUILD_DIR="$build" DVR_RUN_DIR="$run" DVR_RUN_CONSOLE_PORT="$port" \
  bash "$root/scripts/run.sh" --fresh --stop-after $((2 * span + warmup + 120)) </dev/null >"$log" 2>&1 &
runner=$!

# The core: the process running this folder's dvrcore.
core=
for _ in $(seq 600); do
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/exe" 2>/dev/null)" = "$run/dvrcore" ]; then core=${p#/proc/}; break; fi
  done
  [ -n "$core" ] && [ -s "$run/admin.token" ] && break
  kill -0 "$runner" 2>/dev/null || { echo "live_soak: the run ended early:" >&2; cat "$log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$core" ] || { echo "live_soak: the core did not start within 60 s:" >&2; cat "$log" >&2; exit 1; }
supervisor=$(awk '{print $4}' "/proc/$core/stat")
token=$(cat "$run/admin.token")

# viewer SECONDS [curl options]: a WebSocket reader of stream 1 for SECONDS.
viewer() {
  local seconds=$1
  shift
  curl -sN --http1.1 --max-time "$seconds" "$@" -H "Authorization: Bearer $token" -H 'Connection: Upgrade' \
    -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' \
    "http://127.0.0.1:$port/api/live/1" || true
}
# The camera delivers once a viewer gets more than the upgrade's answer.
for _ in $(seq 40); do
  [ "$(viewer 2 | wc -c)" -gt 1000 ] && break
  sleep 1  # polled: the console or the camera is not there yet
done
[ "$(viewer 2 | wc -c)" -gt 1000 ] || { echo "live_soak: no live frames within 2 minutes" >&2; cat "$log" >&2; exit 1; }
sleep "$warmup"  # the recorder's and the camera's start-up, not measured

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$core/status"; }
# Prints "slope_KiB_per_s first_MiB last_MiB" of a spell of $span s.
spell() {
  local t0 samples=()
  t0=$(date +%s)
  while :; do
    local now
    now=$(date +%s)
    samples+=("$((now - t0)) $(rss_kib)")
    [ $((now - t0)) -ge "$span" ] && break
    sleep 10  # the sampling interval, not a wait for something to be ready
  done
  printf '%s\n' "${samples[@]}" | awk '
    { x[NR] = $1; y[NR] = $2; sx += $1; sy += $2 }
    END {
      n = NR; mx = sx / n; my = sy / n
      for (i = 1; i <= n; ++i) { sxy += (x[i] - mx) * (y[i] - my); sxx += (x[i] - mx) ^ 2 }
      printf "%.2f %.1f %.1f %d\n", sxy / sxx, y[1] / 1024, y[n] / 1024, n
    }'
}

read -r idle idle_from idle_to idle_n < <(spell)
printf 'no viewer:  RSS %s -> %s MiB, slope %s KiB/s (%s samples over %s s)\n' "$idle_from" "$idle_to" "$idle" "$idle_n" "$span"
for i in $(seq "$viewers"); do
  # Each reader ends by its own time-out, after the spell, and says how much it got.
  viewer $((span + 30)) -o /dev/null -w '%{size_download}' >"$run/viewer$i.bytes" &
  readers+=($!)
done
sleep 10  # the viewers' muxer and queues come up; not measured
read -r watched w_from w_to w_n < <(spell)
printf '%s viewers: RSS %s -> %s MiB, slope %s KiB/s (%s samples over %s s)\n' "$viewers" "$w_from" "$w_to" "$watched" "$w_n" "$span"
for p in "${readers[@]}"; do wait "$p" || true; done
readers=()
for i in $(seq "$viewers"); do
  printf 'viewer %d received %s bytes\n' "$i" "$(cat "$run/viewer$i.bytes" 2>/dev/null || echo '?')"
done
awk -v a="$idle" -v b="$watched" 'BEGIN { printf "slope with viewers less slope without: %.2f KiB/s\n", b - a }'
