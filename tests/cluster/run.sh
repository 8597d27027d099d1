#!/usr/bin/env bash
# Runs the cluster tests (make test-cluster): each script exits 0 when it
# passed, 77 when it cannot run here (it says why), anything else when it
# failed. Usage: run.sh BUILD/bin
set -uo pipefail
bin=${1:?usage: $0 BUILD/bin}
here=$(dirname "$0")
passed=0 failed=0 skipped=0
for t in parallel "parallel ssh" slurm; do
  start=$SECONDS
  set -- $t
  name="$1_test.sh${2:+ $2}"
  bash "$here/$1_test.sh" "$bin" ${2:-}
  status=$?
  case $status in
    0) passed=$((passed + 1)) ;;
    77) skipped=$((skipped + 1)) ;;
    *) failed=$((failed + 1)); echo "FAIL: $name (exit $status)" ;;
  esac
  echo "  $name: $((SECONDS - start))s"
done
echo "cluster: $passed passed, $failed failed, $skipped skipped"
[ $failed = 0 ]
