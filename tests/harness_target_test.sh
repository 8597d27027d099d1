#!/bin/bash
# The benchmark harnesses that write a target refuse one that is their
# source, by the same path, another path, a symbolic or a hard link: the
# source keeps every byte, the message names the target, the status fails.
# Usage: harness_target_test.sh SONAREL-GEN SONAREL-DECLICK-WAV SONAREL-FLAC-COPY
set -u
gen=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/sub"
"$gen" --seconds 1 "$dir/take1.wav" >/dev/null || exit 2
flac --silent -o "$dir/take1.flac" "$dir/take1.wav" || exit 2

status=0
for pair in "$2 wav" "$3 flac"; do
  read -r harness ext <<<"$pair"
  source=$dir/take1.$ext
  cp "$source" "$dir/kept"
  ln -sf "take1.$ext" "$dir/symlink.$ext"
  ln -f "$source" "$dir/hardlink.$ext"
  for target in "$source" "$dir/sub/../take1.$ext" "$dir/symlink.$ext" "$dir/hardlink.$ext"; do
    what="$(basename "$harness") $source $target"
    if "$harness" "$source" "$target" 2>"$dir/err"; then
      echo "$what: succeeded" >&2
      status=1
    fi
    if ! grep -qF "$target: The target file is the source file itself!" "$dir/err"; then
      echo "$what: said: $(cat "$dir/err")" >&2
      status=1
    fi
    if ! cmp -s "$source" "$dir/kept"; then
      echo "$what: the source changed" >&2
      cp "$dir/kept" "$source"
      status=1
    fi
  done
done
exit $status
