"""A private Dovecot for the end-to-end tests: IMAP on a free 127.0.0.1
port and LMTP on a socket, its configuration, base and state directories
and its log under a temporary directory, its users in a passwd-file of its
own (each an account of the system, its password "secret"). Started with
`dovecot -F -c <file>` as a child of the test, so no system instance is
touched, and ended by its own pid. Needs root (Dovecot drops to each
user's ids) and the dovecot-imapd and dovecot-lmtpd packages
(scripts/setup.sh installs them without starting a system instance).
"""

import imaplib
import os
import pwd
import shutil
import signal
import subprocess
from pathlib import Path

from harness import free_port, port_listening, wait_until

DOVECOT = shutil.which("dovecot") or "/usr/sbin/dovecot"
PASSWORD = "secret"

CONF = """\
protocols = imap lmtp
listen = 127.0.0.1
base_dir = {base}/run
state_dir = {base}/state
instance_name = berthd-test-{port}
log_path = {base}/dovecot.log
info_log_path = {base}/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
default_internal_user = dovecot
default_login_user = dovenull
mail_privileged_group = mail
mail_location = {mail_location}
mbox_write_locks = dotlock fcntl
mbox_read_locks = fcntl
# Flags go into the mbox when they are set, not when the mailbox is closed:
# with lazy writes, a flag set on the first message before another program
# appends is lost when the closing sync rewrites that message's X-IMAPbase.
mbox_lazy_writes = no
lmtp_save_to_detail_mailbox = no
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%n {base}/users
}}
userdb {{
  driver = passwd-file
  args = username_format=%n {base}/users
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service lmtp {{
  unix_listener lmtp {{
    mode = 0666
  }}
}}
service stats {{
  unix_listener stats-writer {{
    mode = 0666
  }}
}}
"""


def unavailable():
    """Why a private Dovecot cannot run here, or None."""
    if os.geteuid() != 0:
        return "a private Dovecot needs root"
    if not os.access(DOVECOT, os.X_OK):
        return "no dovecot (the dovecot-imapd package)"
    for part in ("imap", "lmtp"):
        if not os.access(f"/usr/lib/dovecot/{part}", os.X_OK):
            return f"no /usr/lib/dovecot/{part}"
    return None


class Dovecot:
    def __init__(self, base, mail_location, users):
        """`users`: account name -> home directory (made, the account's)."""
        self.base = Path(base)
        self.base.mkdir(parents=True, exist_ok=True)
        self.base.chmod(0o755)
        self.port = free_port()
        self.proc = None
        lines = []
        for name, home in users.items():
            pw = pwd.getpwnam(name)
            Path(home).mkdir(parents=True, exist_ok=True)
            os.chown(home, pw.pw_uid, pw.pw_gid)
            lines.append(f"{name}:{{PLAIN}}{PASSWORD}:{pw.pw_uid}:{pw.pw_gid}::{home}::\n")
        (self.base / "users").write_text("".join(lines))
        self.conf = self.base / "dovecot.conf"
        self.conf.write_text(CONF.format(base=self.base, port=self.port,
                                         mail_location=mail_location))

    @property
    def lmtp_socket(self):
        return self.base / "run/lmtp"

    def start(self):
        """Starts it and waits for both listeners; returns why it could not,
        or None."""
        log = open(self.base / "dovecot.out", "ab")
        self.proc = subprocess.Popen([DOVECOT, "-F", "-c", str(self.conf)],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        try:
            wait_until(lambda: self.proc.poll() is not None or (
                port_listening(self.port) and self.lmtp_socket.exists()), 15,
                "dovecot's listeners")
        except AssertionError:
            pass
        if self.proc.poll() is not None or not port_listening(self.port):
            return self.log() or "it did not start"
        return None

    def log(self):
        text = ""
        for name in ("dovecot.out", "dovecot.log"):
            try:
                text += (self.base / name).read_text(errors="replace")
            except OSError:
                pass
        return text

    def imap(self, user):
        """A logged-in imaplib client for the user."""
        client = imaplib.IMAP4("127.0.0.1", self.port, timeout=30)
        client.login(user, PASSWORD)
        return client

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
