#!/usr/bin/env bash
# install-packages.sh PACKAGE... — installs, with apt-get, those of the named
# Debian packages that this machine lacks (sudo when not run as root). Service
# starts are forbidden while it runs and Postfix is preseeded with "No
# configuration", so that no system mail instance comes up; a postfix master
# that the install started anyway is stopped by its pid. A postfix master
# that ran before is never touched, only reported.
set -euo pipefail

# pids of postfix master processes running now (the command name is "master";
# its executable lives under the postfix daemon directory)
postfix_masters() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in */postfix/master) echo "${p#/proc/}" ;; esac
  done
}

# reports any postfix master that runs now: none is ours, none is touched
note_masters() {
  local running
  running=$(postfix_masters | tr '\n' ' ')
  [ -z "$running" ] ||
    echo "setup: note: a postfix master runs (pid $running), not started by this script" >&2
}

missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  note_masters
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

echo "setup: installing ${missing[*]}"
before=$(postfix_masters | sort)
echo "postfix postfix/main_mailer_type select No configuration" |
  $sudo debconf-set-selections
made_policy=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\n# forbids service starts during the install\nexit 101\n' |
    $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod 0755 /usr/sbin/policy-rc.d
  made_policy=1
fi
rc=0
$sudo apt-get update -qq || rc=$?
[ $rc -eq 0 ] && { DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" || rc=$?; }
[ $made_policy -eq 1 ] && $sudo rm -f /usr/sbin/policy-rc.d
[ $rc -eq 0 ] || { echo "setup: apt-get failed ($rc)" >&2; exit $rc; }
# a master that appeared during this install was started by it: stop it
for pid in $(postfix_masters | sort); do
  if ! grep -qx "$pid" <<<"$before"; then
    echo "setup: the install started a postfix master (pid $pid); stopping it" >&2
    $sudo kill "$pid" || true
  fi
done
note_masters
