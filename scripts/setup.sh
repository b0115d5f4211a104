#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need and this
# machine lacks. Runs apt-get only when a package is missing; uses sudo when
# not run as root.
set -euo pipefail
# systemd brings systemd-analyze, with which the tests check the unit; it
# is only installed, never booted.
packages=(cmake make g++ clang libclang-rt-14-dev libasio-dev libgtest-dev
          libgmock-dev pkg-config libsystemd-dev systemd python3 python3-pytest
          swaks curl procps man-db groff-base)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
