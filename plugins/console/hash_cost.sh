#!/bin/bash
# The cost of a password hash: five runs of `dvrcore-user add` (one hash)
# beside five of `dvrcore-user list` (the same file read, no hash), in one
# run, with their difference and ratio.
#   bash plugins/console/hash_cost.sh build/plain/plugins/console/dvrcore-user
#   bash plugins/console/hash_cost.sh build/armhf/plugins/console/dvrcore-user qemu-arm
set -euo pipefail
tool=$1
emulator=${2:-}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
TIMEFORMAT=%R
for i in 1 2 3 4 5; do
  add=$( { time (echo pw | $emulator "$tool" --dir "$dir" add "u$i" --role viewer >/dev/null); } 2>&1 )
  list=$( { time ($emulator "$tool" --dir "$dir" list >/dev/null); } 2>&1 )
  awk -v a="$add" -v l="$list" \
    'BEGIN { printf "add %.3f s, list %.3f s: the hash about %.3f s, add/list %.1f\n", a, l, a - l, a / l }'
done
