#!/usr/bin/env bash
# CPU of motion detection per camera against the camera path's own, on one
# 1080p30 H.264 stream of about 4 Mbit/s from the loopback test camera (the
# clip of plugins/camera/camera_bench.sh): the core runs camera.so, the
# recorder and motion.so watching that stream; the motion plugin's worker
# thread (named "motion") is measured apart from the rest of the core (the
# camera path). Side by side, over the same window and the same stream, the
# peer: a full-decode difference detector (motion_full_decode: every frame
# decoded at full resolution with libavcodec, one thread, and compared).
# Usage: plugins/motion/motion_cost.sh [SECONDS, default 20, 8..30]
#        [build folder, default build/plain]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/bench_common.sh"
seconds=${1:-20}
build=${2:-"$root/build/plain"}
[ "$seconds" -ge 8 ] && [ "$seconds" -le 30 ] || { echo "8 to 30 seconds" >&2; exit 2; }

clip=$(bench_clip_1080p30 "$build")

bench_dir motion-cost
bench_install "$build" camera.so recorder.so motion.so
bench_start_testcam "$build" --clip "$clip" --fps 30
url="rtsp://127.0.0.1:$port/stream1"
printf 'camera.1.url=%s\nmotion.1.enabled=1\n' "$url" > "$dir/plugins.conf"

cd "$dir"
bench_start_devsup "$((seconds + 2))" devsup.out
"$build/plugins/motion/motion_full_decode" "$url" "$((seconds + 2))" > peer.out 2>&1 &
peer=$!
pids+=("$peer")
bench_wait_core devsup.out

# CPU time in nanoseconds (the scheduler's account) of a process's threads,
# all of them or those named NAME.
cpu_ns() {
  [ -d "/proc/$1" ] || { echo "process $1 ended early" >&2; cat devsup.out peer.out >&2; exit 1; }
  local t s=0
  for t in /proc/"$1"/task/*; do
    if [ -z "${2:-}" ] || [ "$(cat "$t/comm" 2>/dev/null)" = "$2" ]; then
      s=$((s + $(awk '{print $1}' "$t/schedstat" 2>/dev/null || echo 0)))
    fi
  done
  echo "$s"
}
sleep 3  # start-up (connect, set-up) is left out of the window
t1=$(now_us); c1=$(cpu_ns "$core"); m1=$(cpu_ns "$core" motion); f1=$(cpu_ns "$peer")
sleep $((seconds - 4))
t2=$(now_us); c2=$(cpu_ns "$core"); m2=$(cpu_ns "$core" motion); f2=$(cpu_ns "$peer")
wait "$sup" || true
wait "$peer" || true

python3 - "$t1" "$t2" "$c1" "$c2" "$m1" "$m2" "$f1" "$f2" <<'PY'
import sys
t1, t2, c1, c2, m1, m2, f1, f2 = map(int, sys.argv[1:])
span = (t2 - t1) / 1e6
pct = lambda a, b: 100.0 * (b - a) / 1e9 / span
motion, path, peer = pct(m1, m2), pct(c1, c2) - pct(m1, m2), pct(f1, f2)
print(f"1 stream 1080p30 H.264, window {span:.1f} s; load average {open('/proc/loadavg').read().split()[0]}")
print(f"  camera path (camera.so -> core -> recorder, the core less motion): {path:.2f}% of one core")
print(f"  motion.so (its worker thread): {motion:.2f}% of one core; ratio to the camera path {motion / path:.3f}")
print(f"  peer, full-decode difference detector: {peer:.2f}% of one core; ratio to the camera path {peer / path:.2f}; "
      f"motion.so / peer {motion / peer:.3f}" if peer > 0 and path > 0 else "  peer: n/a")
PY
grep -E "stream 1:|motion_full_decode" devsup.out peer.out | sed 's/^/  /' || true
# A run in which the camera delivered nothing measured nothing.
if grep -q "motion stream 1: 0 frames" devsup.out; then
  echo "motion_cost: no frame reached motion.so; the figures above mean nothing" >&2
  exit 1
fi
