#!/usr/bin/env bash
# CPU per stream of the whole camera path (camera.so pulling RTSP -> core ->
# recorder writing to disk) against ffmpeg copying the same stream to
# nowhere (ffmpeg -rtsp_transport tcp -i URL -c copy -f null -), both reading
# one 1080p30 H.264 stream of about 4 Mbit/s from the loopback test camera at
# the same time, over the same window. A second peer, ffmpeg copying the
# stream into one-minute Matroska files beside the recorder's store, shows
# what writing the stream to disk costs a plain copy. The clip is encoded once beforehand
# (kept as BUILD/camera_bench_1080p30.mp4), so the test camera only sends it.
# Usage: plugins/camera/camera_bench.sh [SECONDS, default 20, at most 30]
#        [build folder, default build/plain]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/bench_common.sh"
seconds=${1:-20}
build=${2:-"$root/build/plain"}
[ "$seconds" -ge 8 ] && [ "$seconds" -le 30 ] || { echo "8 to 30 seconds" >&2; exit 2; }

clip=$(bench_clip_1080p30 "$build")

bench_dir camera-bench
bench_install "$build" camera.so recorder.so
bench_start_testcam "$build" --clip "$clip" --fps 30
url="rtsp://127.0.0.1:$port/stream1"
printf 'camera.1.url=%s\n' "$url" > "$dir/plugins.conf"

cd "$dir"
bench_start_devsup "$((seconds + 2))" devsup.out
ffmpeg -nostdin -v error -rtsp_transport tcp -i "$url" -c copy -f null - > ffmpeg.out 2>&1 &
peer=$!
pids+=("$peer")
ffmpeg -nostdin -v error -rtsp_transport tcp -i "$url" -c copy -f segment -segment_time 60 \
  -reset_timestamps 1 peer-%03d.mkv > ffmpeg-disk.out 2>&1 &
disk=$!
pids+=("$disk")
bench_wait_core devsup.out

# CPU time of every thread of a process, in nanoseconds (the scheduler's
# own account: clock ticks are too coarse for a process that uses 1% of a
# core over 20 s).
cpu_ns() {
  [ -d "/proc/$1" ] || { echo "process $1 ended early" >&2; cat devsup.out ffmpeg.out ffmpeg-disk.out >&2; exit 1; }
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d\n", s}'
}
sleep 3  # start-up (connect, set-up) is left out of the window
t1=$(now_us); c1=$(cpu_ns "$core"); f1=$(cpu_ns "$peer"); d1=$(cpu_ns "$disk")
sleep $((seconds - 4))
t2=$(now_us); c2=$(cpu_ns "$core"); f2=$(cpu_ns "$peer"); d2=$(cpu_ns "$disk")
wait "$sup" || true

python3 - devsup.out "$seconds" "$t1" "$t2" "$c1" "$c2" "$f1" "$f2" "$d1" "$d2" <<'PY'
import re, sys
out, seconds, t1, t2, c1, c2, f1, f2, d1, d2 = sys.argv[1], *map(int, sys.argv[2:])
span = (t2 - t1) / 1e6
# What was recorded, from the recorder's closing line (the whole run).
m = re.search(r"recorded (\d+) frames \(([\d.]+) MB\)", open(out, errors="replace").read())
n, mb = (int(m.group(1)), float(m.group(2))) if m else (0, 0.0)
core = 100.0 * (c2 - c1) / 1e9 / span
peer = 100.0 * (f2 - f1) / 1e9 / span
print(f"1 stream 1080p30 H.264, window {span:.1f} s: recorded {n / seconds:.1f} frames/s, "
      f"{mb * 8e3 / seconds:.0f} kbit/s over the run (video and audio); "
      f"load average {open('/proc/loadavg').read().split()[0]}")
print(f"  camera.so -> core -> recorder on disk: {core:.2f}% of one core")
print(f"  ffmpeg -c copy -f null (same stream, same window): {peer:.2f}% of one core")
disk = 100.0 * (d2 - d1) / 1e9 / span
print(f"  ratio: {core / peer:.2f}" if peer > 0 else "  ratio: n/a (ffmpeg used no measurable CPU)")
print(f"  ffmpeg -c copy into files on the same disk: {disk:.2f}% of one core; "
      + (f"ratio to it: {core / disk:.2f}" if disk > 0 else "ratio to it: n/a"))
PY
grep -E "camera 1|recorded" devsup.out | sed 's/^/  /' || true
