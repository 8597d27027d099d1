#!/usr/bin/env bash
# Runs the cluster tests (make test-cluster): each script exits 0 when it
# passed, 77 when it cannot run here (it says why), anything else when it
# failed. Usage: run.sh BUILD/bin
set -uo pipefail
bin=${1:?usage: $0 BUILD/bin}
here=$(dirname "$0")
passed=0 failed=0 skipped=0
for t in parallel slurm; do
  start=$SECONDS
  bash "$here/${t}_test.sh" "$bin"
  status=$?
  case $status in
    0) passed=$((passed + 1)) ;;
    77) skipped=$((skipped + 1)) ;;
    *) failed=$((failed + 1)); echo "FAIL: ${t}_test.sh (exit $status)" ;;
  esac
  echo "  ${t}_test.sh: $((SECONDS - start))s"
done
echo "cluster: $passed passed, $failed failed, $skipped skipped"
[ $failed = 0 ]
