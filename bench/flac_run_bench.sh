#!/usr/bin/env bash
# sonarel-batch on FLAC sources against libFLAC's own decode plus encode of
# the same file (`flac -d`, then `flac` at the level the run encodes at).
# The source is recorded music (bench/music.sh: orch-battle and
# elec-hw-rock, one after the other, about 10 minutes), encoded by the flac
# tool at 16-bit/44.1 kHz, and upsampled by sox to 24-bit/96 kHz; the peak
# memory is measured again on a source three times as long. Warm
# cache, a fresh target each time, rounds interleaved; prints the median
# wall time of each command, its ratio to the flac tool's, and the
# sonarel-batch runs' peak memory.
#
#   bench/flac_run_bench.sh [BUILD] [ROUNDS]   (defaults build, 5)
# The music is decoded into $SONAREL_MUSIC (default BUILD/music) once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
rounds=${2:-5}
batch=$build/bin/sonarel-batch
cache=${SONAREL_MUSIC:-$build/music}
dir=$(mktemp -d /tmp/sonarel-flac-run-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT

bash "$root/bench/music.sh" "$cache" orch-battle elec-hw-rock
sox "$cache/orch-battle.wav" "$cache/elec-hw-rock.wav" "$dir/cd.wav"
flac -s -5 "$dir/cd.wav" -o "$dir/cd.flac"
# 1 dB of headroom for the resampler's filter.
sox "$dir/cd.wav" -t raw -e signed -b 24 -L - gain -1 rate -v 96000 |
  flac -s -5 --force-raw-format --endian=little --sign=signed --channels=2 --bps=24 \
    --sample-rate=96000 - -o "$dir/hi.flac"
# Three times as long, for the peak memory.
sox "$dir/cd.wav" "$dir/cd.wav" "$dir/cd.wav" "$dir/cd3.wav"
flac -s -5 "$dir/cd3.wav" -o "$dir/cd3.flac"
rm "$dir/cd.wav" "$dir/cd3.wav"

# time NAME COMMAND...: appends "seconds kbytes" to $dir/NAME.
timed() {
  local name=$1
  shift
  /usr/bin/time -f '%e %M' -o "$dir/t" "$@" >/dev/null
  cat "$dir/t" >>"$dir/$name"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

rows=(
  "cd-declick      cd.flac --declick"
  "cd-all          cd.flac --declick --level=15000 --smart=10000"
  "hi-declick      hi.flac --declick"
)
mkdir "$dir/out"
for ((r = 1; r <= rounds; r++)); do
  for source in cd hi; do
    rm -f "$dir/$source.dec.wav" "$dir/$source.enc.flac"
    timed "$source-flac" bash -c "flac -s -d '$dir/$source.flac' -o '$dir/$source.dec.wav' &&
      flac -s -5 '$dir/$source.dec.wav' -o '$dir/$source.enc.flac'"
  done
  for row in "${rows[@]}"; do
    read -r name source options <<<"$row"
    rm -f "$dir/out/"*
    # shellcheck disable=SC2086
    timed "$name" "$batch" -q $options -o "$dir/out" "$dir/$source"
  done
done
flac -s -t "$dir/out/"*.flac

printf '%-58s %8s %8s %10s\n' "command" "wall s" "ratio" "peak RSS"
for source in cd hi; do
  base=$(cut -d' ' -f1 "$dir/$source-flac" | median)
  printf '%-58s %8s %8s\n' "flac -d + flac -5, $source.flac" "$base" "1.00"
  for row in "${rows[@]}"; do
    read -r name src options <<<"$row"
    [ "$src" = "$source.flac" ] || continue
    wall=$(cut -d' ' -f1 "$dir/$name" | median)
    rss=$(cut -d' ' -f2 "$dir/$name" | sort -n | tail -n 1)
    ratio=$(awk -v a="$wall" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
    printf '%-58s %8s %8s %7d KiB\n' "sonarel-batch $options $src" "$wall" "$ratio" "$rss"
  done
done
rm -f "$dir/out/"*
/usr/bin/time -f '%M' -o "$dir/t" "$batch" -q --declick -o "$dir/out" "$dir/cd3.flac"
printf '%-58s %8s %8s %7d KiB\n' "sonarel-batch --declick cd3.flac (3 x cd.flac)" "" "" "$(cat "$dir/t")"
ls -l "$dir/"*.flac | awk '{print $5, $9}'
