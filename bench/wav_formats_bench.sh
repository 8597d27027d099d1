#!/usr/bin/env bash
# sonarel-batch --declick per byte against cp on the same music in three
# WAV formats: 16-bit/44.1 kHz (the block loop), 24-bit/96 kHz and 32-bit
# float/48 kHz (the frame loop), converted from bench/music.sh's decode by
# sox (1 dB down, so that the resampling does not clip). Warm cache, the median of ROUNDS interleaved rounds; the peak memory
# of each from /usr/bin/time -v.
#
#   bench/wav_formats_bench.sh MUSIC_DIR [BUILD] [TRACK] [ROUNDS]
#   (defaults build, orch-battle, 3; MUSIC_DIR as bench/music.sh fills it)
set -euo pipefail
music=${1:?usage: bench/wav_formats_bench.sh MUSIC_DIR [BUILD] [TRACK] [ROUNDS]}
build=${2:-build}
track=${3:-orch-battle}
rounds=${4:-3}
bin=$build/bin
here=$(dirname "$0")
[ -f "$music/$track.wav" ] || bash "$here/music.sh" "$music" "$track"
dir=$(mktemp -d /tmp/sonarel-wav-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT

cp "$music/$track.wav" "$dir/s16-44k.wav"
sox "$music/$track.wav" -b 24 "$dir/s24-96k.wav" gain -1 rate -v 96000
sox "$music/$track.wav" -e floating-point -b 32 "$dir/f32-48k.wav" gain -1 rate -v 48000
mkdir "$dir/out"

seconds() {  # COMMAND... -> wall seconds and peak KiB
  /usr/bin/time -f '%e %M' -o "$dir/time.txt" "$@" >/dev/null
  cat "$dir/time.txt"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-10s %9s %8s %9s %9s %8s %10s\n' format MiB cp_s declick_s s_per_GiB x_cp peak_KiB
for f in s16-44k s24-96k f32-48k; do
  : >"$dir/cp.txt"
  : >"$dir/dk.txt"
  for ((r = 0; r < rounds; r++)); do
    seconds cp "$dir/$f.wav" "$dir/out/copy.wav" >>"$dir/cp.txt"
    seconds "$bin/sonarel-batch" -q --declick -o "$dir/out" "$dir/$f.wav" >>"$dir/dk.txt"
  done
  bytes=$(stat -c %s "$dir/$f.wav")
  cp_s=$(cut -d' ' -f1 "$dir/cp.txt" | median)
  dk_s=$(cut -d' ' -f1 "$dir/dk.txt" | median)
  peak=$(cut -d' ' -f2 "$dir/dk.txt" | sort -n | tail -1)
  awk -v f="$f" -v b="$bytes" -v c="$cp_s" -v d="$dk_s" -v p="$peak" 'BEGIN {
    printf "%-10s %9.1f %8.2f %9.2f %9.2f %8.1f %10d\n", f, b / 1048576, c, d,
      d / (b / 1073741824), (c > 0 ? d / c : 0), p }'
done
