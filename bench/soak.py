#!/usr/bin/python3
"""soak.py — a long run of the daemon on loopback, by hand (not a test).

Starts the release daemon under a temporary root with the project's delivery
agent, sends 20,000 messages over 100 concurrent connections (20 messages per
connection, then a new connection), each message with a tag of its own, and
records which of them got "250 OK". Beside them SOAK_HOSTILE threads (8 by
default; 0 for none) play hostile clients in turn, all through the run: a
flood of 60 KB recipients, a message over the size limit, a second
transaction smuggled behind a "." ended by a bare line feed, a message with
NUL bytes, a second transaction smuggled behind a NUL beside the ".", 101
NOOPs (the last one closes the session), a hog that opens connections from
127.0.0.2 until it is refused, a client that sends 1 MiB of tiny bad
commands before it reads a reply (answered up to the 100 that a session may
give, then closed), and
(one thread, all along) a sender too slow for the data rate, which the
daemon ends within two minutes. Each must get the reply the limits give (a
wrong one fails the run). Then it waits (bounded) for the queue to
empty and checks:

  - every acknowledged message is in a mailbox exactly once, and whole;
  - no control file ("C." or "T.") and no data file ("D.") is left;
  - the daemon's VmRSS at the end is not more than 10% above its value after
    the first 1,000 acknowledged messages (a smaller value is no leak; not
    checked for a ThreadSanitizer build, whose shadow memory grows), with
    4 MiB more allowed when hostile clients ran: what the heap keeps of their
    floods is high at one moment and low at another, whatever the run's
    length;
  - at least 99% of the messages were acknowledged (a client that gets no
    answer at all is reported with the reason, and the host's count of
    listen-queue overflows during the run is printed beside it).

Run as root, the daemon (and so the agent) runs as the user "nobody", on a
root that user owns: an ordinary user's agent gives every box a mailbox,
where root's would deliver only to accounts of the host.

It prints the figures and exits 1 when a check fails, 2 when the daemon
cannot be started. Only 127.0.0.1 is used; the daemon and the agents it
started are ended by their pids when the run is over.

With --agent-kills it runs SOAK_KILL_ROUNDS (12) rounds instead: each sends
SOAK_KILL_MESSAGES (200) messages to 3 mailboxes each while a thread
SIGKILLs every agent it finds, then delivers what is left with berthctl
flush; every acknowledged message must reach each of its mailboxes, and the
copies beyond one are counted, with the kills (the one window left: an
agent killed between a mailbox's sync and the rename of the control file
that records it).

usage: soak.py [--agent-kills] [BERTHD [AGENT]]
                                  (default: build-bench/, then build/, in the
                                   source tree; AGENT beside BERTHD)
       environment: SOAK_MESSAGES, SOAK_CONNECTIONS, SOAK_PER_CONNECTION,
                    SOAK_HOSTILE, SOAK_KILL_ROUNDS, SOAK_KILL_MESSAGES, SOAK_LOOPS (the daemon's LOOPS); a
                    ThreadSanitizer build (build-tsan) as BERTHD, with
                    TSAN_OPTIONS=log_path=..., checks the loops' sharing
"""
import ctypes
import os
import pwd
import random
import re
import resource
import select
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
MESSAGES = int(os.environ.get("SOAK_MESSAGES", 20000))
CONNECTIONS = int(os.environ.get("SOAK_CONNECTIONS", 100))
PER_CONNECTION = int(os.environ.get("SOAK_PER_CONNECTION", 20))
HOSTILE = int(os.environ.get("SOAK_HOSTILE", 8))
LOOPS = os.environ.get("SOAK_LOOPS", "")  # the daemon's LOOPS; unset: its default
MAILBOXES = 50
EARLY_MARK = 1000          # messages acknowledged when the first RSS is read
RSS_GROWTH = 0.10
HOSTILE_RSS_SLACK_KIB = 4096
ACK_FLOOR = 0.99
SEND_LIMIT = 1800.0        # seconds for all the sending
QUEUE_LIMIT = 900.0        # seconds for the queue to empty afterwards
BODY_LINES = 12
KILL_ROUNDS = int(os.environ.get("SOAK_KILL_ROUNDS", 12))
KILL_MESSAGES = int(os.environ.get("SOAK_KILL_MESSAGES", 200))  # per round
KILL_RECIPIENTS = 3        # mailboxes of each message in the agent-kill rounds

PR_SET_CHILD_SUBREAPER = 36


def binaries():
    if len(sys.argv) > 1:
        berthd = Path(sys.argv[1]).absolute()
        agent = Path(sys.argv[2]).absolute() if len(sys.argv) > 2 else berthd.with_name("vudeZararad")
        return berthd, agent
    for build in ("build-bench", "build"):
        berthd = SOURCE / build / "berthd"
        if os.access(berthd, os.X_OK):
            return berthd, berthd.with_name("vudeZararad")
    sys.exit("no daemon binary: give its path, or build build-bench/berthd")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vm_rss_kib(pid):
    m = re.search(r"^VmRSS:\s+(\d+) kB", Path(f"/proc/{pid}/status").read_text(), re.M)
    return int(m.group(1))


def listen_overflows():
    """The host's TcpExt ListenOverflows counter (all programs), or None."""
    try:
        rows = [line.split() for line in Path("/proc/net/netstat").read_text().splitlines()
                if line.startswith("TcpExt:")]
        return int(rows[1][rows[0].index("ListenOverflows")])
    except (OSError, ValueError, IndexError):
        return None


def message_text(tag):
    body = [f"{tag} line {i:02d} " + "q" * 50 for i in range(BODY_LINES)]
    body[3] = "." + body[3]  # sent stuffed by smtplib, stored as written here
    return (f"Subject: soak {tag}\r\nX-Soak-Tag: {tag}\r\n\r\n"
            + "\r\n".join(body) + f"\r\nend {tag}\r\n")


def stored_text(tag):
    return message_text(tag).replace("\r\n", "\n")


def thread_sanitized(binary):
    """the binary is a ThreadSanitizer build: its memory is the sanitizer's
    shadow and history as much as the daemon's, and only grows"""
    try:
        return b"__tsan_init" in Path(binary).read_bytes()
    except OSError:
        return False


class Daemon:
    def __init__(self, berthd, agent, config=""):
        self.sanitized = thread_sanitized(berthd)
        self.base = Path(tempfile.mkdtemp(prefix="berthd-soak-"))
        self.root = self.base / "root"
        self.port = free_port()
        self.pid = None
        subprocess.run(["bash", str(SOURCE / "scripts/mkroot.sh"), str(self.root), str(agent)],
                       check=True)
        # The log stays small: errors and the connection service's own lines
        # (one incoming call per connection among them) explain a failure.
        (self.root / "etc/mail/smtpcnfg").write_text(
            "LOG_MASK errors, connection\n" + (f"LOOPS {LOOPS}\n" if LOOPS else "") + config)
        self.berthd = berthd
        self.user = pwd.getpwnam("nobody") if os.geteuid() == 0 else None
        if self.user:
            subprocess.run(["chown", "-R", f"{self.user.pw_uid}:{self.user.pw_gid}",
                            str(self.base)], check=True)

    @property
    def mailq(self):
        return self.root / "var/spool/mailq"

    def start(self):
        env = dict(os.environ, BERTHD_ROOT=str(self.root), BERTHD_LISTEN=f"127.0.0.1:{self.port}",
                   BERTHD_MAILDOMAIN=".soak.test", TZ="UTC")
        env.pop("TMPDIR", None)

        def limits():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            if self.user:
                os.setgroups([])
                os.setgid(self.user.pw_gid)
                os.setuid(self.user.pw_uid)

        with open(self.base / "daemon.out", "ab") as out:
            rc = subprocess.run([str(self.berthd)], env=env, cwd=self.base, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=out, preexec_fn=limits, timeout=20).returncode
        if rc != 0:
            raise RuntimeError(f"the daemon's parent exited with {rc}")
        deadline = time.monotonic() + 10
        previous = self.pid  # a restart: its pid file may still be there a moment
        while time.monotonic() < deadline:
            try:
                pid = int((self.root / "etc/mail/berthd.pid").read_text())
                if pid == previous or not os.path.exists(f"/proc/{pid}"):
                    raise ValueError("the pid file of an earlier daemon")
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                self.pid = pid
                return
            except (OSError, ValueError):
                time.sleep(0.05)
        raise RuntimeError("the daemon did not start serving")

    def spool_files(self):
        names = []
        for sub in ("data", "incoming"):
            names += [n for n in os.listdir(self.mailq / sub) if n[:2] in ("C.", "T.", "D.")]
        return names

    def agents(self):
        """Live processes of this root's agent (children of the daemon or,
        once orphaned, of this process)."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry}/exe").startswith(str(self.root) + "/"):
                    found.append(int(entry))
            except OSError:
                pass
        return found

    def stop(self, keep=False):
        pids = ([self.pid] if self.pid else []) + self.agents()
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in pids:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        if keep:
            print(f"kept for inspection: {self.base}")
        else:
            shutil.rmtree(self.base, ignore_errors=True)


class Traffic:
    """CONNECTIONS threads, each taking PER_CONNECTION messages at a time
    from a shared counter and sending them over one connection."""

    def __init__(self, port, daemon_pid):
        self.port = port
        self.pid = daemon_pid
        self.lock = threading.Lock()
        self.next = 0
        self.acknowledged = set()
        self.failures = {}
        self.connections = 0
        self.latencies = []  # seconds from MAIL to the reply to ".", per acknowledged message
        self.early_rss = None
        self.deadline = time.monotonic() + SEND_LIMIT

    def take(self):
        with self.lock:
            first = self.next
            self.next = min(MESSAGES, first + PER_CONNECTION)
            return range(first, self.next)

    def record(self, tag=None, failure=None, took=None):
        with self.lock:
            if failure is not None:
                self.failures[failure] = self.failures.get(failure, 0) + 1
                return
            self.acknowledged.add(tag)
            self.latencies.append(took)
            if len(self.acknowledged) == EARLY_MARK:
                self.early_rss = vm_rss_kib(self.pid)

    def worker(self, n):
        while time.monotonic() < self.deadline:
            batch = self.take()
            if not batch:
                return
            try:
                with smtplib.SMTP("127.0.0.1", self.port, local_hostname=f"soak{n}", timeout=60) as s:
                    with self.lock:
                        self.connections += 1
                    for i in batch:
                        tag = f"m{i:05d}"
                        try:
                            began = time.monotonic()
                            s.sendmail("<soak@soak.test>", [f"<box{i % MAILBOXES:02d}>"],
                                       message_text(tag))
                            self.record(tag, took=time.monotonic() - began)
                        except smtplib.SMTPResponseException as e:
                            self.record(failure=f"{e.smtp_code} {e.smtp_error!r}")
            except (OSError, smtplib.SMTPException) as e:
                self.record(failure=f"{type(e).__name__} {e}")

    def run(self):
        threads = [threading.Thread(target=self.worker, args=(n,), daemon=True)
                   for n in range(CONNECTIONS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(max(0.0, self.deadline - time.monotonic()) + 60)


class Line:
    """A raw client for the hostile ones: whole replies, bytes as given."""

    def __init__(self, port, source=None, timeout=180):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def reply(self):
        """The next whole reply; b"" once the daemon has closed."""
        while True:
            m = re.search(rb"^\d{3} [^\r\n]*\r\n", self.buf, re.M)
            if m:
                reply, self.buf = self.buf[:m.end()], self.buf[m.end():]
                return reply[m.start():]
            chunk = self.sock.recv(65536)
            if not chunk:
                return b""
            self.buf += chunk

    def cmd(self, line):
        self.send(line + b"\r\n")
        return self.reply()

    def close(self):
        self.sock.close()


class Unread:
    """A client that sends tiny bad commands and reads none of the replies
    until it is told to; with its small receive buffer they pile up in the
    daemon."""

    BAD = b"x\n"
    REPLY = b"500 Syntax error, command unrecognized\r\n"

    def __init__(self, port, source=None):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        if source:
            self.sock.bind((source, 0))
        self.sock.settimeout(180)
        self.sock.connect(("127.0.0.1", port))
        self.sent = 0

    def flood(self, most):
        """Sends up to `most` bytes of bad commands: fewer when the daemon
        takes none for half a second."""
        block = self.BAD * 32768
        self.sock.setblocking(False)
        while self.sent < most and select.select([], [self.sock], [], 0.5)[1]:
            try:
                self.sent += self.sock.send(block[self.sent % len(block):])
            except BlockingIOError:
                pass
        self.sock.settimeout(180)

    def answered(self):
        """Ends the flood with QUIT and reads to the end: "<n> answered" for
        the greeting followed by one reply per line in order (then QUIT's),
        or "<n> answered, then 421" when the daemon closed with its 421
        after n of them."""
        lines = (self.sent + 1) // len(self.BAD)
        rest = b"\n" * (self.sent % len(self.BAD)) + b"QUIT\r\n"
        sender = threading.Thread(target=self.sock.sendall, args=(rest,), daemon=True)
        sender.start()
        pieces = []
        try:
            while piece := self.sock.recv(1 << 20):
                pieces.append(piece)
        except OSError:
            pass
        sender.join(60)
        self.sock.close()
        got = b"".join(pieces)
        if not got.startswith(b"220 "):
            return "no greeting"
        body = got[got.find(b"\r\n") + 2:]
        n = 0
        while body.startswith(self.REPLY, n * len(self.REPLY)):
            n += 1
        rest = body[n * len(self.REPLY):]
        if n == lines and rest.startswith(b"221 "):
            return f"{n} answered"
        return f"{n} answered, then {code(rest)}" if rest.endswith(b"\r\n") else "cut"


def code(reply):
    return reply[:3].decode(errors="replace") or "closed"


def transaction(c, rcpt=b"<hostile>"):
    c.reply()  # greeting
    c.cmd(b"HELO hostile")
    c.cmd(b"MAIL FROM:<hostile@soak.test>")
    c.cmd(b"RCPT TO:" + rcpt)
    return c.cmd(b"DATA")


def message(port, chunks, after=()):
    """One transaction whose text is `chunks`, each sent as it is, then "."
    and the commands `after`: the codes of their replies, joined by
    ", then ". QUIT ends the session."""
    c = Line(port)
    transaction(c)
    for chunk in chunks:
        c.send(chunk)
    outcome = ", then ".join(code(c.cmd(line)) for line in (b".", *after))
    c.cmd(b"QUIT")
    c.close()
    return outcome


# Each returns its outcome: the replies that matter, as text.
def flood(port):
    c = Line(port)
    c.reply()
    c.cmd(b"HELO hostile")
    c.cmd(b"MAIL FROM:<hostile@soak.test>")
    big = b"<" + b"x" * 60000 + b">"
    c.send(b"".join(b"RCPT TO:" + big + b"\r\n" for _ in range(100)))
    codes = [code(c.reply()) for _ in range(100)]
    c.cmd(b"QUIT")
    c.close()
    return f"{codes.count('250')} x 250 then {codes.count('452')} x 452"


def oversize(port):
    mebibyte = (b"o" * 1022 + b"\r\n") * 1024
    return message(port, [mebibyte] * 11)  # 11 MiB, over the 10 MiB of the default


def smuggle(port):
    text = (b"Subject: smuggled\r\n\r\ntext\r\n\n.\nMAIL FROM:<forged@soak.test>\r\n"
            b"RCPT TO:<hostile>\r\nDATA\r\nforged\r\n")
    return message(port, [text], after=[b"NOOP"])


def nul(port):
    return message(port, [b"Subject: nul\r\n\r\nbefore\0after\r\n\0\r\n"])


def nul_smuggle(port):
    """A NUL beside the "." hides a second transaction: everything up to the
    real "." is one message, so "." NOOP QUIT get three replies."""
    c = Line(port)
    transaction(c)
    c.send(b"Subject: nul smuggled\r\n\r\ntext\r\n\0.\r\nMAIL FROM:<ceo@soak.test>\r\n"
           b"RCPT TO:<hostile>\r\nDATA\r\nSMUGGLED\r\n.\r\nNOOP\r\nQUIT\r\n")
    codes = []
    while reply := c.reply():
        codes.append(code(reply))
    c.close()
    return ", ".join(codes)


def junk(port):
    """NOOP after NOOP: 100 are answered, the next one closes the session."""
    c = Line(port)
    c.reply()
    codes = [code(c.cmd(b"NOOP")) for _ in range(101)]
    c.close()
    return f"{codes.count('250')} x 250 then {codes[-1]}"


def hog(port):
    """The hogs of all threads share the 50 connections 127.0.0.2 may hold."""
    held = []
    try:
        while len(held) < 200:
            c = Line(port, source="127.0.0.2", timeout=30)
            held.append(c)
            reply = c.reply()
            if code(reply) != "220":
                ok = code(reply) == "421" and len(held) <= 51
                return "421 within 50" if ok else f"{code(reply)} after {len(held) - 1}"
        return "never refused"
    finally:
        for c in held:
            c.close()


def unread(port):
    """Bad commands move no mail: the first 100 are answered, in order, then
    the session is told it has had too many and is closed."""
    c = Unread(port)
    c.flood(1 << 20)
    return c.answered()


def slow(port):
    """Far less than the data rate: a line a second, until the daemon ends it
    at the first tick after a whole minute (the run waits for it)."""
    c = Line(port)
    transaction(c)
    c.sock.settimeout(1)
    outcome = "never timed out"
    for _ in range(180):
        try:
            chunk = c.sock.recv(65536)
            outcome = code(chunk) if chunk else "closed"
            break
        except socket.timeout:
            pass
        try:
            c.send(b"slow\r\n")
        except OSError as e:
            outcome = f"{type(e).__name__} {e}"
            break
    c.close()
    return outcome


HOSTILE_KINDS = {flood: "4 x 250 then 96 x 452", oversize: "552", smuggle: "250, then 250",
                 nul: "250", nul_smuggle: "250, 250, 221", junk: "100 x 250 then 421",
                 hog: "421 within 50", unread: "100 answered, then 421", slow: "421"}


class Hostile:
    """HOSTILE threads playing the hostile kinds in turn until told to stop;
    counts the outcomes per kind."""

    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.outcomes = {}
        self.threads = [threading.Thread(target=self.worker, args=(n,), daemon=True)
                        for n in range(HOSTILE)]

    def worker(self, n):
        # The first thread sends slowly, for minutes at a time; the others
        # keep the rest of the mix going all through the run.
        kinds = [slow] if n == 0 else [k for k in HOSTILE_KINDS if k is not slow]
        i = n
        while not self.stop.is_set():
            kind = kinds[i % len(kinds)]
            i += 1
            try:
                outcome = kind(self.port)
            except OSError as e:
                outcome = f"{type(e).__name__} {e}"
            with self.lock:
                key = (kind, outcome)
                self.outcomes[key] = self.outcomes.get(key, 0) + 1

    def start(self):
        for t in self.threads:
            t.start()

    def finish(self):
        """Lets each thread end the kind it plays (a slow sender lasts up to
        two minutes)."""
        self.stop.set()
        for t in self.threads:
            t.join(240)

    def counts(self):
        """(kind's name, outcome, count) of every outcome, by name."""
        return sorted((kind.__name__, outcome, n) for (kind, outcome), n in self.outcomes.items())

    def unexpected(self):
        """The counts of the outcomes that are not their kind's expected one."""
        return {(kind.__name__, outcome): n for (kind, outcome), n in self.outcomes.items()
                if outcome != HOSTILE_KINDS[kind]}


def read_mailboxes(mail_dir):
    """tag -> (copies, copies that are whole)."""
    found = {}
    for box in mail_dir.iterdir():
        text = box.read_text()
        for tag in re.findall(r"^X-Soak-Tag: (\S+)$", text, re.M):
            found.setdefault(tag, [0, 0])[0] += 1
        for m in re.finditer(r"^X-Soak-Tag: (\S+)\n", text, re.M):
            tag = m.group(1)
            start = text.rfind("\nSubject: ", 0, m.start()) + 1
            if text.startswith(stored_text(tag), start):
                found[tag][1] += 1
    return found


def berthctl(d, *args):
    """Runs berthctl on the daemon's root as the daemon's user."""
    env = dict(os.environ, BERTHD_ROOT=str(d.root))
    env.pop("TMPDIR", None)

    def become():
        if d.user:
            os.setgroups([])
            os.setgid(d.user.pw_gid)
            os.setuid(d.user.pw_uid)
    return subprocess.run([str(d.berthd.with_name("berthctl")), *args], env=env,
                          capture_output=True, text=True, timeout=600, preexec_fn=become)


def queued(d, prefixes=("C.",)):
    return [n for n in os.listdir(d.mailq / "incoming") if n[:2] in prefixes]


def mailbox_copies(mail_dir):
    """(mailbox, tag) -> copies."""
    found = {}
    for box in mail_dir.iterdir():
        for tag in re.findall(r"^X-Soak-Tag: (\S+)$", box.read_text(), re.M):
            found[(box.name, tag)] = found.get((box.name, tag), 0) + 1
    return found


class Background:
    """A thread that runs `work` while a with-block runs: started on entry,
    asked to stop (self.stop) and waited for (at most `join_timeout` seconds)
    on exit."""
    join_timeout = None

    def __init__(self):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.work, daemon=True)

    def work(self):
        raise NotImplementedError

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(self.join_timeout)


class AgentKiller(Background):
    """A thread that SIGKILLs every agent of the root it finds, each at a
    random moment of its first milliseconds (most deliveries take a few)."""

    def __init__(self, d):
        super().__init__()
        self.d = d
        self.kills = 0

    def work(self):
        while not self.stop.is_set():
            for pid in self.d.agents():
                time.sleep(random.uniform(0, 0.003))
                try:
                    os.kill(pid, signal.SIGKILL)
                    self.kills += 1
                except ProcessLookupError:
                    pass
            time.sleep(0.0005)


def agent_kills(d, rounds=KILL_ROUNDS, per_round=KILL_MESSAGES):
    """Rounds of messages to KILL_RECIPIENTS mailboxes each while their
    agents are killed, each round finished by berthctl flush: every
    acknowledged message must reach each of its mailboxes, and the copies
    beyond one are counted (the window between a mailbox's sync and the
    control file's record of it). Returns (kills, duplicates, failures)."""
    failed = []
    expected = set()
    kills = 0
    honest_worst = 0.0
    for r in range(rounds):
        with AgentKiller(d) as killer:
            with smtplib.SMTP("127.0.0.1", d.port, local_hostname="kills", timeout=60) as s:
                for i in range(per_round):
                    tag = f"k{r:02d}x{i:04d}"
                    boxes = [f"kbox{(i + j) % 30:02d}" for j in range(KILL_RECIPIENTS)]
                    began = time.monotonic()
                    try:
                        s.sendmail("<kills@soak.test>", [f"<{b}>" for b in boxes],
                                   message_text(tag))
                    except smtplib.SMTPException as e:
                        failed.append(f"round {r}: {tag} not acknowledged: {e}")
                        continue
                    honest_worst = max(honest_worst, time.monotonic() - began)
                    expected.update((b, tag) for b in boxes)
            time.sleep(0.5)
        kills += killer.kills
        deadline = time.monotonic() + 300
        while queued(d) and time.monotonic() < deadline:
            berthctl(d, "flush")
            time.sleep(0.2)
        if queued(d):
            failed.append(f"round {r}: {len(queued(d))} control files left")
    copies = mailbox_copies(d.root / "var/mail")
    missing = [k for k in expected if k not in copies]
    duplicates = sum(n - 1 for k, n in copies.items() if k in expected and n > 1)
    # A rewrite cut off by the kill leaves its "T." file, which the next
    # start of the daemon sweeps away.
    print(f"agent kills: {rounds} rounds of {per_round} messages to {KILL_RECIPIENTS} "
          f"mailboxes, {kills} agents killed; {len(expected)} deliveries due, "
          f"{len(missing)} missing, {duplicates} duplicates"
          + (f" ({duplicates / kills:.4f} a kill)" if kills else "")
          + f"; the honest transaction's worst time {honest_worst:.3f} s; "
          f"{len(queued(d, ('T.',)))} cut-off rewrites left")
    if missing:
        failed.append(f"agent kills: {len(missing)} deliveries missing, e.g. {missing[:3]}")
    return kills, duplicates, failed


def run(name, body, descriptors=(8192, 8192), config=""):
    """Starts the daemon with `descriptors` as its (soft, hard) limit on open
    files and the lines `config` added to its configuration, runs
    body(daemon), which returns the checks that failed, and ends the daemon
    (its root kept after a failure); prints the verdict and returns the exit
    status."""
    berthd, agent = binaries()
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, descriptors)
    except (ValueError, OSError):
        pass
    print(f"daemon {berthd}\nagent  {agent}")
    d = Daemon(berthd, agent, config)
    failed = []
    try:
        try:
            d.start()
        except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
            print(f"cannot start the daemon: {e}")
            return 2
        failed = body(d)
    finally:
        d.stop(keep=bool(failed))
    for f in failed:
        print("FAILED: " + f)
    print(f"{name} " + ("failed" if failed else "passed"))
    return 1 if failed else 0


def soak(d):
    print(f"{MESSAGES} messages, {CONNECTIONS} concurrent connections, "
          f"{PER_CONNECTION} messages per connection")
    failed = []
    start_rss = vm_rss_kib(d.pid)
    traffic = Traffic(d.port, d.pid)
    hostile = Hostile(d.port)
    overflows_before = listen_overflows()
    began = time.monotonic()
    hostile.start()
    traffic.run()
    overflows_after = listen_overflows()
    sent_for = time.monotonic() - began
    hostile.finish()
    hostile_for = time.monotonic() - began - sent_for
    acked = len(traffic.acknowledged)
    print(f"sending:   {sent_for:.1f} s, {acked} acknowledged "
          f"({acked / sent_for:.0f}/s) over {traffic.connections} connections")
    for why, count in sorted(traffic.failures.items()):
        print(f"  not acknowledged: {count} x {why}")
    if traffic.latencies:
        took = sorted(traffic.latencies)
        print(f"  one message, MAIL to \"250 OK\": median {took[len(took) // 2] * 1000:.1f} ms, "
              f"99th percentile {took[int(len(took) * 0.99)] * 1000:.1f} ms, "
              f"worst {took[-1] * 1000:.1f} ms")
    if overflows_before is not None and overflows_after is not None:
        print(f"  listen-queue overflows on this host meanwhile: "
              f"{overflows_after - overflows_before}")
    if HOSTILE:
        print(f"hostile:   {HOSTILE} threads, the last ended {hostile_for:.1f} s "
              "after the honest traffic")
        for kind, outcome, count in hostile.counts():
            print(f"  {kind}: {count} x {outcome}")

    deadline = time.monotonic() + QUEUE_LIMIT
    while d.spool_files() and time.monotonic() < deadline:
        time.sleep(0.5)
    emptied_for = time.monotonic() - began - sent_for - hostile_for
    while d.agents() and time.monotonic() < deadline:
        time.sleep(0.1)
    left = d.spool_files()
    print(f"queue:     {'empty' if not left else f'{len(left)} files left'} "
          f"{emptied_for:.1f} s after the last message"
          + (" (and the last hostile client)" if HOSTILE else ""))
    end_rss = vm_rss_kib(d.pid)

    boxes = read_mailboxes(d.root / "var/mail")
    delivered_once = sum(1 for tag in traffic.acknowledged if boxes.get(tag) == [1, 1])
    missing = sorted(t for t in traffic.acknowledged if t not in boxes)
    twice = sorted(t for t, (n, _) in boxes.items() if n > 1)
    broken = sorted(t for t, (n, whole) in boxes.items() if whole != n)
    strangers = sorted(t for t in boxes if t not in traffic.acknowledged)
    print(f"mailboxes: {delivered_once} of {acked} acknowledged messages exactly once and whole; "
          f"{len(missing)} missing, {len(twice)} more than once, {len(broken)} not whole, "
          f"{len(strangers)} delivered without acknowledgement")
    early = traffic.early_rss
    print(f"VmRSS:     {start_rss} KiB at start, "
          f"{early if early is not None else '-'} KiB after {EARLY_MARK} messages, "
          f"{end_rss} KiB at the end"
          + (f" ({(end_rss - early) * 100.0 / early:+.1f}%)" if early else ""))

    if acked < MESSAGES * ACK_FLOOR:
        failed.append(f"only {acked} of {MESSAGES} messages were acknowledged")
    if missing or twice or broken:
        failed.append("mailboxes do not hold every acknowledged message exactly once, whole"
                      f" (e.g. {(missing + twice + broken)[:5]})")
    if left:
        failed.append(f"spool files left: {left[:5]}")
    unexpected = hostile.unexpected()
    if unexpected:
        failed.append(f"hostile clients got unexpected replies: {unexpected}")
    if early is None:
        failed.append(f"fewer than {EARLY_MARK} messages acknowledged: no early VmRSS")
    elif d.sanitized:
        print("           (a ThreadSanitizer build: its growth is not checked)")
    elif end_rss > early * (1 + RSS_GROWTH) + (HOSTILE_RSS_SLACK_KIB if HOSTILE else 0):
        failed.append(f"VmRSS grew by more than {RSS_GROWTH:.0%}"
                      + (f" and {HOSTILE_RSS_SLACK_KIB} KiB" if HOSTILE else ""))
    logged = [line for p in sorted((d.mailq / "Logs").iterdir())
              for line in p.read_text(errors="replace").splitlines()]
    unusual = [line for line in logged if "Incoming Call from" not in line]
    print(f"log:       {len(logged)} lines, {len(unusual)} besides the incoming calls")
    for line in unusual[:10]:
        print("  " + line)
    return failed


def kill_rounds(d):
    return agent_kills(d)[2]


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--agent-kills":
        del sys.argv[1]
        sys.exit(run("agent kills", kill_rounds))
    sys.exit(run("soak", soak))
