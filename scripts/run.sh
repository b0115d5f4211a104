#!/usr/bin/env bash
# Installs what is missing, builds the daemon, the delivery agent and
# berthctl (nothing else), lays out a local root (./run-root unless
# BERTHD_ROOT names another) and starts the daemon on 127.0.0.1:2525 (or
# BERTHD_LISTEN). A daemon that an earlier run started under the same root
# is stopped first, and gone before the new one starts. Ends once the new
# daemon answers with its greeting, or with the log lines that tell why it
# did not start. BERTHD_BUILD_DIR names the build directory (./build).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BERTHD_BUILD_DIR:-build}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target berthd vudeZararad berthctl
build=$(cd "$build" && pwd)
root=${BERTHD_ROOT:-$PWD/run-root}
listen=${BERTHD_LISTEN:-127.0.0.1:2525}
scripts/mkroot.sh "$root" "$build/vudeZararad"
export BERTHD_ROOT=$root BERTHD_LISTEN=$listen
pidfile=$root/etc/mail/berthd.pid
log=$root/var/spool/mailq/Logs/$(LC_ALL=C date +%A)  # named in English
host=${listen%:*}
host=${host#[}
host=${host%]}
port=${listen##*:}

# The pid in the pid file, when it is a berthd that runs. A process counts
# until it has been reaped, as the daemon's own pid-file check counts it.
running_berthd() {
  local pid
  pid=$(head -n 1 "$pidfile" 2>/dev/null | tr -cd '0-9') || true
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = berthd ] || return 1
  echo "$pid"
}

# The greeting of whatever answers on the port, within two seconds.
greeting() {
  local line
  { exec 3<>"/dev/tcp/$host/$port"; } 2>/dev/null || return 1
  if IFS= read -r -t 2 line <&3; then
    printf 'QUIT\r\n' >&3 2>/dev/null || true
    exec 3>&-
    printf '%s\n' "${line%$'\r'}"
    return 0
  fi
  exec 3>&-
  return 1
}

if old=$(running_berthd); then
  echo "stopping the berthd of an earlier run (pid $old)"
  kill "$old"
  for _ in $(seq 100); do
    kill -0 "$old" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$old" 2>/dev/null; then
    echo "berthd (pid $old) did not end within 10 seconds; stop it and run again" >&2
    exit 1
  fi
fi

offset=$(stat -c %s "$log" 2>/dev/null || echo 0)
new_lines() { tail -c "+$((offset + 1))" "$log" 2>/dev/null || true; }
# Standard input and output are not the daemon's: it detaches from them.
"$build/berthd" </dev/null >/dev/null 2>&1

answer=""
for _ in $(seq 100); do
  if new_lines | grep -q 'exiting\.$'; then break; fi
  pid=$(running_berthd || true)
  if [ -n "$pid" ] && answer=$(greeting); then
    sleep 0.3  # a daemon without a listener ends at once: let it show
    [ "$(running_berthd || true)" = "$pid" ] && ! new_lines | grep -q 'exiting\.$' && break
  fi
  answer=""
  sleep 0.1
done

if [ -z "$answer" ]; then
  echo "berthd did not start. Its log ($log) says:" >&2
  new_lines | sed 's/^/  /' >&2
  if new_lines | grep -q 'cannot listen on'; then
    echo "The port $listen is taken, or not this user's to use: set BERTHD_LISTEN to another, e.g. BERTHD_LISTEN=127.0.0.1:2626 $0" >&2
  elif new_lines | grep -q 'another berthd is running'; then
    echo "Another berthd runs under $root (pid file $pidfile)." >&2
  fi
  exit 1
fi

# Run as root, the agent delivers to the host's accounts only.
rcpt=bob
[ "$(id -u)" -ne 0 ] || rcpt=root
cat <<EOF
berthd runs on $listen under $root (pid $pid); it answered:
  $answer

Send a first message (berthd speaks HELO only: swaks shows a 500 reply to
its EHLO first, then goes on with HELO):
  swaks --server $host --port $port --helo client.example.test \\
        --from alice@example.test --to $rcpt@example.test

The mailbox: $root/var/mail/$rcpt
The log:     $log

The operator's command works on this root once BERTHD_ROOT names it:
  export BERTHD_ROOT=$root
  $build/berthctl queue

Stop it: kill \$(cat $pidfile)   (running this script again restarts it)
EOF
