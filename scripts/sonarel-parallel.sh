#!/usr/bin/env bash
# Repairs a list of files with sonarel-batch through GNU parallel, one job per
# file, on this machine or on several hosts that share the file system.
# Run with --help for the options.
set -uo pipefail

me=sonarel-parallel
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

usage() {
  cat <<EOF
Usage: $me.sh [OPTIONS] -o DIR LIST [-- SONAREL-BATCH-OPTIONS...]

Repairs every file named in LIST (one path a line, - for standard input) with
sonarel-batch, one job per file, spread by GNU parallel over the hosts. The
directory part of each path is made below DIR, so rec/side-a.wav becomes
DIR/rec/side-aI.wav (an absolute path keeps all its directories, less the
leading /). Paths with a .. part are refused.

  -o, --output DIR      where the targets go (made when missing)
  -0, --null            LIST is NUL-separated instead (as find -print0 writes)
  -S, --sshlogin LOGINS hosts as parallel's -S takes them: 4/node1,4/node2;
                        2/: is two jobs at once on this machine (default 1/:)
  --sshloginfile FILE   hosts from a file, as parallel's --sshloginfile
  --state DIR           the run's joblog, per-file reports and merged report
                        (default: DIR/.sonarel-parallel)
  --fresh               start a new run even if the last one in --state did
                        not finish (targets that exist are still skipped)
  --batch PATH          the sonarel-batch to run (default: \$SONAREL_BATCH, else
                        sonarel-batch on PATH, else the build beside this script)
  -h, --help

Resuming: a run that stopped (killed, a host lost, a file that failed) is
picked up by the same command line: jobs that finished keep their report
lines, the failed and unfinished ones run again. Each job runs sonarel-batch
with --skip-existing, so a file whose target was completed is never written
twice. Once every job of the run has finished, the same command starts a new
run, in which only files without a target are repaired.

Hosts must see LIST's paths, DIR and sonarel-batch at the same place (a shared
file system); jobs run in the current directory there.

The merged report (one line per file, in LIST's order) is printed at the end
and kept as STATE/report.txt; each job's own output is in STATE/reports/N
(N = its line in LIST) and N.err. Exit status: 0 when every file was
finished, 1 when any failed (each is named), 64 bad usage, 130 interrupted.
EOF
}

. "$here/sonarel-list.sh"
fresh=0
logins=()
own_option() {
  case $1 in
    -S | --sshlogin | --sshloginfile | --slf) [ $# -ge 2 ] || die "$1 needs a value" ;;
  esac
  case $1 in
    -S | --sshlogin) logins+=(-S "$2"); return 2 ;;
    --sshlogin=*) logins+=(-S "${1#*=}") ;;
    --sshloginfile | --slf) logins+=(--sshloginfile "$2"); return 2 ;;
    --sshloginfile=*) logins+=(--sshloginfile "${1#*=}") ;;
    --fresh) fresh=1 ;;
    *) return 0 ;;
  esac
  return 1
}
parse_options own_option "$@"
command -v parallel >/dev/null || die "GNU parallel is not installed (Debian package parallel)"
if [ -z "$batch" ]; then
  batch=$(command -v sonarel-batch || echo "$here/../build/bin/sonarel-batch")
fi
[[ $batch == */* ]] && batch=$(realpath -m -- "$batch")
[ "${#logins[@]}" -gt 0 ] || logins=(-S 1/:)
: "${state:=$out/.sonarel-parallel}"

mkdir -p -- "$out" "$state" || die "$state: cannot make the state directory"
exec 9>"$state/lock"
flock -n 9 || die "$state: another run is using this state directory"
[ $fresh = 1 ] && rm -f "$state/list"
keep_list "give it --fresh, or another --state"
joblog=$state/joblog

# Every job of the last run finished (its latest try exited 0): a new run.
finished() {
  [ -f "$joblog" ] && awk -F'\t' -v n=${#files[@]} '
    NR > 1 { ok[$1] = ($7 == 0 && $8 == 0) }
    END { for (s = 1; s <= n; ++s) if (!ok[s]) exit 1 }' "$joblog"
}
if [ $fresh = 1 ] || finished; then
  rm -rf -- "$joblog" "$state/reports" "$state/report.txt"
fi
mkdir -p "$state/reports"

# A job: the source's directories below the target directory, then
# sonarel-batch on that one file. {tdir} is "" or "/rec/x" for rec/x/a.wav.
q() { printf '%q' "$1"; }
job="mkdir -p -- $(q "$out"){tdir} && exec $(q "$batch") --skip-existing"
for o in "${batch_options[@]}"; do job+=" $(q "$o")"; done
job+=" -o $(q "$out"){tdir} -- {}"
tdir='{tdir} s:^(\./)+::; $_ = m:^(.*?)/+[^/]*$: ? "/$1" : ""; s:^/+:/:; s:/+$::'

progress=()
[ -t 2 ] && progress=(--bar)
interrupted=0
trap 'interrupted=1' INT TERM
parallel --null --arg-file "$state/list" --rpl "$tdir" "${logins[@]}" --wd . \
  --joblog "$joblog" --resume-failed --results "$state/reports/{#}" "${progress[@]}" \
  "$job" >/dev/null 9>&-
trap - INT TERM

# The merged report: each job's report line in the list's order; for a file
# that has none, the job's last error message, which names the file.
{
  for i in "${!files[@]}"; do
    r=$state/reports/$((i + 1))
    if [ -s "$r" ]; then
      cat "$r"
    elif [ -s "$r.err" ]; then
      tail -n 1 "$r.err"
    else
      echo "$me: $(shown "${files[i]}"): not repaired (the job did not run to its end)"
    fi
  done
} >"$state/report.new" && mv "$state/report.new" "$state/report.txt"
cat "$state/report.txt"

# The latest try of each job, from the joblog; a job that has none never ran.
failed=0
while IFS=$'\t' read -r seq host status signal; do
  if [ "$status" = never ]; then
    echo "$me: $(shown "${files[seq - 1]}"): not run" >&2
  else
    how="exit $status"
    [ "$host" = : ] && host="this machine"
    [ "$signal" = 0 ] || how="signal $signal"
    echo "$me: $(shown "${files[seq - 1]}"): failed ($how on $host, see $state/reports/$seq.err)" >&2
  fi
  failed=$((failed + 1))
done < <(awk -F'\t' -v n=${#files[@]} '
  NR > 1 { host[$1] = $2; status[$1] = $7; signal[$1] = $8 }
  END {
    for (s = 1; s <= n; ++s)
      if (!(s in status)) print s "\t-\tnever\t0"
      else if (status[s] != 0 || signal[s] != 0) print s "\t" host[s] "\t" status[s] "\t" signal[s]
  }' "$joblog" 2>/dev/null || true)
[ $interrupted = 1 ] && { echo "$me: interrupted; the same command resumes the run" >&2; exit 130; }
if [ $failed -gt 0 ]; then
  echo "$me: $failed of ${#files[@]} files failed; the same command runs them again" >&2
  exit 1
fi
exit 0
