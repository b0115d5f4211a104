#!/usr/bin/env bash
# profile.sh — where berthd's cost per message goes. For the agent that exits
# at once (intake) and for the project's mbox agent, it starts berthd (release
# build) under a temp root on a free loopback port, sends N messages one per
# session with smtp-source, and reports per message: system calls of the
# daemon's threads and of its agents (strace -f), task clock, context switches
# and page faults (perf stat), and the heaviest call paths (perf record).
# The strace trace is also read for durability (bench/durability.py): every
# message's data file, control file, data directory and control directory
# synced before its "250 OK"; a PASS or FAIL line per agent, and the exit
# status 1 when one failed.
# The daemon's threads are counted apart: its event loops (the main thread
# and those named "loop N") and the spool's threads (the others). PROFILE_LOOPS
# sets the daemon's LOOPS (default: the shipped configuration's, which the
# daemon runs with).
# Usage: bench/profile.sh [N]  (default 300), or bench/profile.sh durability
# [N] for the durability check alone (default 20 messages per agent).
# Needs bench/setup.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."
only_durability=0
if [ "${1:-}" = durability ]; then only_durability=1; shift; n=${1:-20}; else n=${1:-300}; fi
durable=0   # agents whose trace failed the durability check
build=${BENCH_BUILD:-$PWD/build-bench}
[ -x "$build/berthd" ] || { echo "profile: build first (bench/run.sh builds $build)" >&2; exit 1; }
ulimit -c 0
work=$(mktemp -d /tmp/berthd-profile.XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "${PROFILE_KEEP:-}" ] && echo "profile: kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
send() {  # send COUNT messages, one per session, to PORT
  /usr/sbin/smtp-source -m "$1" -s 1 -l 1000 -M bench.example.test \
    -f a@example.test -t b@example.test "127.0.0.1:$2"
}
# full strace -f trace -> system calls per message, for the daemon's event
# loops and its spool threads (TASKS: tid=name pairs, the main thread's
# first) and for everything
# else (the agents it forked)
per_message() {
  awk -v n="$n" -v tasks="$2" '
    BEGIN { k = split(tasks, t, " ")
      for (i = 1; i <= k; i++) {
        split(t[i], p, "="); kind[p[1]] = i == 1 || p[2] ~ /^loop_/ ? "loop" : "spool" } }
    { pid = $1; line = $0; sub(/^[0-9]+ +/, "", line)
      if (line !~ /^[a-z_0-9]+\(/) next        # resumptions, signals, exits
      name = substr(line, 1, index(line, "(") - 1)
      if (!(pid in kind)) { a[name]++; at++ }
      else if (kind[pid] == "loop") { l[name]++; lt++ } else { s[name]++; st++ } }
    END {
      printf "  event loops: %.1f system calls per message\n", lt / n
      for (x in l) printf "    %7.2f  %s\n", l[x] / n, x | "sort -rn | head -22"
      close("sort -rn | head -22")
      printf "  spool threads: %.1f system calls per message\n", st / n
      for (x in s) printf "    %7.2f  %s\n", s[x] / n, x | "sort -rn | head -12"
      close("sort -rn | head -12")
      printf "  agents: %.1f system calls per message\n", at / n
      for (x in a) printf "    %7.2f  %s\n", a[x] / n, x | "sort -rn | head -8"
    }' "$1"
}
# tid=name of each of the daemon's threads, the main thread first
tasks_of() {
  printf '%s=main ' "$1"
  for t in /proc/"$1"/task/*; do
    [ "${t##*/}" = "$1" ] || printf '%s=%s ' "${t##*/}" "$(tr ' ' _ <"$t/comm")"
  done
}

for agent in true mbox; do
  root=$work/$agent
  if [ "$agent" = true ]; then a=$(type -P true); else a=$build/vudeZararad; fi
  scripts/mkroot.sh "$root" "$a"
  # the shipped configuration, so that the daemon logs and checks recipients
  # as installed (mkroot's logs everything); "b" is root's, whoever runs it
  cp dist/smtpcnfg "$root/etc/mail/smtpcnfg"
  echo "b: root" >"$root/etc/mail/aliases"
  [ -n "${PROFILE_LOOPS:-}" ] && echo "LOOPS $PROFILE_LOOPS" >>"$root/etc/mail/smtpcnfg"
  p=$(port)
  BERTHD_ROOT=$root BERTHD_LISTEN=127.0.0.1:$p BERTHD_MAILDOMAIN=.example.test "$build/berthd"
  for _ in $(seq 50); do [ -s "$root/etc/mail/berthd.pid" ] && break; sleep 0.1; done
  pid=$(cat "$root/etc/mail/berthd.pid")
  send 20 "$p"; sleep 1
  echo "== agent: $agent ($n messages, one per session, berthd pid $pid)"

  # -yy: the path or connection of every descriptor, which the durability
  # check follows; -s 256: replies and control file lines whole
  strace -f -yy -s 256 -p "$pid" -o "$work/$agent.trace" 2>/dev/null & sp=$!; sleep 0.5
  send "$n" "$p"; sleep 1; kill -INT "$sp"; wait "$sp" 2>/dev/null || true
  /usr/bin/python3 bench/durability.py "$work/$agent.trace" "$root/var/spool/mailq/data" \
    "$root/var/spool/mailq/incoming" "$n" || durable=$((durable + 1))
  if [ $only_durability -eq 1 ]; then kill "$pid"; pid=""; continue; fi
  echo "system calls per message (strace -f):"
  per_message "$work/$agent.trace" "$(tasks_of "$pid")"

  # with -p, perf counts the daemon (and the agents it forks) for as long as
  # the given command runs: here, the load itself
  t0=$(date +%s.%N)
  perf stat -x, -e task-clock,context-switches,page-faults -p "$pid" \
    -o "$work/$agent.stat" -- /usr/sbin/smtp-source -m "$n" -s 1 -l 1000 \
    -M bench.example.test -f a@example.test -t b@example.test "127.0.0.1:$p"
  t1=$(date +%s.%N); sleep 1
  echo "perf stat per message (daemon and agents; wall $(awk -v a="$t0" -v b="$t1" -v n="$n" 'BEGIN{printf "%.2f ms", (b-a)/n*1000}')):"
  awk -F, -v n="$n" '$3 != "" && $1 ~ /^[0-9.]+$/ {
      if ($3 == "task-clock") printf "  %8.3f ms task clock\n", $1 / n
      else printf "  %8.1f %s\n", $1 / n, $3 }' "$work/$agent.stat"

  perf record -q -e cpu-clock -F 4000 -g -p "$pid" -o "$work/$agent.perf" -- \
    /usr/sbin/smtp-source -m "$n" -s 1 -l 1000 -M bench.example.test \
    -f a@example.test -t b@example.test "127.0.0.1:$p" 2>/dev/null
  sleep 1
  # syncs handed to the kernel's asynchronous interface run in kernel worker
  # threads, which a per-process profile does not see
  echo "heaviest paths (share of all samples, callers included; [.] user, [k] kernel):"
  perf report -i "$work/$agent.perf" --children --sort sym --stdio -g none 2>/dev/null |
    grep -E '^ +[0-9]' | grep -E '\[\.\] (fsync|fdatasync|syscall|_Fork|__GI___execve|__GI___libc_open|__send|__libc_recv|epoll_wait|__GI___unlink|__GI___libc_write|__socket|__connect|__GI___fstatat64|__GI___rename|__close|_dl_start_user)$|\[k\] (ext4_create|__ext4_new_inode|copy_process|load_elf_binary|ext4_sync_file|tcp_sendmsg|__x64_sys_io_submit)$' |
    head -24 | awk '{printf "  %6s  %s %s\n", $1, $3, $4}'
  echo "share by program and object:"
  perf report -i "$work/$agent.perf" --no-children --sort comm,dso --stdio -g none 2>/dev/null |
    grep -E '^ +[0-9]' | head -8 | awk '{printf "  %6s  %s %s\n", $1, $2, $3}'
  kill "$pid"; pid=""
  echo
done
[ $durable -eq 0 ] || { echo "profile: durability check failed for $durable agent(s)" >&2; exit 1; }
