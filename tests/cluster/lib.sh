# Shared by the cluster tests: a scratch directory, a small tree of WAV files
# with clicks, and the checks of the targets and of the merged report.
# Sourced with the build's bin directory in $bin.

scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/sonarel-cluster.XXXXXX")
cleanups=()
cleanup() {
  local c
  for c in "${cleanups[@]}"; do eval "$c"; done
  rm -rf -- "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The sources, in the list's order (not the tree's), with subdirectories, a
# space in one name and a length of its own for each file.
sources=("rec/b/take 2.wav" "top.wav" "rec/side-a.wav" "rec/b/c/long.wav" "rec/b/take1.wav" "rec/side-b.wav")
make_tree() {
  local i f
  for i in "${!sources[@]}"; do
    f=$work/${sources[i]}
    mkdir -p "$(dirname "$f")"
    "$bin/sonarel-gen" --seconds "0.$((i + 2))" --clicks 20 --seed $((i + 1)) "$f" || fail "sonarel-gen $f"
  done
  printf '%s\n' "${sources[@]}" >"$work/list"
}

# rec/b/take 2.wav -> out/rec/b/take 2I.wav
target_of() {
  local base=${1##*/} dir=""
  [[ $1 == */* ]] && dir=/${1%/*}
  echo "$2$dir/${base%.*}I.${base##*.}"
}

# Every target exists, is a WAV file of the source's format and length, and
# has the source's size.
check_targets() {
  local out=$1 args=() f
  for f in "${sources[@]}"; do args+=("$work/$f" "$work/$(target_of "$f" "$out")"); done
  python3 - "${args[@]}" <<'EOF' || fail "targets below $out"
import os, sys, wave
bad = 0
for source, target in zip(sys.argv[1::2], sys.argv[2::2]):
    try:
        with wave.open(source) as s, wave.open(target) as t:
            if s.getparams() != t.getparams():
                print(f"{target}: {t.getparams()}, the source has {s.getparams()}")
                bad += 1
        if os.path.getsize(source) != os.path.getsize(target):
            print(f"{target}: {os.path.getsize(target)} bytes, the source has {os.path.getsize(source)}")
            bad += 1
    except (OSError, EOFError, wave.Error) as e:
        print(f"{target}: {e}")
        bad += 1
sys.exit(bad > 0)
EOF
}

# The report has one line per source, in the list's order, each naming the
# source and its target.
check_report() {
  local report=$1 out=$2 i lines=()
  mapfile -t lines <"$report"
  [ ${#lines[@]} = ${#sources[@]} ] || fail "$report: ${#lines[@]} lines for ${#sources[@]} files: $(cat "$report")"
  for i in "${!sources[@]}"; do
    [[ ${lines[i]} == "${sources[i]} -> $(target_of "${sources[i]}" "$out"): "* ]] ||
      fail "$report: line $((i + 1)) is not the report of ${sources[i]}: ${lines[i]}"
  done
}

# Inode and modification time of every target, one line each: a target
# written again differs.
stamps() {
  local f
  for f in "${sources[@]}"; do stat -c '%i %y' "$work/$(target_of "$f" "$1")" 2>/dev/null || echo missing; done
}

# The three runs that both tests make, in $work. `$round NAME TASKS EXPECT`
# runs the list once on TASKS jobs at a time (or tasks), leaves the printed
# report in NAME.out and the messages in NAME.err, and returns 0 when the
# run ended as EXPECT says: ok, or failed (on line 3). $me is the script's
# name in its messages, $state its state directory.
resume_rounds() {
  local round=$1 bad=${sources[2]} gone=${sources[4]} before

  # One source is not a WAV file: the others are repaired, the run fails and
  # names it, and the report holds its error in its place.
  mv "$bad" good.wav
  echo "not a WAV file" >"$bad"
  $round first 3 failed || fail "a run with a rejected file did not fail as it should: $(cat first.err)"
  grep -qF "$me: $bad: failed (exit 1" first.err || fail "the failed file is not named: $(cat first.err)"
  cmp -s first.out "$state/report.txt" || fail "the printed report is not $state/report.txt"
  [ "$(sed -n 3p first.out)" = "sonarel-batch: $bad: not a WAV or FLAC file" ] ||
    fail "line 3 of the report is not the rejected file's error: $(cat first.out)"
  [ ! -e "$(target_of "$bad" out)" ] || fail "a target for the rejected file"

  # The same command again resumes: only the failed file runs again, the
  # others keep their targets and their report lines.
  mv good.wav "$bad"
  before=$(stamps out | sed 3d)
  $round resumed 2 ok || fail "the resumed run: $(cat resumed.err)"
  check_targets out
  check_report "$state/report.txt" out
  cmp -s resumed.out "$state/report.txt" || fail "the printed report is not $state/report.txt"
  [ "$(sed 3d first.out)" = "$(sed 3d resumed.out)" ] || fail "the finished files ran again: $(cat resumed.out)"
  [ "$(stamps out | sed 3d)" = "$before" ] || fail "targets of finished files were written again"

  # That run finished: the same command after a target was deleted is a new
  # run, in which only that file is repaired again, to the same report line.
  rm "$(target_of "$gone" out)"
  before=$(stamps out | sed 5d)
  $round again 3 ok || fail "the run after a deleted target: $(cat again.err)"
  check_targets out
  check_report "$state/report.txt" out
  [ "$(stamps out | sed 5d)" = "$before" ] || fail "targets that existed were written again"
  [ "$(sed -n 5p again.out)" = "$(sed -n 5p resumed.out)" ] || fail "the deleted target's report line: $(cat again.out)"
  [ "$(grep -cxFf resumed.out again.out)" = 1 ] || fail "files with a target were not reported as skipped: $(cat again.out)"
}
