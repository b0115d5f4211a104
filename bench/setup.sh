#!/usr/bin/env bash
# setup.sh — installs from Debian what the benchmark kit needs: the peer
# servers and load generators (postfix ships smtpd, smtp-source, smtp-sink),
# aiosmtpd for the fsync'ing Python peer, the profilers of profile.sh (perf,
# strace) and what the release build needs. Postfix is installed without a
# configuration and with service starts forbidden, so no system mail instance
# comes up; a postfix master that this install started anyway is stopped by
# its pid.
set -euo pipefail

packages=(postfix python3 python3-aiosmtpd strace linux-perf git
          cmake make g++ libasio-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# pids of postfix master processes running now (the command name is "master";
# its executable lives under the postfix daemon directory)
postfix_masters() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in */postfix/master) echo "${p#/proc/}" ;; esac
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "bench setup: installing ${missing[*]}"
  before=$(postfix_masters | sort)
  echo "postfix postfix/main_mailer_type select No configuration" |
    $sudo debconf-set-selections
  made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\n# forbids service starts during the bench install\nexit 101\n' |
      $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 0755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  rc=0
  $sudo apt-get update -qq || rc=$?
  [ $rc -eq 0 ] && { DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
      --no-install-recommends "${missing[@]}" || rc=$?; }
  [ $made_policy -eq 1 ] && $sudo rm -f /usr/sbin/policy-rc.d
  [ $rc -eq 0 ] || { echo "bench setup: apt-get failed ($rc)" >&2; exit $rc; }
  # a master that appeared during this install was started by it: stop it
  for pid in $(postfix_masters | sort); do
    if ! grep -qx "$pid" <<<"$before"; then
      echo "bench setup: the install started a postfix master (pid $pid); stopping it" >&2
      $sudo kill "$pid" || true
    fi
  done
fi

# report any postfix master that runs now: none is ours, none is touched
running=$(postfix_masters | tr '\n' ' ')
if [ -n "$running" ]; then
  echo "bench setup: note: a postfix master runs (pid $running), not started by this script" >&2
fi
for tool in smtp-source smtp-sink postconf postfix; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "bench setup: $tool missing after install" >&2; exit 1; }
done
/usr/bin/python3 -c "import aiosmtpd" || { echo "bench setup: aiosmtpd missing" >&2; exit 1; }
echo "bench setup: ready"
