#!/usr/bin/env bash
# The quality table of the motion detector over the whole labelled set:
# makes the clips once (make_clips.sh --full into BUILD/motion-clips; kept,
# several minutes the first time) and scores them (motion_quality).
# Usage: plugins/motion/motion_quality.sh [build folder, default build/plain]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-"$root/build/plain"}
clips="$build/motion-clips"
if [ ! -s "$clips/.done" ]; then
  echo "making the labelled set once: $clips"
  bash "$root/plugins/motion/make_clips.sh" "$clips" --full
  date > "$clips/.done"
fi
"$build/plugins/motion/motion_quality" "$clips"
