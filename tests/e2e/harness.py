"""End-to-end harness (fixtures in conftest.py): the real daemon under a temporary root on loopback.

A `Daemon` lays out a root with scripts/mkroot.sh, starts BERTHD_BIN with
BERTHD_ROOT, BERTHD_LISTEN and BERTHD_MAILDOMAIN, waits for the parent to
exit, for the pid file and for the listening port, and at teardown kills
exactly the pids it learnt (the daemon and the delivery agents it started).

A root given an ordinary `user` belongs to that user, and the daemon (with
the agents it starts) runs as that user, as on a development machine.

This process makes itself a child subreaper, so the detached daemon and its
orphaned agents become its children: their exit statuses can be collected
with waitpid and no zombie is mistaken for a live process.

The default delivery agent is the stub of every test
(tests/fakes/stub_agent.cpp, built as stub_agent): it records its argv and
its open descriptors under <root>/stub, holds the lock on its control file
while it runs as the real agent does (exiting 75 at once when another holds
it), waits while a test holds <root>/stub/hold (hold_stubs), and exits with
the code found in <root>/stub/exit (0 when absent).

Tests wait for events (wait_until and the helpers built on it). The one
wait for time is QUIET_WINDOW, for a test that shows that something does
not happen: a reply that does not come, a file that is not removed.
"""

import ctypes
import fcntl
import grp
import os
import pwd
import re
import resource
import shutil
import signal
import smtplib
import socket
import subprocess
import time
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("BERTHD_SOURCE_DIR",
                                 Path(__file__).resolve().parents[2]))
BERTHD_BIN = Path(os.environ.get("BERTHD_BIN", SOURCE_DIR / "build/berthd")).absolute()
AGENT_BIN = Path(os.environ.get("BERTHD_AGENT_BIN",
                                SOURCE_DIR / "build/vudeZararad")).absolute()
STUB_BIN = Path(os.environ.get("BERTHD_STUB_AGENT_BIN",
                               SOURCE_DIR / "build/stub_agent")).absolute()
MKROOT = SOURCE_DIR / "scripts/mkroot.sh"
# The event loops every daemon of the run uses (the LOOPS setting), when set:
# the suite runs once with one loop and once with several.
TEST_LOOPS = os.environ.get("BERTHD_TEST_LOOPS", "")


def loops_line(text):
    """The LOOPS line the run adds to a configuration that sets none."""
    if not TEST_LOOPS or "\nLOOPS " in "\n" + text:
        return ""
    return ("" if text.endswith("\n") or not text else "\n") + f"LOOPS {TEST_LOOPS}\n"

DOMAIN = ".example.test"
NODE = os.uname().nodename
FULL_NODE = NODE + DOMAIN
WEEKDAYS = ("Sunday", "Monday", "Tuesday", "Wednesday", "Thursday",
            "Friday", "Saturday")

PR_SET_CHILD_SUBREAPER = 36
try:
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
except (OSError, AttributeError):
    pass


# How long a test watches for something that must not happen: work the
# daemon does for a line or an event (a reply, a removal handed to one of
# its threads) is done well within it, on a loaded machine too.
QUIET_WINDOW = 0.2


def wait_until(predicate, timeout=5.0, what="condition", interval=0.02):
    """Polls predicate until it returns a true value, which is returned. The
    first looks come quickly, later ones every `interval` seconds."""
    deadline = time.monotonic() + timeout
    pause = 0.001
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(pause)
        pause = min(pause * 2, interval)


def smtp_send(d, sender, rcpts, text, timeout=10):
    """One message to the daemon through smtplib; every recipient is taken."""
    with smtplib.SMTP("127.0.0.1", d.port, local_hostname="client", timeout=timeout) as s:
        assert s.sendmail(sender, rcpts, text) == {}


def wait_outcome(d, word, sender, rcpt, detail, timeout=10):
    """Waits for the log line of the agent's outcome `word` ("delivered",
    "deferred", ...) for `rcpt` with `detail` (a pattern) and returns the
    name of the message's control file."""
    m = d.wait_log(re.compile(
        rf"^\d+ \w{{3}} \w{{3}} [ \d]\d \d\d:\d\d:\d\d \d{{4}}: {word} (C\.\w+) "
        rf"from <{re.escape(sender)}> to <{re.escape(rcpt)}>: {detail}$", re.M), timeout)
    return m.group(1)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def no_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def tcp_sockets():
    """(local, remote, state, unread) of every IPv4 TCP socket, read from
    /proc/net/tcp: addresses as "0100007F:0019", unread the bytes received
    and not yet read by the socket's owner. None when it cannot be read."""
    try:
        text = Path("/proc/net/tcp").read_text()
    except OSError:
        return None
    found = []
    for line in text.splitlines()[1:]:
        fields = line.split()
        if len(fields) > 4:
            found.append((fields[1], fields[2], fields[3],
                          int(fields[4].split(":")[1], 16)))
    return found


def loopback(port):
    return f"0100007F:{port:04X}"


def port_listening(port):
    """True when a socket listens on 127.0.0.1:port (read from /proc, so no
    probe connection shows up in the daemon's log)."""
    sockets = tcp_sockets()
    if sockets is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    return any(local == loopback(port) and state == "0A"
               for local, _, state, _ in sockets)


# ---------------------------------------------------------------- processes

_statuses = {}


def reap(pid):
    """Collects pid's exit status if it has ended; returns it or None."""
    try:
        got, status = os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        return _statuses.get(pid)
    if got == pid:
        _statuses[pid] = status
        return status
    return None


def alive(pid):
    """A child of this process is alive until it is reaped: a killed daemon
    whose threads are still exiting still answers the pid-file probe. Any
    other process is alive until it is a zombie."""
    try:
        got, status = os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        if pid in _statuses:
            return False
        try:
            stat = Path(f"/proc/{pid}/stat").read_text()
        except OSError:
            return False
        return stat.rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    if got == pid:
        _statuses[pid] = status
        return False
    return True


def wait_exit(pid, timeout=5.0):
    """Waits for pid to end and returns its wait status (None when it was
    not a child of this process)."""
    wait_until(lambda: not alive(pid), timeout, f"process {pid} to end")
    return reap(pid)


def reaped(pid):
    """True once pid has ended and its parent has collected it (its /proc
    entry is gone); this process collects it when it is its own child."""
    reap(pid)
    return not os.path.exists(f"/proc/{pid}")


# ------------------------------------------------------------------ client

REPLY_END = re.compile(rb"\d{3} ")


class Client:
    """A raw SMTP client: sends bytes, reads whole replies."""

    def __init__(self, port, timeout=5.0, read_greeting=True, source=None):
        """`source`: the local address to connect from (127.0.0.1 when None)."""
        self.sock = socket.create_connection(
            ("127.0.0.1", port), timeout=timeout,
            source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self.buf = b""
        self.closed = False
        self.greeting = self.reply() if read_greeting else None

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise AssertionError(f"no complete reply; received so far {self.buf!r}")
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise AssertionError(f"no complete reply; received so far {self.buf!r}")
        if not chunk:
            self.closed = True
        self.buf += chunk
        return chunk

    def reply(self, timeout=None):
        """Returns the next complete reply (all its lines, CR LF included)."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            pos = 0
            while True:
                end = self.buf.find(b"\r\n", pos)
                if end < 0:
                    break
                line = self.buf[pos:end]
                pos = end + 2
                if REPLY_END.match(line):
                    reply, self.buf = self.buf[:pos], self.buf[pos:]
                    return reply
            if self.closed:
                raise AssertionError(f"connection closed; received {self.buf!r}")
            self._fill(deadline)

    def cmd(self, line):
        """Sends one command line (CR LF added) and returns its reply."""
        if isinstance(line, str):
            line = line.encode()
        self.send(line + b"\r\n")
        return self.reply()

    def read_to_close(self, timeout=None):
        """Reads until the server closes the connection; returns the bytes."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while not self.closed:
            self._fill(deadline)
        data, self.buf = self.buf, b""
        return data

    def pending(self, wait=QUIET_WINDOW):
        """Whatever arrives within `wait` seconds beyond what was read."""
        deadline = time.monotonic() + wait
        while not self.closed and time.monotonic() < deadline:
            try:
                self._fill(deadline)
            except AssertionError:
                break
        data, self.buf = self.buf, b""
        return data

    def wait_taken(self, timeout=5.0):
        """Waits until the daemon has read every byte sent so far on this
        connection (its socket holds none unread), so that what is sent next
        comes to it in a read of its own."""
        here = loopback(self.sock.getsockname()[1])
        there = loopback(self.sock.getpeername()[1])

        def taken():
            sockets = tcp_sockets()
            assert sockets is not None, "no /proc/net/tcp to watch"
            return any(local == there and remote == here and unread == 0
                       for local, remote, _, unread in sockets)
        wait_until(taken, timeout, "the daemon to read what was sent")

    def close(self):
        self.sock.close()


def hold_stubs(stub_dir):
    """Makes every stub agent that records in stub_dir wait, until the
    returned file is closed (it holds an exclusive flock on stub/hold)."""
    hold = open(Path(stub_dir) / "hold", "a")
    fcntl.flock(hold, fcntl.LOCK_EX)
    return hold


# ------------------------------------------------------------------ daemon

def as_user(name):
    """A preexec_fn that makes the child the account `name` (its own group
    only), or None for no change."""
    if name is None:
        return None
    account = pwd.getpwnam(name)

    def become():
        os.setgroups([])
        os.setgid(account.pw_gid)
        os.setuid(account.pw_uid)
    return become


class Daemon:
    def __init__(self, base, agent, user=None):
        self.base = Path(base)
        self.user = user
        self.root = self.base / "root"
        self.port = None
        self.pid = None
        self.parent_rc = None
        self.stopped = False
        self.clients = []
        self.mounts = []
        self.extra_pids = []
        self.hold = None
        subprocess.run(["bash", str(MKROOT), str(self.root), str(agent)],
                       check=True)
        config = self.root / "etc/mail/smtpcnfg"
        config.write_text(config.read_text() + loops_line(config.read_text()))
        self.stub_dir.mkdir()
        # The program the daemon runs as: the build's, or for another
        # account a copy in its own base (see reachable_copy).
        self.program = BERTHD_BIN
        if user is not None:
            self.program = self.reachable_copy(BERTHD_BIN)
            subprocess.run(["chown", "-R", f"{user}:", str(self.base)], check=True)

    def reachable_copy(self, program):
        """A copy of the build's `program` in this base, for another account
        to run: the build may lie under a directory that account cannot
        enter (a clone under /root)."""
        copy = self.base / Path(program).name
        shutil.copy(program, copy)
        copy.chmod(0o755)
        return copy

    # paths
    @property
    def mailq(self):
        return self.root / "var/spool/mailq"

    @property
    def data_dir(self):
        return self.mailq / "data"

    @property
    def incoming_dir(self):
        return self.mailq / "incoming"

    @property
    def logs_dir(self):
        return self.mailq / "Logs"

    @property
    def mail_dir(self):
        return self.root / "var/mail"

    @property
    def pid_file(self):
        return self.root / "etc/mail/berthd.pid"

    @property
    def stub_dir(self):
        return self.root / "stub"

    def write_config(self, text):
        (self.root / "etc/mail/smtpcnfg").write_text(text + loops_line(text))

    def write_aliases(self, text):
        (self.root / "etc/mail/aliases").write_text(text)

    @property
    def agent_path(self):
        return self.root / "usr/lib/mail/surrcmd/vudeZararad"

    def install_agent(self, path):
        """Puts the program at `path` in the agent's place: copied under
        another name and renamed over it, so that an agent still running
        from the old file (ETXTBSY for a write) keeps it."""
        partial = self.agent_path.with_name(self.agent_path.name + ".new")
        shutil.copy(path, partial)
        partial.chmod(0o755)
        owner = self.agent_path.stat()
        os.chown(partial, owner.st_uid, owner.st_gid)
        os.replace(partial, self.agent_path)

    def mail_dir_as_installed(self):
        """Gives the mailboxes directory an installed host's owner and mode:
        root, group mail, 2775, on a path every account may pass."""
        self.base.chmod(0o755)
        os.chown(self.mail_dir, 0, grp.getgrnam("mail").gr_gid)
        self.mail_dir.chmod(0o2775)

    def run_agent(self, control, file_limit=None, extra_env=None):
        """Runs the installed agent on a control file as the daemon would (a
        queue run's retry); with file_limit, files it writes may not grow
        past that many bytes, and a write beyond ends it by SIGXFSZ.
        Returns the wait status as subprocess gives it."""
        def limits():
            no_core_files()
            if file_limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
        proc = subprocess.run([str(self.agent_path), "-C", str(control)],
                              env=self.env(extra_env), cwd=self.base,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              preexec_fn=limits, timeout=60)
        return proc

    # start and stop
    def env(self, extra=None):
        env = dict(os.environ)
        env.pop("TMPDIR", None)  # the spool names must stay in the spool
        env.update(BERTHD_ROOT=str(self.root),
                   BERTHD_LISTEN=f"127.0.0.1:{self.port}",
                   BERTHD_MAILDOMAIN=DOMAIN, TZ="UTC")
        env.update(extra or {})
        return env

    def popen(self, args=(), extra_env=None, port=None):
        """Starts the daemon's command as a child of this process, its output
        appended to daemon.out, and returns the Popen."""
        env = self.env(extra_env)
        if port is not None:
            env["BERTHD_LISTEN"] = f"127.0.0.1:{port}"
        with open(self.base / "daemon.out", "ab") as out:
            become = as_user(self.user)

            def prepare():
                no_core_files()
                if become:
                    become()
            return subprocess.Popen([str(self.program), *map(str, args)],
                                    env=env, cwd=self.base, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=out, preexec_fn=prepare)

    def spawn(self, args=(), extra_env=None, port=None):
        """Runs the daemon's start command and returns the parent's status."""
        proc = self.popen(args, extra_env, port)
        try:
            return proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise AssertionError("the daemon's parent did not exit")

    def read_pid_file(self):
        try:
            return self.pid_file.read_text()
        except OSError:
            return None

    def start(self, *args, extra_env=None, timeout=10.0):
        """Starts the daemon and waits until it serves; returns its pid. A
        port that this start picked and that another test took meanwhile
        (the daemon logs that it cannot listen) is picked anew, twice at
        most."""
        picked = self.port is None
        for attempt in range(3):
            if picked:
                self.port = free_port()
            before = self.read_pid_file()
            self.parent_rc = self.spawn(args, extra_env)
            assert self.parent_rc == 0, f"parent exited with {self.parent_rc}"
            taken = f"cannot listen on 127.0.0.1:{self.port}: Address already in use"

            def new_pid():
                text = self.read_pid_file()
                m = re.fullmatch(r"(\d+)\n", text or "")
                if m and text != before and alive(int(m.group(1))):
                    return int(m.group(1))
                if picked and attempt < 2 and taken in self.log_text():
                    return -1
                return None

            self.pid = wait_until(new_pid, timeout, "the pid file")
            if self.pid != -1:
                break
        wait_until(lambda: port_listening(self.port), timeout, "the listener")
        self.stopped = False
        return self.pid

    def signal(self, signo):
        os.kill(self.pid, signo)

    def wait_exit(self, timeout=5.0):
        status = wait_exit(self.pid, timeout)
        self.stopped = True
        return status

    def wait_loop_runs(self):
        """Waits until the daemon's main loop serves a connection: whatever it
        does before its loop starts (the start-up queue run, say) is done,
        and so is what its loop was doing meanwhile."""
        c = Client(self.port, timeout=5)
        assert c.cmd("QUIT").startswith(b"221 ")
        c.close()

    def check_still_serving(self):
        """After a test that left the daemon running: the daemon must still
        be alive and answer a fresh connection (a crash after the test's last
        exchange, for instance while a session is released, shows here)."""
        if not self.pid or self.stopped:
            return None
        for c in self.clients:
            c.close()
        self.clients = []
        try:
            c = Client(self.port, timeout=5)
            reply = c.cmd("QUIT")
            c.close()
            if not reply.startswith(b"221 "):
                return f"the daemon answered QUIT with {reply!r}"
        except (OSError, AssertionError) as e:
            return f"the daemon no longer serves: {e}"
        if not alive(self.pid):
            return f"the daemon (pid {self.pid}) has ended: status {reap(self.pid)}"
        return None

    def own_processes(self):
        """Live processes started from this root's agent whose parent is the
        daemon or, once the daemon is gone, this process."""
        parents = {os.getpid()} | ({self.pid} if self.pid else set())
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
                exe = os.readlink(f"/proc/{entry}/exe")
            except OSError:
                continue
            ppid = int(stat.rsplit(")", 1)[1].split()[1])
            if ppid in parents and exe.startswith(str(self.root) + "/"):
                found.append(int(entry))
        return found

    def unseen_daemon(self):
        """The daemon a start that failed may have left running (its parent
        exited non-zero, or the pid file came too late): the pid in the pid
        file, when that process works in this root."""
        m = re.fullmatch(r"(\d+)\n", self.read_pid_file() or "")
        if not m:
            return None
        pid = int(m.group(1))
        try:
            cwd = os.readlink(f"/proc/{pid}/cwd")
        except OSError:
            return None
        return pid if cwd.startswith(str(self.root) + "/") else None

    def stop(self):
        self.stub_release()
        for c in self.clients:
            c.close()
        pids = []
        if self.pid and not self.stopped and alive(self.pid):
            os.kill(self.pid, signal.SIGSTOP)  # no further agent is forked
        if not self.pid and (unseen := self.unseen_daemon()):
            pids.append(unseen)
        pids += self.own_processes()
        pids += self.extra_pids + [run["pid"] for run in self.agent_runs()]
        if self.pid and not self.stopped:
            pids.append(self.pid)
        for pid in pids:
            if alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for pid in pids:
            try:
                wait_exit(pid, 5.0)
            except AssertionError:
                pass
        for mount in reversed(self.mounts):
            subprocess.run(["umount", "-l", str(mount)], check=False)
        shutil.rmtree(self.base, ignore_errors=True)

    # dialogue
    def client(self, **kw):
        c = Client(self.port, **kw)
        self.clients.append(c)
        return c

    # activity log
    def log_text(self):
        parts = []
        for day in WEEKDAYS:
            try:
                parts.append((self.logs_dir / day).read_text(errors="replace"))
            except OSError:
                pass
        return "".join(parts)

    def wait_log(self, pattern, timeout=5.0):
        """Waits until the log holds `pattern` (text, or a compiled regex);
        returns the match (the text itself for plain text)."""
        def found():
            text = self.log_text()
            if isinstance(pattern, str):
                return pattern if pattern in text else None
            return pattern.search(text)
        return wait_until(found, timeout, f"log text {pattern!r}")

    def log_lines(self, text):
        """(pid, message) of every log line whose message starts with text."""
        rx = re.compile(r"^(\d+) \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}: (.*)$",
                        re.M)
        return [(int(m.group(1)), m.group(2)) for m in rx.finditer(self.log_text())
                if m.group(2).startswith(text)]

    # spool
    @staticmethod
    def names(directory):
        try:
            return sorted(os.listdir(directory))
        except OSError:
            return []

    def data_files(self):
        return [n for n in self.names(self.data_dir) if n.startswith("D.")]

    def control_files(self):
        return self.names(self.incoming_dir)

    def spool_empty(self):
        return not self.data_files() and not self.control_files()

    def queued(self, timeout=5.0):
        """(control path, control text, data path) of the one queued message,
        its control file waited for up to `timeout` seconds (0: looked at
        once). The text is read as stored, line ends untranslated."""
        names = wait_until(lambda: [n for n in self.control_files() if n.startswith("C.")],
                           timeout, "a control file")
        assert len(names) == 1, names
        control = self.incoming_dir / names[0]
        with open(control, newline="") as f:
            text = f.read()
        m = re.match(r"DATA\t(.*)\n", text)
        assert m, text
        return control, text, Path(m.group(1))

    # the stub agent
    def stub_hold(self):
        """Stub agents wait from now on, until stub_release()."""
        if self.hold is None:
            self.hold = hold_stubs(self.stub_dir)

    def stub_release(self):
        """The waiting stub agents go on, and later ones do not wait."""
        if self.hold is not None:
            self.hold.close()
            self.hold = None

    def stub_exit(self, code):
        (self.stub_dir / "exit").write_text(f"{code}\n")

    def agent_runs(self):
        """One dict per start of the stub agent, in the order they started
        (pids wrap): pid, argv, fds (targets)."""
        runs = []
        for p in self.stub_dir.glob("argv.*"):
            pid = int(p.name.split(".")[1])
            argv = p.read_bytes().split(b"\0")[:-1]
            try:
                fds = (self.stub_dir / f"fds.{pid}").read_text().splitlines()
            except OSError:
                fds = []
            try:
                started = int((self.stub_dir / f"start.{pid}").read_text())
            except (OSError, ValueError):
                started = 0
            runs.append({"pid": pid, "argv": [a.decode() for a in argv],
                         "fds": fds, "started": started})
        runs.sort(key=lambda run: (run["started"], run["pid"]))
        return runs

    def wait_agent_runs(self, count, timeout=5.0):
        return wait_until(lambda: (lambda r: r if len(r) >= count else None)(
            self.agent_runs()), timeout, f"{count} agent start(s)")

    def wait_agents_done(self, timeout=10.0):
        """Waits for the stub agents that have recorded their start to end
        (wait_agent_runs first for those that are yet to start)."""
        wait_until(lambda: not any(alive(r["pid"]) for r in self.agent_runs()),
                   timeout, "the agents to end")

    def started_agents(self):
        """Pids of the agents the daemon has logged starting (a start that
        made no process is logged under the daemon's own pid: left out)."""
        return [pid for pid, _ in self.log_lines("vudeZararad -C ")
                if pid != self.pid]

    def wait_agent_lines(self, count, timeout=5.0):
        """Waits until the log holds `count` agent starts ("vudeZararad -C"
        lines): the daemon logs one once the start is reported back to its
        loop, after the agent may already run."""
        wait_until(lambda: len(self.log_lines("vudeZararad -C ")) >= count,
                   timeout, f"{count} agent start(s) in the log")

    def wait_agents_reaped(self, timeout=10.0):
        """Waits until the daemon has collected every agent it has logged
        starting or that has recorded its start (the stub), and its loop has
        gone on: what it does on an agent's end (removing the message's
        files, or keeping them) is decided."""
        def all_reaped():
            pids = set(self.started_agents()) | {r["pid"] for r in self.agent_runs()}
            return all(reaped(pid) for pid in pids)
        wait_until(all_reaped, timeout, "the daemon to collect its agents")
        self.wait_loop_runs()

    def wait_settled(self):
        """wait_agents_reaped(), then the quiet window: the daemon has dealt
        with its agents' ends, and work it handed to one of its threads
        meanwhile (a removal of a message's files, a start that a queue run
        asked for) would be done within the window. For a test that shows
        that such work does not happen."""
        self.wait_agents_reaped()
        time.sleep(QUIET_WINDOW)

    # a directory on a small file system that is full
    def fill_dir(self, directory, leave=0, mode="0755"):
        """Mounts a small file system (with `mode`) on `directory`, unmounted
        at the end, and fills it up to `leave` free bytes; returns the file
        that fills it."""
        if os.geteuid() != 0:
            pytest.skip("mounting a small file system needs root")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size=256k,mode={mode}",
                            "tmpfs", str(directory)], capture_output=True)
        if r.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs: {r.stderr.decode().strip()}")
        self.mounts.append(directory)
        filler = directory / "filler"
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
        size = filler.stat().st_size
        os.truncate(filler, max(0, size - leave))
        return filler

    def fill_data_dir(self, leave=8192):
        """The data directory full up to `leave` free bytes, so that writing
        a large message fails."""
        self.fill_dir(self.data_dir, leave)
