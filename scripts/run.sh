#!/usr/bin/env bash
# Installs what is missing, builds, lays out a local root (./run-root unless
# BERTHD_ROOT names another) and starts the daemon on 127.0.0.1:2525.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)"
root=${BERTHD_ROOT:-$PWD/run-root}
scripts/mkroot.sh "$root" build/vudeZararad
export BERTHD_ROOT=$root
export BERTHD_LISTEN=${BERTHD_LISTEN:-127.0.0.1:2525}
# Standard input and output are not the daemon's: it detaches from them.
build/berthd </dev/null >/dev/null
for _ in $(seq 50); do [ -s "$root/etc/mail/berthd.pid" ] && break; sleep 0.1; done
echo "berthd runs on $BERTHD_LISTEN under $root (pid $(cat "$root/etc/mail/berthd.pid"))"
echo "log:     $root/var/spool/mailq/Logs/$(date +%A)"
echo "mail:    $root/var/mail/<user>"
echo "stop it: kill \$(cat $root/etc/mail/berthd.pid)"
