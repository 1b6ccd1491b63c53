# shellcheck shell=bash
# The start-up the measuring scripts share (plugins/camera/camera_bench.sh,
# plugins/camera/camera_memory.sh, plugins/recorder/measure_load.sh): a
# scratch runtime folder with the core, the development supervisor and some
# plugins of a build, the test camera, and the core started under the
# supervisor. Sourced, not run; the caller has `set -euo pipefail`.
#
# The functions set these globals: dir (the scratch folder), pids (what the
# exit trap stops), port (the test camera's RTSP port), sup (the supervisor's
# process id), core (the core's). A function that cannot go on says why on
# standard error and ends the script with status 1. KEEP=1 in the
# environment keeps the scratch folder at the end.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Makes the scratch folder /tmp/NAME-XXXXXX and the exit trap that stops
# every process in pids and removes the folder.
bench_dir() {
  dir=$(mktemp -d "/tmp/$1-XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "kept $dir" >&2; else rm -rf "$dir"; fi
}

# Copies the core and the supervisor of BUILD into the scratch folder, the
# plugins named after BUILD (files of BUILD/testplugins) into its plugins/,
# and the machine id script into its scripts/.
# bench_clip_1080p30 BUILD: prints the path of the camera benchmarks' clip,
# one 1080p30 H.264 stream of about 4 Mbit/s, a key frame a second, encoded
# once (kept as BUILD/camera_bench_1080p30.mp4) so that the test camera
# only sends it.
bench_clip_1080p30() {
  local clip="$1/camera_bench_1080p30.mp4"
  if [ ! -s "$clip" ]; then
    echo "encoding the clip once: $clip" >&2
    ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 40 -c:v libx264 \
      -preset ultrafast -tune zerolatency -b:v 4M -maxrate 4M -bufsize 4M -g 30 -bf 0 \
      -movflags +faststart "$clip.tmp.mp4" >&2
    mv "$clip.tmp.mp4" "$clip"
  fi
  echo "$clip"
}

bench_install() {
  local build=$1
  shift
  mkdir -p "$dir/plugins" "$dir/scripts"
  cp "$build/src/dvrcore" "$build/src/devsup" "$dir/"
  local plugin
  for plugin in "$@"; do cp "$build/testplugins/$plugin" "$dir/plugins/"; done
  cp "$bench_root/samples/runtime/scripts/get_id.sh" "$dir/scripts/"
}

# Starts BUILD's test camera with the arguments after BUILD (its output in
# the scratch folder's testcam.out) and waits up to 10 s for its port.
bench_start_testcam() {
  local build=$1
  shift
  "$build/src/rtsp_testcam" "$@" > "$dir/testcam.out" 2>&1 &
  pids+=("$!")
  port=""
  for _ in $(seq 100); do
    # (the file may not exist yet: the background command opens it itself)
    port=$(sed -n 's/.*ready port=\([0-9]*\).*/\1/p' "$dir/testcam.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the test camera did not start:" >&2; cat "$dir/testcam.out" >&2; exit 1; }
}

# Starts the supervisor of the current folder, which stops the core after
# SECONDS, its output in the file OUT. The core is not waited for: see
# bench_wait_core.
bench_start_devsup() {
  ./devsup --stop-after "$1" > "$2" 2>&1 &
  sup=$!
  pids+=("$sup")
}

# Waits up to 10 s for the supervisor's core; OUT is shown if it does not start.
bench_wait_core() {
  core=""
  for _ in $(seq 100); do
    core=$(pgrep -P "$sup" || true)
    [ -n "$core" ] && break
    sleep 0.1
  done
  [ -n "$core" ] || { echo "the core did not start" >&2; cat "$1" >&2; exit 1; }
}

# Both: the core under the supervisor for SECONDS, output in OUT.
bench_start_core() {
  bench_start_devsup "$1" "$2"
  bench_wait_core "$2"
}

# The wall clock in microseconds.
now_us() { echo $(( $(date +%s%N) / 1000 )); }
