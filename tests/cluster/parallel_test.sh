#!/usr/bin/env bash
# scripts/sonarel-parallel.sh with two job slots on this machine, without ssh
# or (with ssh) through a private sshd on the loopback address: a run with
# one file that is not a WAV file, its resume once the file is repaired, and
# a new run after one target was deleted (tests/cluster/lib.sh).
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

echo "PASS: sonarel-parallel (${#sources[@]} files, 2 slots on ${host/#:/this machine})"
