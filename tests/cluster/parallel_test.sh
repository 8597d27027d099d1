#!/usr/bin/env bash
# scripts/sonarel-parallel.sh with two job slots on this machine (no ssh):
# a run with one file that is not a WAV file, its resume once the file is
# repaired, and a new run after one target was deleted (tests/cluster/lib.sh).
# Usage: parallel_test.sh BUILD/bin
set -uo pipefail
bin=$(realpath "${1:?usage: $0 BUILD/bin}")
. "$(dirname "$0")/lib.sh"
command -v parallel >/dev/null || { echo "SKIP: GNU parallel is not installed (Debian package parallel)"; exit 77; }

make_tree
cd "$work" || exit 1
me=sonarel-parallel
state=out/.sonarel-parallel
round() {
  "$scripts/sonarel-parallel.sh" --batch "$bin/sonarel-batch" -S 2/: -o out list -- --declick >"$1.out" 2>"$1.err"
  case $?/$3 in
    0/ok | 1/failed) ;;
    *) return 1 ;;
  esac
}
resume_rounds round

echo "PASS: sonarel-parallel (${#sources[@]} files, 2 slots on this machine)"
