#!/usr/bin/env bash
# Memory of the recorder with many cameras: the core with camera.so and
# recorder.so records CAMERAS cameras of the loopback test camera for MINUTES
# minutes; the core's resident size (VmRSS) is read every 10 s and printed
# against the same core, plugins and settings with no camera (the idle core,
# measured first in the same run). Prints every sample, the most above idle,
# and the slope of a least-squares line through the samples from the second
# minute on (the first minute is start-up: connections, the store's first
# segments, allocator pools), in MiB per 10 minutes.
#
# The test camera encodes one 640x360 25 fps H.264 + AAC stream of about
# 1 Mbit/s and serves it to every camera (a shared stream, so the encoder
# costs the machine one stream's CPU, not CAMERAS); each camera still has its
# own RTSP connection and RTP session, over TCP (every fourth over UDP).
#
# Usage: plugins/camera/camera_memory.sh [MINUTES, default 10] [CAMERAS, default 16]
#        [build folder, default build/plain]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/bench_common.sh"
minutes=${1:-10}
cameras=${2:-16}
build=${3:-"$root/build/plain"}
[ "$minutes" -ge 1 ] && [ "$minutes" -le 600 ] || { echo "1 to 600 minutes" >&2; exit 2; }
[ "$cameras" -ge 1 ] && [ "$cameras" -le 999 ] || { echo "1 to 999 cameras" >&2; exit 2; }

bench_dir camera-memory
bench_install "$build" camera.so recorder.so
bench_start_testcam "$build" --streams 1 --codec h264 --audio aac --width 640 --height 360 \
  --fps 25 --kbps 1000

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null; }

cd "$dir"
common="recorder.max_mb=4096
"
# The idle core: the same plugins and settings, no camera. Its size after
# 10 s, when it has settled.
printf '%s' "$common" > plugins.conf
bench_start_core 14 devsup-idle.out
sleep 10
idle=$(rss_kib "$core" || true)
wait "$sup" || true
[ -n "$idle" ] || { echo "the idle core ended early" >&2; cat devsup-idle.out >&2; exit 1; }

{
  printf '%s' "$common"
  for k in $(seq "$cameras"); do
    echo "camera.$k.url=rtsp://127.0.0.1:$port/stream1"
    [ $((k % 4)) -eq 0 ] && echo "camera.$k.transport=udp"
  done
} > plugins.conf
seconds=$((minutes * 60))
bench_start_core $((seconds + 15)) devsup-run.out
samples="$dir/samples"
: > "$samples"
t0=$(date +%s)
for i in $(seq 1 $((seconds / 10))); do
  # Paced on the clock, so a slow read does not stretch the run.
  sleep $(( t0 + i * 10 - $(date +%s) > 0 ? t0 + i * 10 - $(date +%s) : 0 ))
  kib=$(rss_kib "$core") || true
  [ -n "$kib" ] || { echo "the core ended early" >&2; cat devsup-run.out >&2; exit 1; }
  echo "$((i * 10)) $kib" >> "$samples"
done
load=$(cut -d' ' -f1-3 /proc/loadavg)
kill -TERM "$sup" 2>/dev/null || true
wait "$sup" || true
# How many frames the cameras delivered (the state logged at close).
sum() { grep -o "\"$1\":[0-9]*" devsup-run.out | awk -F: '{s += $2} END {print s + 0}'; }
frames=$(sum frames)
reconnects=$(sum reconnects)

python3 - "$samples" "$idle" "$cameras" "$minutes" "$frames" "$reconnects" "$load" <<'PY'
import sys
path, idle, cameras, minutes, frames, reconnects, load = sys.argv[1:]
idle = int(idle) / 1024
rows = [tuple(map(int, l.split())) for l in open(path) if l.strip()]
print(f"{cameras} cameras (640x360 25 fps H.264 + AAC, ~1 Mbit/s each) for {minutes} min; "
      f"load at the end {load}")
print(f"idle core (camera.so and recorder.so, no camera): {idle:.1f} MiB")
print("  t/s   RSS/MiB  above idle")
for t, kib in rows:
    print(f"  {t:4d}  {kib / 1024:7.1f}  {kib / 1024 - idle:+7.1f}")
peak = max(k for _, k in rows) / 1024 - idle
last = rows[-1][1] / 1024 - idle
fit = [(t, k / 1024) for t, k in rows if t > 60] or [(t, k / 1024) for t, k in rows]
n = len(fit)
slope = 0.0
if n >= 2:
    mt = sum(t for t, _ in fit) / n
    mr = sum(r for _, r in fit) / n
    var = sum((t - mt) ** 2 for t, _ in fit)
    slope = sum((t - mt) * (r - mr) for t, r in fit) / var if var else 0.0
print(f"above idle: at most {peak:.1f} MiB, at the end {last:.1f} MiB (goal: at most 64)")
print(f"slope from the second minute on: {slope * 600:+.2f} MiB per 10 min")
print(f"frames delivered: {frames}, reconnects: {reconnects}")
PY
