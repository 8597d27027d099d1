#!/usr/bin/env bash
# The quick start's `make run` in a clean environment (nothing but PATH), on
# the build under test: without a desktop session it repairs the example
# with sonarel-batch and says how to open the window; with one it opens the
# window (here on Qt's offscreen platform, ended once it has stayed open for
# two seconds). SETUP= keeps make from installing packages: the build is
# there already.
# Usage: make_run_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
# make run builds with Ninja; a build by another generator is not its to reuse.
[ -f "$build/build.ninja" ] || { echo "make_run_test: $build is not a Ninja build; skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "make_run_test: $*" >&2; failed=1; }
failed=0

example=$tmp/example
env -i PATH="$PATH" make -C "$src" --no-print-directory run SETUP= BUILD="$build" EXAMPLE="$example" \
  >"$tmp/out" 2>"$tmp/err"
status=$?
[ "$status" -eq 0 ] || fail "without a desktop: exit status $status, not 0"
grep -qxE "$example/clicks\.wav -> $example/clicksI\.wav: level off, smart off, declick [1-9][0-9]* clicks? \([1-9][0-9]* samples?\)" "$tmp/out" ||
  fail "without a desktop: no report line"
grep -qxF "Repaired example: $example/clicksI.wav (source: $example/clicks.wav)" "$tmp/out" ||
  fail "without a desktop: the repaired file's path is not shown"
grep -q "To open the window, run make run in a desktop session" "$tmp/out" ||
  fail "without a desktop: nothing says how to open the window"
[ -s "$example/clicksI.wav" ] && [ "$(stat -c %s "$example/clicksI.wav")" = "$(stat -c %s "$example/clicks.wav")" ] ||
  fail "without a desktop: no repaired file of the source's length"
if [ "$failed" -ne 0 ]; then
  echo "--- stdout"; cat "$tmp/out"; echo "--- stderr"; cat "$tmp/err"
fi

# With a desktop the window opens and stays open until it is ended.
if [ -x "$build/bin/sonarel" ]; then
  rm -rf "$example"
  for desktop in DISPLAY=:0 WAYLAND_DISPLAY=wayland-0; do
    # A session of its own, so that the window can be ended with make.
    setsid env -i PATH="$PATH" "$desktop" QT_QPA_PLATFORM=offscreen \
      make -C "$src" --no-print-directory run SETUP= BUILD="$build" EXAMPLE="$example" \
      >"$tmp/out" 2>"$tmp/err" &
    pid=$!
    for _ in $(seq 1200); do
      grep -qxF "$build/bin/sonarel" "$tmp/out" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    sleep 2
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM -- "-$pid"
      wait "$pid"
    else
      wait "$pid"
      fail "with $desktop: make run ended with status $?; the window did not stay open"
      cat "$tmp/err"
    fi
    grep -qxF "$build/bin/sonarel" "$tmp/out" || fail "with $desktop: the window was not started"
    [ ! -e "$example" ] || fail "with $desktop: the example was made instead of opening the window"
  done
fi
exit "$failed"
