#!/usr/bin/env bash
# FlacReader plus FlacWriter against libFLAC's own decode and encode of the
# same file: a 5-minute 24-bit/96 kHz stereo FLAC of sonarel-gen's tones,
# resampled by sox (so the low bits are not zero), copied by
# sonarel-flac-copy at level 5, and by `flac -d` then `flac -5`. Prints the
# wall time and peak memory of each from /usr/bin/time -v.
#
#   bench/flac_bench.sh [BUILD] [SECONDS]   (defaults build, 300)
set -euo pipefail
build=${1:-build}
seconds=${2:-300}
bin=$build/bin
dir=$(mktemp -d /tmp/sonarel-flac-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT

"$bin/sonarel-gen" --seconds "$seconds" --kind tones "$dir/gen.wav" >/dev/null
sox "$dir/gen.wav" -b 24 "$dir/source.flac" rate -v 96000
flac -s -t "$dir/source.flac"

measure() {  # NAME COMMAND...
  local name=$1
  shift
  /usr/bin/time -v "$@" 2>"$dir/time.txt" >/dev/null
  local wall rss
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$dir/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time.txt")
  printf '%-28s %10s  %8d KiB\n' "$name" "$wall" "$rss"
}

printf '%-28s %10s  %12s\n' "" "wall" "peak RSS"
for run in 1 2 3; do
  measure "sonarel-flac-copy ($run)" "$bin/sonarel-flac-copy" "$dir/source.flac" "$dir/copy.flac"
  measure "flac -d ($run)" flac -s -f -d "$dir/source.flac" -o "$dir/decoded.wav"
  measure "flac -5 ($run)" flac -s -f -5 "$dir/decoded.wav" -o "$dir/encoded.flac"
done
flac -s -t "$dir/copy.flac"
ls -l "$dir/source.flac" "$dir/copy.flac" "$dir/encoded.flac" | awk '{print $5, $9}'
