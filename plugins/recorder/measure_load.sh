#!/usr/bin/env bash
# The recorder under load through the running core: starts the core under the
# development supervisor with the test camera and the recorder (throttling as
# configured by default), and over a window that leaves out start-up and
# shut-down prints the frames and MB per second that reached the store's index
# and the core process's CPU (all its threads: dispatcher, camera, writer).
# Usage: plugins/recorder/measure_load.sh [SECONDS, default 20] [STREAMS, default 4]
#        [build folder, default build/plain]; extra plugins.conf lines in
#        the environment variable RECORDER_CONF.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/bench_common.sh"
seconds=${1:-20}
streams=${2:-4}
build=${3:-"$root/build/plain"}
[ "$seconds" -ge 6 ] || { echo "at least 6 seconds" >&2; exit 2; }

bench_dir recorder-load
bench_install "$build" testcam.so recorder.so
printf 'testcam.streams=%s\n%s\n' "$streams" "${RECORDER_CONF:-}" > "$dir/plugins.conf"
cd "$dir"
bench_start_core "$seconds" devsup.out

ticks() {
  awk '{print $14 + $15}' "/proc/$core/stat" 2>/dev/null || {
    echo "the core ended early:" >&2
    cat devsup.out >&2
    exit 1
  }
}
sleep 3
t1=$(now_us); c1=$(ticks)
sleep $((seconds - 6))
t2=$(now_us); c2=$(ticks)
wait "$sup" || true

python3 - devsup.out "$seconds" "$t1" "$t2" "$c1" "$c2" "$(getconf CLK_TCK)" "$streams" <<'PY'
import re, sys
out, seconds, t1, t2, c1, c2, hz, streams = sys.argv[1], *map(int, sys.argv[2:])
span = (t2 - t1) / 1e6
# What was recorded, from the recorder's closing line (the whole run).
m = re.search(r"recorded (\d+) frames \(([\d.]+) MB\)", open(out, errors="replace").read())
n, mb = (int(m.group(1)), float(m.group(2))) if m else (0, 0.0)
print(f"{streams} streams, window {span:.1f} s:")
print(f"  recorded: {n / seconds:8.1f} frames/s over the run")
print(f"  to disk: {mb / seconds:.2f} MB/s")
print(f"  core CPU: {100.0 * (c2 - c1) / hz / span:.1f}% of one core")
PY
grep -E "recorded|camera: posted|throttled" devsup.out | sed 's/^/  /' || true
