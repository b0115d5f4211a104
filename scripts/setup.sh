#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need and this
# machine lacks (scripts/install-packages.sh: only what is missing, sudo when
# not run as root). Postfix is there for the end-to-end test that relays
# through a private instance of it; no system instance is started.
set -euo pipefail
# systemd brings systemd-analyze, with which the tests check the unit; it
# is only installed, never booted. OpenSSL's headers build the STARTTLS
# stream; openssl, testssl.sh, sslscan and msmtp are clients the TLS tests
# drive, and swaks speaks TLS through Perl's Net::SSLeay and IO::Socket::SSL; Dovecot's IMAP and LMTP servers and bsd-mailx read and send the
# mail the agent delivers; strace counts system calls and syncs.
packages=(cmake make g++ clang libclang-rt-14-dev libasio-dev libgtest-dev
          libgmock-dev pkg-config libsystemd-dev systemd python3 python3-pytest
          swaks curl procps man-db groff-base postfix
          libssl-dev openssl testssl.sh sslscan msmtp dovecot-imapd
          dovecot-lmtpd bsd-mailx strace libnet-ssleay-perl libio-socket-ssl-perl)
exec "$(dirname "$0")/install-packages.sh" "${packages[@]}"
