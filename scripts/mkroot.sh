#!/usr/bin/env bash
# mkroot.sh ROOT AGENT — lays out a local root for the daemon: the spool tree,
# the mailboxes directory, a configuration that logs everything, an empty
# aliases file, and AGENT installed as the delivery agent.
set -euo pipefail
root=${1:?usage: mkroot.sh ROOT AGENT}
agent=${2:?usage: mkroot.sh ROOT AGENT}
mkdir -p "$root/etc/mail" "$root/var/spool/mailq/data" \
         "$root/var/spool/mailq/incoming" "$root/var/spool/mailq/Logs" \
         "$root/var/mail" "$root/usr/lib/mail/surrcmd" "$root/dev"
[ -e "$root/etc/mail/smtpcnfg" ] || printf 'LOG_MASK everything\n' > "$root/etc/mail/smtpcnfg"
[ -e "$root/etc/mail/aliases" ] || : > "$root/etc/mail/aliases"
install -m 0755 "$agent" "$root/usr/lib/mail/surrcmd/vudeZararad"
