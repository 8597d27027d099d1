#!/usr/bin/env bash
# scripts/sonarel-parallel.sh with two job slots on this machine, without ssh
# or (with ssh) through a private sshd on the loopback address: a run with
# one file that is not a WAV file, its resume once the file is repaired, and
# a new run after one target was deleted (tests/cluster/lib.sh). Without
# ssh, also a run on one slot killed with SIGKILL midway, and its resume.
# Usage: parallel_test.sh BUILD/bin [ssh]
set -uo pipefail
bin=$(realpath "${1:?usage: $0 BUILD/bin [ssh]}")
. "$(dirname "$0")/lib.sh"
command -v parallel >/dev/null || { echo "SKIP: GNU parallel is not installed (Debian package parallel)"; exit 77; }

host=:
if [ "${2:-}" = ssh ]; then
  sshd=/usr/sbin/sshd
  [ -x $sshd ] || { echo "SKIP: no $sshd (Debian package openssh-server)"; exit 77; }
  # Its own host and user keys, port and configuration; root logs in with
  # the key. sshd insists on this directory, which its service makes.
  mkdir -p /run/sshd
  k=$work/ssh
  mkdir "$k"
  ssh-keygen -q -t ed25519 -N '' -f "$k/host_key" && ssh-keygen -q -t ed25519 -N '' -f "$k/user_key" ||
    fail "ssh-keygen"
  cp "$k/user_key.pub" "$k/authorized_keys"
  port=$((20000 + RANDOM % 40000))
  cat >"$k/sshd_config" <<END
ListenAddress 127.0.0.1
Port $port
HostKey $k/host_key
PidFile $k/sshd.pid
AuthorizedKeysFile $k/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
END
  cat >"$k/ssh_config" <<END
Host sonareltest
  HostName 127.0.0.1
  Port $port
  User root
  IdentityFile $k/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $k/known_hosts
  StrictHostKeyChecking accept-new
  BatchMode yes
  LogLevel error
END
  $sshd -D -e -f "$k/sshd_config" 2>"$k/sshd.log" &
  sshd_pid=$!
  cleanups+=('kill "$sshd_pid"; wait "$sshd_pid"')
  for _ in $(seq 100); do
    ssh -F "$k/ssh_config" sonareltest true 2>/dev/null && break
    kill -0 $sshd_pid 2>/dev/null || { echo "SKIP: sshd cannot run here: $(cat "$k/sshd.log")"; exit 77; }
    sleep 0.1
  done
  ssh -F "$k/ssh_config" sonareltest true || fail "no ssh login to the private sshd: $(cat "$k/sshd.log")"
  export PARALLEL_SSH="ssh -F $k/ssh_config"
  host=sonareltest
fi

make_tree
cd "$work" || exit 1
me=sonarel-parallel
state=out/.sonarel-parallel
round() {
  "$scripts/sonarel-parallel.sh" --batch "$bin/sonarel-batch" -S "2/$host" -o out list -- --declick >"$1.out" 2>"$1.err"
  case $?/$3 in
    0/ok | 1/failed) ;;
    *) return 1 ;;
  esac
}
resume_rounds round
[ $host = : ] || grep -q "on $host, see" first.err || fail "the failed file's host is not named: $(cat first.err)"

# Killed with SIGKILL while line 2's job runs (held by a stand-in for
# sonarel-batch until the kill), after line 1's finished: the same command
# resumes, line 1 keeps its target and its report line, and the rest run.
if [ $host = : ]; then
  cat >hold-batch <<END
#!/bin/bash
if [ -e "$work/hold" ] && [ "\${*: -1}" = top.wav ]; then
  echo \$\$ >"$work/held.new"
  mv "$work/held.new" "$work/held"
  exec sleep 600
fi
exec "$bin/sonarel-batch" "\$@"
END
  chmod +x hold-batch
  touch hold
  killed=("$scripts/sonarel-parallel.sh" --batch "$work/hold-batch" --state k-state -o k-out list -- --declick)
  "${killed[@]}" >killed.out 2>&1 </dev/null &
  run_pid=$!
  # A guard against a hang, not a measure.
  for _ in $(seq 300); do [ -s held ] && break; sleep 0.1; done
  [ -s held ] || fail "line 2's job did not start: $(cat killed.out)"
  # The script, then parallel (its child), then the held job.
  parallel_pid=$(ps -o pid= --ppid $run_pid)
  [ -n "$parallel_pid" ] || fail "no parallel below the script"
  kill -KILL $run_pid $parallel_pid
  kill -KILL "$(cat held)"
  wait $run_pid 2>/dev/null
  [ -s "$(target_of "${sources[0]}" k-out)" ] || fail "line 1's target is missing after the kill"
  for f in "${sources[@]:1}"; do [ ! -e "$(target_of "$f" k-out)" ] || fail "$f was repaired before the kill"; done
  rm hold
  before=$(stamps k-out | head -n 1)
  "${killed[@]}" >resumed-kill.out 2>resumed-kill.err || fail "the run resumed after SIGKILL: exit $?: $(cat resumed-kill.err)"
  check_targets k-out
  check_report k-state/report.txt k-out
  [ "$(stamps k-out | head -n 1)" = "$before" ] || fail "line 1's target was written again"
  grep -q skipped resumed-kill.out && fail "files reported as skipped after the resume: $(cat resumed-kill.out)"
  sed 's| -> out/| -> k-out/|' resumed.out | cmp -s - resumed-kill.out || fail "the report after the kill: $(cat resumed-kill.out)"
fi

echo "PASS: sonarel-parallel (${#sources[@]} files, 2 slots on ${host/#:/this machine})"
