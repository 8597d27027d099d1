#!/usr/bin/env bash
#SBATCH --job-name=sonarel
# Repairs a list of files with sonarel-batch as a Slurm job array: task i of
# N takes the list's lines i+1, i+1+N, i+1+2N, ... Run with --help for more.
set -uo pipefail

me=sonarel-slurm

usage() {
  cat <<EOF
Usage: sbatch --array=0-\$((N-1)) $me.sh [OPTIONS] -o DIR LIST [-- SONAREL-BATCH-OPTIONS...]
       $me.sh --merge [OPTIONS] -o DIR LIST

As a task of a job array, repairs its share of the files named in LIST (one
path a line): with N tasks, task i takes lines i+1, i+1+N, ... The array's
indices must be one unbroken range (0-15, 1-8%4). The directory part of each
path is made below DIR, so rec/side-a.wav becomes DIR/rec/side-aI.wav (an
absolute path keeps all its directories, less the leading /). Paths with a ..
part are refused.

With --merge (run by hand, or as a job that depends on the array:
sbatch --dependency=afterany:JOBID $me.sh --merge -o DIR LIST), writes the
merged report, one line per file in LIST's order, to STATE/report.txt and
standard output, and names every file that failed or was not run.

  -o, --output DIR   where the targets go (made when missing)
  -0, --null         LIST is NUL-separated instead (as find -print0 writes)
  --state DIR        the tasks' records and the merged report (default:
                     DIR/.sonarel-slurm); on a file system every node sees
  --batch PATH       the sonarel-batch to run (default: \$SONAREL_BATCH, else
                     sonarel-batch on PATH)
  -h, --help

Resuming: submitting the same array again (any number of tasks) picks up a run
that stopped: files recorded as finished keep their report lines, the failed
and unfinished ones run again. Each file runs sonarel-batch with
--skip-existing, so a target that was completed is never written twice. Once
every file of the last run has finished, a new submission starts a new run,
in which only files without a target are repaired.

Each task appends one record per file to STATE/records/JOB_TASK and exits 1
when any of its files failed. Exit status of --merge: 0 when every file was
finished, 1 when any failed or was not run, 64 bad usage.
EOF
}

# sbatch runs a copy of this script from its spool directory: the file
# beside it is found through the job's command, which is this script's path
# and then its arguments (SONAREL_SCRIPTS names the directory instead).
here=${SONAREL_SCRIPTS:-$(dirname "${BASH_SOURCE[0]}")}
if [ -n "${SLURM_JOB_ID:-}" ] && [ ! -f "$here/sonarel-list.sh" ]; then
  here=$(scontrol show job "$SLURM_JOB_ID" 2>/dev/null | sed -n 's/^ *Command=//p' | head -n 1)
  suffix=""
  for a in "$@"; do suffix+=" $a"; done
  here=${here%"$suffix"}
  [[ $here == /* ]] || here=$SLURM_SUBMIT_DIR/$here
  here=$(dirname "$here")
fi
[ -f "$here/sonarel-list.sh" ] || {
  echo "$me: $here/sonarel-list.sh: not found; set SONAREL_SCRIPTS to the directory of $me.sh" >&2
  exit 64
}
. "$here/sonarel-list.sh"
merge=0
own_option() {
  case $1 in
    --merge) merge=1; return 1 ;;
    *) return 0 ;;
  esac
}
parse_options own_option "$@"
[ "$list" != - ] || die "LIST must be a file that every task reads"
: "${state:=$out/.sonarel-slurm}"
records=$state/records

# A record is JOB <tab> LINE <tab> EXIT <tab> REPORT, one line, appended by
# the task that ran the file. The latest record of a line, by array job, is
# the one that counts. `latest [JOB]` prints LINE <tab> EXIT <tab> REPORT for
# each line that has a record, leaving out the records of job JOB.
latest() {
  local skip=${1:-}
  find "$records" -maxdepth 1 -type f -print0 2>/dev/null |
    xargs -0 -r cat |
    awk -F'\t' -v skip="$skip" '
      NF >= 4 && $1 != skip && $1 ~ /^[0-9]+$/ {
        if (!($2 in job) || $1 + 0 >= job[$2] + 0) { job[$2] = $1; status[$2] = $3; text[$2] = $4 }
      }
      END { for (l in job) print l "\t" status[l] "\t" text[l] }' |
    sort -n
}

if [ $merge = 1 ]; then
  declare -A status=() text=()
  while IFS=$'\t' read -r l s t; do
    status[$l]=$s
    text[$l]=$t
  done < <(latest)
  failed=0
  mkdir -p -- "$state" || die "$state: cannot make the state directory"
  for i in "${!files[@]}"; do
    l=$((i + 1))
    if [ -z "${status[$l]:-}" ]; then
      echo "$me: $(shown "${files[i]}"): not repaired (no task ran it to its end)"
      echo "$me: $(shown "${files[i]}"): not run" >&2
      failed=$((failed + 1))
    else
      echo "${text[$l]}"
      if [ "${status[$l]}" != 0 ]; then
        echo "$me: $(shown "${files[i]}"): failed (exit ${status[$l]}, see the task's output)" >&2
        failed=$((failed + 1))
      fi
    fi
  done >"$state/report.new"
  mv "$state/report.new" "$state/report.txt"
  cat "$state/report.txt"
  if [ $failed -gt 0 ]; then
    echo "$me: $failed of ${#files[@]} files failed or were not run; submitting the array again runs them" >&2
    exit 1
  fi
  exit 0
fi

[ -n "${SLURM_ARRAY_TASK_ID:-}" ] || die "not a task of a job array: submit with sbatch --array=0-N (or give --merge)"
task=$((SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN))
tasks=$SLURM_ARRAY_TASK_COUNT
[ $((SLURM_ARRAY_TASK_MAX - SLURM_ARRAY_TASK_MIN + 1)) = "$tasks" ] ||
  die "the array's indices $SLURM_ARRAY_TASK_MIN-$SLURM_ARRAY_TASK_MAX are not one unbroken range of $tasks tasks"
job=$SLURM_ARRAY_JOB_ID
[ -n "$batch" ] || batch=$(command -v sonarel-batch) || die "no sonarel-batch on PATH: give --batch or SONAREL_BATCH"

mkdir -p -- "$out" "$records" || die "$state: cannot make the state directory"
keep_list "remove it, or give another --state"

# The files this task runs: all of its share in a new run, only those whose
# latest record is not a finish when the last run did not finish.
declare -A done_before=()
complete=1
while IFS=$'\t' read -r l s _; do
  [ "$s" = 0 ] && done_before[$l]=1
done < <(latest "$job")
[ ${#done_before[@]} -ge ${#files[@]} ] || complete=0
[ $complete = 1 ] && done_before=()

log=$records/${job}_$task
failed=0
for ((i = task; i < ${#files[@]}; i += tasks)); do
  l=$((i + 1))
  [ -n "${done_before[$l]:-}" ] && continue
  f=${files[i]}
  d=${f##+(./)}
  if [[ $d == */* ]]; then d=/${d%/*}; else d=""; fi
  d=${d##+(/)}
  [ -z "$d" ] || d=/$d
  err=$(mktemp)
  report=$(mkdir -p -- "$out$d" && "$batch" --skip-existing "${batch_options[@]}" -o "$out$d" -- "$f" 2>"$err")
  s=$?
  cat "$err" >&2
  [ -n "$report" ] || report=$(tail -n 1 "$err")
  [ -n "$report" ] || report="$me: $(shown "$f"): exit $s without a message"
  rm -f "$err"
  printf '%s\t%s\t%s\t%s\n' "$job" "$l" "$s" "${report//$'\n'/ }" >>"$log"
  [ $s = 0 ] || failed=$((failed + 1))
done
[ $failed = 0 ] || { echo "$me: task $SLURM_ARRAY_TASK_ID: $failed files failed" >&2; exit 1; }
exit 0
