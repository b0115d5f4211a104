#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need and this
# machine lacks (scripts/install-packages.sh: only what is missing, sudo when
# not run as root). Postfix is there for the end-to-end test that relays
# through a private instance of it; no system instance is started.
set -euo pipefail
# systemd brings systemd-analyze, with which the tests check the unit; it
# is only installed, never booted.
packages=(cmake make g++ clang libclang-rt-14-dev libasio-dev libgtest-dev
          libgmock-dev pkg-config libsystemd-dev systemd python3 python3-pytest
          swaks curl procps man-db groff-base postfix)
exec "$(dirname "$0")/install-packages.sh" "${packages[@]}"
