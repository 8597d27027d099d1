#!/usr/bin/env bash
# scripts/sonarel-slurm.sh on a one-node Slurm started here for the test:
# munged, slurmctld and slurmd as plain processes with their own
# configuration, sockets and logs in a temporary directory, accounting off,
# each job's end read from jobcomp/filetxt. The three runs of the parallel
# test: a run with a file that is not a WAV file, its resume (on another
# number of tasks) once the file is repaired, and a new run after one target
# was deleted (tests/cluster/lib.sh). Each round is the array and a merge
# job that depends on it.
# Usage: slurm_test.sh BUILD/bin
set -uo pipefail
bin=$(realpath "${1:?usage: $0 BUILD/bin}")
. "$(dirname "$0")/lib.sh"

skip() {
  echo "SKIP: $*"
  exit 77
}
for p in munged mungekey munge slurmctld slurmd sbatch sinfo squeue; do
  command -v $p >/dev/null || skip "$p is not installed (Debian packages slurm-wlm and munge)"
done
[ "$(id -u)" = 0 ] || skip "slurmd runs jobs as their user only when started as root"

s=$work/slurm
mkdir -p "$s/state" "$s/spool/node" "$s/log"
# munged wants its socket's directories searchable by everyone.
chmod 755 "$work"

# The daemons are stopped by their process numbers, slurmd first.
pids=()
stop_daemons() {
  local pid n
  for ((n = ${#pids[@]} - 1; n >= 0; --n)); do
    pid=${pids[n]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}
cleanups+=(stop_daemons)
alive() { kill -0 "$1" 2>/dev/null; }
logs() { tail -n 20 "$s"/log/* 2>/dev/null; }

mungekey -c -k "$s/munge.key" || skip "mungekey cannot make a key"
munged -F --socket="$s/munge.socket" --key-file="$s/munge.key" --pid-file="$s/munged.pid" \
  --log-file="$s/log/munged.log" --seed-file="$s/munged.seed" 2>>"$s/log/munged.err" &
pids+=($!)
for _ in $(seq 100); do
  munge -n -S "$s/munge.socket" >/dev/null 2>&1 && break
  alive "${pids[0]}" || skip "munged cannot run here: $(logs)"
  sleep 0.1
done

# Two ports nothing listens on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo $p; return; }
  done
}
ctld_port=$(free_port)
slurmd_port=$(free_port)
[ "$slurmd_port" != "$ctld_port" ] || slurmd_port=$((ctld_port + 1))

export SLURM_CONF=$s/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=sonareltest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$s/munge.socket
StateSaveLocation=$s/state
SlurmdSpoolDir=$s/spool/%n
SlurmctldPidFile=$s/slurmctld.pid
SlurmdPidFile=$s/slurmd.pid
SlurmctldLogFile=$s/log/slurmctld.log
SlurmdLogFile=$s/log/slurmd.log
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$s/jobcomp.txt
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
MpiDefault=none
SwitchType=switch/none
# Pending jobs (the merge waits on the array) are looked at every second.
SchedulerParameters=sched_interval=1
ReturnToService=2
NodeName=node NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN
PartitionName=test Nodes=node Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -D -f "$SLURM_CONF" 2>>"$s/log/slurmctld.err" &
pids+=($!)
slurmd -D -N node -f "$SLURM_CONF" 2>>"$s/log/slurmd.err" &
pids+=($!)
for _ in $(seq 300); do
  [ "$(sinfo -h -n node -o %T 2>/dev/null)" = idle ] && break
  alive "${pids[1]}" || skip "slurmctld cannot run here: $(logs)"
  alive "${pids[2]}" || skip "slurmd cannot run here: $(logs)"
  sleep 0.1
done
[ "$(sinfo -h -n node -o %T)" = idle ] || fail "the node did not come up: $(sinfo; logs)"

make_tree
cd "$work" || exit 1
state=out/.sonarel-slurm

me=sonarel-slurm
state=out/.sonarel-slurm

# One round: the array of TASKS tasks and the merge job after it, waited
# for. It ended as it should when each job's state and exit code in the
# completion log are COMPLETED 0:0, but for the task that holds line 3 and
# the merge in a failed run.
round() {
  local name=$1 tasks=$2 array merge states expected="" t
  array=$(sbatch --parsable --array=0-$((tasks - 1)) --output="$s/log/%x-%A_%a.out" \
    "$scripts/sonarel-slurm.sh" --batch "$bin/sonarel-batch" -o out list -- --declick) ||
    fail "sbatch of the array"
  merge=$(sbatch --parsable --dependency=afterany:"$array" --output="$work/$name.out" \
    --error="$work/$name.err" "$scripts/sonarel-slurm.sh" --merge -o out list) ||
    fail "sbatch of the merge"
  # A guard against a hang, not a measure: a round takes a few seconds.
  for _ in $(seq 1200); do
    grep -q "^JobId=$merge " "$s/jobcomp.txt" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "^JobId=$merge " "$s/jobcomp.txt" || fail "the jobs did not end: $(squeue; logs)"
  states=$(awk -v array="$array" -v merge="$merge" '
    function field(name,   i) { for (i = 1; i <= NF; ++i) if (index($i, name "=") == 1) return substr($i, length(name) + 2) }
    field("ArrayJobId") == array { state[field("ArrayTaskId")] = field("JobState") " " field("ExitCode") }
    field("JobId") == merge { last = field("JobState") " " field("ExitCode") }
    END { for (t = 0; t in state; ++t) printf "%s, ", state[t]; print last }' "$s/jobcomp.txt")
  for ((t = 0; t < tasks; ++t)); do
    if [ "$3" = failed ] && [ $t = $((2 % tasks)) ]; then expected+="FAILED 1:0, "; else expected+="COMPLETED 0:0, "; fi
  done
  if [ "$3" = failed ]; then expected+="FAILED 1:0"; else expected+="COMPLETED 0:0"; fi
  [ "$states" = "$expected" ] || {
    echo "the jobs ended $states, not $expected; the tasks wrote:" >>"$name.err"
    cat "$s/log/sonarel-$array"_*.out >>"$name.err"
    return 1
  }
}
resume_rounds round

echo "PASS: sonarel-slurm (${#sources[@]} files, arrays of 3, 2 and 3 tasks on one node)"
