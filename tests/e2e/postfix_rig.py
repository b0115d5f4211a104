"""A private Postfix instance that relays into the daemon under test.

Its own configuration, queue and data directories under a temporary
directory; it listens on a free 127.0.0.1 port and hands every message, for
any domain, to the daemon at [127.0.0.1]:<port> over SMTP. Started and
stopped with `postfix -c <dir>`, so no system instance is touched; the
master's pid is read from its own pid file. Needs root (the master drops to
the postfix user) and the postfix package (scripts/setup.sh installs it
without starting a system instance).
"""

import os
import pwd
import shutil
import subprocess
from pathlib import Path

from harness import free_port, port_listening, wait_exit, wait_until

POSTFIX = shutil.which("postfix") or "/usr/sbin/postfix"

MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {queue}
data_directory = {data}
mail_owner = postfix
setgid_group = postdrop
myhostname = relay.example.test
mydomain = example.test
myorigin = example.test
mydestination =
local_recipient_maps =
alias_maps =
alias_database =
relay_domains =
relayhost = [127.0.0.1]:{target}
default_transport = smtp
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_peername_lookup = no
smtp_dns_support_level = disabled
smtputf8_enable = no
biff = no
maillog_file = {maillog}
maillog_file_prefixes = {base}
"""

MASTER_CF = """\
127.0.0.1:{port} inet n - n - 4 smtpd
pickup    unix  n - n 60 1 pickup
cleanup   unix  n - n -  0 cleanup
qmgr      unix  n - n 300 1 qmgr
rewrite   unix  - - n -  - trivial-rewrite
bounce    unix  - - n -  0 bounce
defer     unix  - - n -  0 bounce
trace     unix  - - n -  0 bounce
verify    unix  - - n -  1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n -  - proxymap
showq     unix  n - n -  - showq
error     unix  - - n -  - error
retry     unix  - - n -  - error
smtp      unix  - - n -  - smtp
relay     unix  - - n -  - smtp
anvil     unix  - - n -  1 anvil
scache    unix  - - n -  1 scache
postlog   unix-dgram n - n - 1 postlogd
tlsmgr    unix  - - n 1000? 1 tlsmgr
"""


def unavailable():
    """Why a private Postfix cannot run here, or None."""
    if os.geteuid() != 0:
        return "a private Postfix instance needs root"
    if not os.access(POSTFIX, os.X_OK):
        return "postfix is not installed (scripts/setup.sh installs it)"
    try:
        pwd.getpwnam("postfix")
    except KeyError:
        return "no postfix user"
    return None


class Relay:
    def __init__(self, base, target_port, extra_main=""):
        """extra_main: lines added to main.cf (TLS settings, for instance)."""
        self.base = Path(base)
        self.etc = self.base / "etc"
        self.queue = self.base / "queue"
        self.data = self.base / "data"
        self.maillog = self.base / "maillog"
        self.port = free_port()
        self.pid = None
        for d in (self.etc, self.queue, self.data):
            d.mkdir(parents=True)
        os.chmod(self.base, 0o755)  # the unprivileged processes walk into it
        shutil.chown(self.data, user="postfix")
        (self.etc / "main.cf").write_text(MAIN_CF.format(
            queue=self.queue, data=self.data, target=target_port,
            maillog=self.maillog, base=self.base) + extra_main)
        (self.etc / "master.cf").write_text(MASTER_CF.format(port=self.port))

    def run(self, *args):
        return subprocess.run([POSTFIX, "-c", str(self.etc), *args], capture_output=True,
                              text=True, timeout=60)

    def start(self):
        """Starts the instance; returns None, or why it could not run."""
        r = self.run("start")
        if r.returncode != 0:
            return f"postfix start failed: {(r.stdout + r.stderr).strip()}"
        pid_file = self.queue / "pid/master.pid"
        try:
            text = wait_until(lambda: pid_file.exists() and pid_file.read_text().strip(),
                              20, "the postfix master's pid file")
            self.pid = int(text.split()[0])
            wait_until(lambda: port_listening(self.port), 20, "postfix to listen")
        except AssertionError as e:
            return str(e)
        return None

    def log(self):
        try:
            return self.maillog.read_text(errors="replace")
        except OSError:
            return ""

    def stop(self):
        self.run("stop")
        if self.pid:
            # The master is this process's child once detached (the harness
            # is a subreaper): wait_exit also collects it.
            try:
                wait_exit(self.pid, 20)
            except AssertionError:
                pass
