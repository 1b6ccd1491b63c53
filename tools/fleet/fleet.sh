#!/usr/bin/env bash
# A fleet on one machine: starts a broker on a free loopback port, N cores
# (default 10), each in a runtime folder of its own with the in-process test
# camera (one stream) and mqtt.so under the prefix fleet/coreI, plus one peer
# core with the same camera and no bridge; a subscriber on fleet/# checks
# that all N come online, that each one's alarms arrive, and that all N go
# offline after they stop. Prints the messages the broker passed on per
# second and the CPU of the cores (against the peer's), of the broker and of
# the whole run. Not a test of the suite: it takes about a minute.
#
# Usage: tools/fleet/fleet.sh [cores] [seconds]   (10 and 30 by default)
# DVR_BUILD_DIR names the build (default build/plain; its targets are built).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${DVR_BUILD_DIR:-$root/build/plain}
cores=${1:-10}
seconds=${2:-30}
nice cmake --build "$build" -j2 --target dvrcore devsup testcam mqtt >/dev/null

work=$(mktemp -d /tmp/dvrcore-fleet.XXXXXX)
pids=()
cleanup() {
  for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$(( $(date +%s) + $1 )); shift
  until "$@"; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.1
  done
}

ticks() {  # user + system clock ticks of the processes given
  local sum=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    sum=$(( sum + $(awk '{print $14 + $15}' "/proc/$p/stat") ))
  done
  echo "$sum"
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/broker.conf" <<EOF
listener $port 127.0.0.1
allow_anonymous true
user $(id -un)
EOF
/usr/sbin/mosquitto -c "$work/broker.conf" >"$work/broker.log" 2>&1 &
broker=$!
pids+=("$broker")
wait_for 10 mosquitto_pub -h 127.0.0.1 -p "$port" -t fleet/ready -m up -r -q 1 2>/dev/null \
  || { echo "fleet: the broker did not start" >&2; cat "$work/broker.log" >&2; exit 1; }
mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -F '%U %t %p' -t 'fleet/#' >"$work/messages" &
pids+=($!)
wait_for 10 grep -q ' fleet/ready up' "$work/messages" \
  || { echo "fleet: the subscriber did not start" >&2; exit 1; }
echo "broker on 127.0.0.1:$port, $cores cores and a peer without the bridge, $seconds s each"

start_core() {  # name, extra settings
  local dir="$work/$1"
  mkdir -p "$dir/plugins"
  cp "$build/src/dvrcore" "$build/src/devsup" "$dir/"
  cp "$build/testplugins/testcam.so" "$dir/plugins/"
  printf 'testcam.streams=1\ntestcam.fps=10\ntestcam.width=160\ntestcam.height=120\ntestcam.alarm_s=2\n%s' \
    "$2" >"$dir/plugins.conf"
  [ -z "$2" ] || cp "$build/testplugins/mqtt.so" "$dir/plugins/"
  (cd "$dir" && exec ./devsup --stop-after "$seconds" >devsup.out 2>&1) &
  devsups+=($!)
}
devsups=()
for i in $(seq "$cores"); do
  start_core "core$i" "$(printf 'mqtt.url=mqtt://127.0.0.1:%s\nmqtt.prefix=fleet/core%s\n' "$port" "$i")"
done
start_core peer ""
pids+=("${devsups[@]}")

online() { [ "$(grep -c '^[0-9.]* fleet/core[0-9]*/availability online$' "$work/messages")" -ge "$cores" ]; }
wait_for 60 online || { echo "fleet: not all cores came online" >&2; tail -5 "$work"/core*/devsup.out >&2; exit 1; }
t0=$(date +%s.%N)
core_pids=()
for d in $(seq "${#devsups[@]}"); do
  core_pids+=("$(pgrep -P "${devsups[$((d - 1))]}" dvrcore || true)")
done
peer_pid=${core_pids[-1]}
unset 'core_pids[-1]'
c0=$(ticks "${core_pids[@]}"); p0=$(ticks "$peer_pid"); b0=$(ticks "$broker")
m0=$(wc -l <"$work/messages")
sleep $(( seconds * 2 / 3 ))  # the measuring window, while the cores run
t1=$(date +%s.%N)
c1=$(ticks "${core_pids[@]}"); p1=$(ticks "$peer_pid"); b1=$(ticks "$broker")
m1=$(wc -l <"$work/messages")

for p in "${devsups[@]}"; do wait "$p" || true; done
offline() { [ "$(grep -c '^[0-9.]* fleet/core[0-9]*/availability offline$' "$work/messages")" -ge "$cores" ]; }
wait_for 30 offline || echo "fleet: not all cores went offline" >&2

hz=$(getconf CLK_TCK)
awk -v n="$cores" -v t0="$t0" -v t1="$t1" -v c="$((c1 - c0))" -v p="$((p1 - p0))" \
    -v b="$((b1 - b0))" -v m="$((m1 - m0))" -v hz="$hz" -v nproc="$(nproc)" '
BEGIN {
  s = t1 - t0
  printf "window %.1f s: %d messages reached the subscriber, %.1f/s\n", s, m, m / s
  printf "CPU per core with the bridge: %.2f %% (peer without it: %.2f %%, ratio %.2f); broker: %.2f %% (of one CPU of %d)\n",
    100 * c / hz / s / n, 100 * p / hz / s, (p > 0 ? (c / n) / p : 0), 100 * b / hz / s, nproc
}'
for i in $(seq "$cores"); do
  a=$(grep -c "^[0-9.]* fleet/core$i/event/alarm " "$work/messages" || true)
  on=$(grep -c "^[0-9.]* fleet/core$i/availability online$" "$work/messages" || true)
  off=$(grep -c "^[0-9.]* fleet/core$i/availability offline$" "$work/messages" || true)
  printf 'core%-3s online %s, alarms %s, offline %s\n' "$i" "$on" "$a" "$off"
  [ "$on" -ge 1 ] && [ "$a" -ge 1 ] && [ "$off" -ge 1 ] || failed=1
done
if [ "${failed:-0}" = 1 ]; then
  echo "fleet: FAILED (a core without online, alarms or offline)"; exit 1
fi
echo "fleet: all $cores online, with alarms, and offline after the stop"
