#!/usr/bin/env bash
# setup.sh — installs from Debian what the benchmark kit needs: the peer
# servers and load generators (postfix ships smtpd, smtp-source, smtp-sink),
# aiosmtpd for the fsync'ing Python peer, the profilers of profile.sh (perf,
# strace) and what the release build needs, OpenSSL's headers among it.
# Postfix is installed without a configuration and with service starts
# forbidden, so no system mail instance comes up; a postfix master that this
# install started anyway is stopped by its pid (scripts/install-packages.sh).
set -euo pipefail

packages=(postfix python3 python3-aiosmtpd strace linux-perf git
          cmake make g++ libasio-dev libssl-dev)
"$(dirname "$0")/../scripts/install-packages.sh" "${packages[@]}"

for tool in smtp-source smtp-sink postconf postfix; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "bench setup: $tool missing after install" >&2; exit 1; }
done
/usr/bin/python3 -c "import aiosmtpd" || { echo "bench setup: aiosmtpd missing" >&2; exit 1; }
echo "bench setup: ready"
