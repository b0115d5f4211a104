#!/usr/bin/python3
"""bench.py — throughput, latency, CPU and memory of berthd against peers.

Starts, each on a free 127.0.0.1 port: berthd with an agent that exits at
once (intake) and with the project's mbox agent (end to end); two private
Postfix instances with a durable queue and the discard transport, one as
installed and one in its fastest setting (in_flow_delay = 0); an aiosmtpd
server that fsyncs every message (aiosmtpd_fsync.py); and smtp-sink (no disk
at all); beside the intake with the default event loops, the intake with
one loop (LOOPS 1) and, confined to two processors (taskset -c 0,1), with
one and with two loops. Then it drives one server at a time with
smtp-source at concurrency 1, 10, 50 and 200, one message per session and
many per session, in
rounds over all servers (three in the full run, the median shown), so that a
change in the machine's load falls on all of them alike. After each run the
server's own record is counted (berthd's log and mailboxes, Postfix's log
and queue, the files aiosmtpd wrote, smtp-sink's counter) and must match
what was sent. Every row gives berthd's ratio to the fastest Postfix of the
row.

During each berthd run it samples the daemon's loop thread (LoopSampler:
its share running, waiting for a processor, blocked and idle, and the calls
it blocks in). It also times single whole transactions at concurrency 1,
reads the CPU time that each server's processes spent per message
(utime+stime of the process tree, reaped children included), the resident
memory of each server with 1,000 idle connections open, and, in runs of
their own after the timed ones, berthd's mean commit group size
(commit_groups). The output starts with the date, nproc and the load
average at start and end. Everything it starts it stops, by pid.

Environment: BENCH_QUICK=1 for a short run; BENCH_BUILD (the build directory
holding berthd and vudeZararad), BENCH_BEFORE (a build directory of another
revision's berthd, run as berthd-before beside berthd-intake), BENCH_SIZE (payload bytes, default 1000),
BENCH_IDLE (idle connections, default 1000), BENCH_KEEP=1 keeps the temp
dir, BENCH_ONLY (a comma-separated list of server names: only those run).
"""
import contextlib
import datetime
import os
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
BUILD = os.environ.get("BENCH_BUILD", os.path.join(TOP, "build-bench"))
BEFORE = os.environ.get("BENCH_BEFORE", "")
QUICK = os.environ.get("BENCH_QUICK", "") not in ("", "0")
SIZE = int(os.environ.get("BENCH_SIZE", "1000"))
IDLE = int(os.environ.get("BENCH_IDLE", "1000"))
ONLY = [name for name in os.environ.get("BENCH_ONLY", "").split(",") if name]
SMTP_SOURCE = shutil.which("smtp-source") or "/usr/sbin/smtp-source"
SMTP_SINK = shutil.which("smtp-sink") or "/usr/sbin/smtp-sink"
POSTFIX = shutil.which("postfix") or "/usr/sbin/postfix"
PERF = shutil.which("perf") or "/usr/bin/perf"
PY = "/usr/bin/python3"  # Debian's python, which sees python3-aiosmtpd
SENDER = "a@example.test"
RECIPIENT = "b@example.test"
HELO = "bench.example.test"
CLK = os.sysconf("SC_CLK_TCK")

CONCURRENCY = (1, 10, 50, 200)
# messages sent per case, by concurrency; the same for every server
MESSAGES = ({1: 50, 10: 200, 50: 200, 200: 400} if QUICK
            else {1: 500, 10: 2000, 50: 2000, 200: 4000})
# each case runs this many times; the table shows the median run
REPEAT = 1 if QUICK else 3
LATENCY_SAMPLES = 20 if QUICK else 200
# messages of each case in the commit group sample (untimed, traced)
GROUP_MESSAGES = ({1: 50, 10: 300, 50: 300, 200: 400} if QUICK
                  else {1: 200, 10: 1000, 50: 1000, 200: 2000})
RUN_TIMEOUT = 120          # seconds one smtp-source run may take
DRAIN_TIMEOUT = 120        # seconds the queue may take to empty after a run
MODES = (("1/sess", False), ("many/sess", True))


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def proc_table():
    """pid -> (ppid, cpu ticks incl. reaped children, name) of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                raw = f.read()
        except OSError:
            continue
        name = raw[raw.index("(") + 1:raw.rindex(")")]
        fields = raw[raw.rindex(")") + 2:].split()
        # fields[0] is state (stat field 3); utime..cstime are fields 14..17
        ppid = int(fields[1])
        ticks = sum(int(x) for x in fields[11:15])
        table[int(entry)] = (ppid, ticks, name)
    return table


def tree_pids(root, table=None):
    table = table or proc_table()
    if root not in table:
        return []
    children = {}
    for pid, (ppid, _, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def tree_cpu(root):
    """CPU seconds of root and its live descendants, with what each reaped."""
    table = proc_table()
    return sum(table[p][1] for p in tree_pids(root, table)) / CLK


def memory_of(pids):
    """(sum of VmRSS, sum of Pss) in KiB over the given processes."""
    rss = pss = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def count_in_files(paths, pattern):
    rx = re.compile(pattern)
    n = 0
    for path in paths:
        try:
            with open(path, errors="replace") as f:
                n += sum(1 for line in f if rx.search(line))
        except OSError:
            pass
    return n


def files_in(directory):
    try:
        return [e for e in os.listdir(directory) if not e.startswith(".")]
    except OSError:
        return []


# ---------------------------------------------------------------- loop thread

def syscall_names():
    """system call number -> name, from the kernel headers of the build
    tools (linux-libc-dev); an empty table where they are missing"""
    machine = os.uname().machine
    names = {}
    for path in ("/usr/include/%s-linux-gnu/asm/unistd_64.h" % machine,
                 "/usr/include/asm/unistd_64.h", "/usr/include/asm-generic/unistd.h"):
        try:
            with open(path) as f:
                for line in f:
                    m = re.match(r"#define __NR3?2?_(\w+)\s+(\d+)\s*$", line)
                    if m:
                        names.setdefault(int(m.group(2)), m.group(1))
        except OSError:
            continue
        if names:
            break
    return names


SYSCALLS = syscall_names()
# the calls in which an idle event loop waits (x86_64 numbers where the
# headers are missing)
IDLE_CALLS = ({n for n, name in SYSCALLS.items()
               if name in ("epoll_wait", "epoll_pwait", "epoll_pwait2")}
              or {232, 281, 441})


def steal_ticks():
    """clock ticks the host took from this machine's processors (the steal
    column of /proc/stat), 0 where the kernel does not count them"""
    try:
        with open("/proc/stat") as f:
            fields = f.readline().split()
        return int(fields[8]) if len(fields) > 8 else 0
    except (OSError, ValueError):
        return 0


class LoopSampler(threading.Thread):
    """The share of a run that the daemon's loop thread (its main thread:
    tid == pid) spends running, blocked and idle.

    Measures over the same window. From /proc/PID/task/PID/stat, the
    thread's utime+stime over the wall time: its share running on a
    processor. From .../schedstat, where the kernel keeps it, the time it
    was runnable but waiting for a processor (on a virtual machine mostly
    the wake-up of an idle one). And about every millisecond one sample of
    the thread's state (stat) and of the call it sleeps in (syscall): state
    R is running (on a processor or waiting for one, so about the sum of
    the two above); asleep in epoll_wait or epoll_pwait is idle; any other
    sleep, or D, is blocked, counted by the call blocked in ("-1": asleep
    outside a call, as in a page fault). Each sample is two reads of small
    files held open, a few microseconds of this thread while the driving
    thread waits for smtp-source. On a virtual machine whose host takes
    processors away (steal time, read here machine wide from /proc/stat),
    the sampled running exceeds cpu + queue by about the time stolen."""

    PERIOD = 0.001

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.stat_path = "/proc/%d/task/%d/stat" % (pid, pid)
        self.stat_fd = os.open(self.stat_path, os.O_RDONLY)
        self.call_fd = os.open("/proc/%d/task/%d/syscall" % (pid, pid), os.O_RDONLY)
        self.stop_event = threading.Event()
        self.counts = {"running": 0, "idle": 0, "blocked": 0}
        self.blocked_in = {}
        self.samples = 0

    def cpu_ticks(self):
        raw = os.pread(self.stat_fd, 4096, 0).decode()
        fields = raw[raw.rindex(")") + 2:].split()
        return int(fields[11]) + int(fields[12])   # utime, stime

    def queue_wait(self):
        """nanoseconds spent runnable, waiting for a processor; None
        without schedstat"""
        try:
            with open(self.stat_path.replace("/stat", "/schedstat")) as f:
                return int(f.read().split()[1])
        except (OSError, IndexError, ValueError):
            return None

    def sample(self):
        raw = os.pread(self.stat_fd, 4096, 0).decode()
        state = raw[raw.rindex(")") + 2]
        if state == "R":
            return "running", None
        call = os.pread(self.call_fd, 256, 0).split()
        if not call or call[0] == b"running":   # it woke between the reads
            return "running", None
        number = int(call[0])
        if number in IDLE_CALLS:
            return "idle", None
        name = SYSCALLS.get(number, str(number)) if number >= 0 else "-1"
        return "blocked", "%s %s" % (name, state)

    def run(self):
        while not self.stop_event.is_set():
            try:
                kind, where = self.sample()
            except (OSError, ValueError, IndexError):
                break   # the daemon ended
            self.counts[kind] += 1
            if where:
                self.blocked_in[where] = self.blocked_in.get(where, 0) + 1
            self.samples += 1
            time.sleep(self.PERIOD)

    def __enter__(self):
        self.ticks0 = self.cpu_ticks()
        self.wait0 = self.queue_wait()
        self.steal0 = steal_ticks()
        self.wall0 = time.perf_counter()
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop_event.set()
        self.join()
        wall = time.perf_counter() - self.wall0
        try:
            self.ticks = self.cpu_ticks() - self.ticks0
        except OSError:
            self.ticks = 0
        self.stolen = steal_ticks() - self.steal0
        wait1 = self.queue_wait()
        self.waited = (wait1 - self.wait0) / 1e9 if None not in (wait1, self.wait0) else None
        self.wall = wall
        os.close(self.stat_fd)
        os.close(self.call_fd)

    def result(self):
        """shares of the window: cpu (from utime+stime), queue (waiting for
        a processor, None if unknown), running, blocked and idle (from the
        samples), the samples taken, and the three calls blocked in most
        with their shares of the samples"""
        n = max(self.samples, 1)
        wall = self.wall or 1
        top = sorted(self.blocked_in.items(), key=lambda kv: -kv[1])[:3]
        return {"cpu": self.ticks / CLK / wall,
                "queue": self.waited / wall if self.waited is not None else None,
                "steal": self.stolen / CLK / wall / (os.cpu_count() or 1),
                "running": self.counts["running"] / n,
                "blocked": self.counts["blocked"] / n,
                "idle": self.counts["idle"] / n,
                "samples": self.samples,
                "top": [(where, k / n) for where, k in top]}


# ---------------------------------------------------------------- servers

class Server:
    """One server under test: start, its process tree, its own count, stop."""
    name = ""
    forks = False
    memory_test = True   # held IDLE idle connections in the memory test
    loop_thread = False  # its main thread is sampled during the timed runs

    def __init__(self, work):
        self.work = work
        self.port = free_port()
        self.pid = None

    def pids(self):
        return tree_pids(self.pid) if self.pid else []

    def server_pids(self):
        """the processes that hold connections (for the memory figure)"""
        return self.pids()

    def drained(self):
        return True

    def listening(self):
        """the server accepts a connection on its port and greets"""
        try:
            with socket.create_connection(("127.0.0.1", self.port), 1) as s:
                s.recv(512)
            return True
        except OSError:
            return False


class Berthd(Server):
    loop_thread = True

    def __init__(self, work, name, agent, mbox, build=None, loops=None, cpus=None):
        super().__init__(work)
        self.name = name
        self.mbox = mbox
        self.build = build or BUILD
        self.cpus = cpus  # "0,1": the daemon confined to those processors
        self.memory_test = cpus is None
        self.root = os.path.join(work, name)
        subprocess.run([os.path.join(TOP, "scripts", "mkroot.sh"), self.root, agent],
                       check=True)
        # the shipped configuration, so that berthd logs as installed (mkroot's
        # logs everything); its "queued message from" lines, flagged queued and
        # incoming, pass the default mask and are what queued() counts
        shutil.copyfile(os.path.join(TOP, "dist", "smtpcnfg"),
                        os.path.join(self.root, "etc/mail/smtpcnfg"))
        if loops is not None:  # the shipped file's LOOPS 0 gives way to it
            with open(os.path.join(self.root, "etc/mail/smtpcnfg"), "a") as f:
                f.write("LOOPS %d\n" % loops)
        # one mailbox whoever runs it: run as root the agent delivers only
        # to accounts, run as another user it writes "root" as that user
        with open(os.path.join(self.root, "etc/mail/aliases"), "w") as f:
            f.write("%s: root\n" % RECIPIENT.split("@")[0])
        self.logs = os.path.join(self.root, "var/spool/mailq/Logs")
        self.incoming = os.path.join(self.root, "var/spool/mailq/incoming")
        self.data = os.path.join(self.root, "var/spool/mailq/data")
        self.mail = os.path.join(self.root, "var/mail")

    def start(self):
        env = dict(os.environ, BERTHD_ROOT=self.root,
                   BERTHD_LISTEN="127.0.0.1:%d" % self.port,
                   BERTHD_MAILDOMAIN=".example.test")
        # taskset's affinity passes to the daemon through its fork
        wrap = ["taskset", "-c", self.cpus] if self.cpus else []
        subprocess.run(wrap + [os.path.join(self.build, "berthd")], env=env, check=True,
                       timeout=30)
        pidfile = os.path.join(self.root, "etc/mail/berthd.pid")
        if not wait_for(lambda: os.path.exists(pidfile) and
                        open(pidfile).read().strip(), 10):
            raise RuntimeError("berthd wrote no pid file")
        self.pid = int(open(pidfile).read().split()[0])

    def queued(self):
        return count_in_files([os.path.join(self.logs, f) for f in files_in(self.logs)],
                              r"queued message from")

    def delivered(self):
        if not self.mbox:
            return None
        return count_in_files([os.path.join(self.mail, f) for f in files_in(self.mail)],
                              r"^From ")

    def count(self):
        """messages recorded as accepted: queued lines, and mbox deliveries"""
        return self.queued(), self.delivered()

    def drained(self):
        # every control file delivered and removed, no agent left running
        return (not files_in(self.incoming) and not files_in(self.data)
                and len(self.pids()) == 1)

    def stop(self):
        if self.pid:
            os.kill(self.pid, signal.SIGTERM)
            wait_for(lambda: not os.path.exists("/proc/%d" % self.pid), 10)


class Postfix(Server):
    """A private Postfix instance: its own configuration, queue, data
    directory and log, a normal durable queue and the discard transport.
    SETTINGS are added to its main.cf, so that variants of the same
    configuration run side by side as peers of their own."""
    forks = True

    def __init__(self, work, name="postfix", settings="", memory_test=True):
        super().__init__(work)
        self.name = name
        self.memory_test = memory_test
        self.dir = os.path.join(work, name)
        self.etc = os.path.join(self.dir, "etc")
        self.queue = os.path.join(self.dir, "queue")
        self.datadir = os.path.join(self.dir, "data")
        self.maillog = os.path.join(self.dir, "maillog")
        for d in (self.etc, self.queue, self.datadir):
            os.makedirs(d)
        shutil.chown(self.datadir, user="postfix")
        main = """\
compatibility_level = 3.6
queue_directory = {queue}
data_directory = {data}
mail_owner = postfix
setgid_group = postdrop
myhostname = postfix.example.test
mydomain = example.test
myorigin = example.test
mydestination = example.test
relay_domains =
local_recipient_maps =
alias_maps =
alias_database =
local_transport = discard
default_transport = discard
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_peername_lookup = no
smtpd_client_connection_count_limit = 0
biff = no
maillog_file = {maillog}
maillog_file_prefixes = {dir}
{settings}""".format(queue=self.queue, data=self.datadir, maillog=self.maillog,
                     dir=self.dir, settings=settings)
        # one smtpd per connection: its process limit must allow the idle test
        master = """\
127.0.0.1:{port} inet n - n - {procs} smtpd
pickup    unix  n - n 60    1 pickup
cleanup   unix  n - n -     0 cleanup
qmgr      unix  n - n 300   1 qmgr
rewrite   unix  - - n -     - trivial-rewrite
bounce    unix  - - n -     0 bounce
defer     unix  - - n -     0 bounce
trace     unix  - - n -     0 bounce
verify    unix  - - n -     1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n -     - proxymap
showq     unix  n - n -     - showq
error     unix  - - n -     - error
retry     unix  - - n -     - error
discard   unix  - - n -     - discard
anvil     unix  - - n -     1 anvil
scache    unix  - - n -     1 scache
postlog   unix-dgram n - n - 1 postlogd
tlsmgr    unix  - - n 1000? 1 tlsmgr
""".format(port=self.port, procs=IDLE + 100)
        with open(os.path.join(self.etc, "main.cf"), "w") as f:
            f.write(main)
        with open(os.path.join(self.etc, "master.cf"), "w") as f:
            f.write(master)

    def start(self):
        subprocess.run([POSTFIX, "-c", self.etc, "start"], check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pidfile = os.path.join(self.queue, "pid/master.pid")
        if not wait_for(lambda: os.path.exists(pidfile) and
                        open(pidfile).read().strip(), 20):
            raise RuntimeError("postfix master wrote no pid file")
        self.pid = int(open(pidfile).read().split()[0])
        if not wait_for(self.listening, 20):
            raise RuntimeError("postfix does not listen")

    def count(self):
        """messages delivered (to discard) as the Postfix log records them"""
        return count_in_files([self.maillog], r"postfix/discard\[.*status=sent"), None

    def queue_files(self):
        n = 0
        for sub in ("maildrop", "incoming", "active", "deferred", "hold"):
            for _, _, names in os.walk(os.path.join(self.queue, sub)):
                n += len(names)
        return n

    def drained(self):
        return self.queue_files() == 0

    def server_pids(self):
        table = proc_table()
        return [p for p in tree_pids(self.pid, table) if table[p][2] == "smtpd"]

    def stop(self):
        subprocess.run([POSTFIX, "-c", self.etc, "stop"], timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.pid:
            wait_for(lambda: not os.path.exists("/proc/%d" % self.pid), 20)


class Aiosmtpd(Server):
    name = "aiosmtpd"

    def __init__(self, work):
        super().__init__(work)
        self.dir = os.path.join(work, "aiosmtpd")
        os.makedirs(self.dir)
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            [PY, os.path.join(HERE, "aiosmtpd_fsync.py"), "127.0.0.1",
             str(self.port), self.dir], stdout=subprocess.PIPE,
            stderr=open(os.path.join(self.work, "aiosmtpd.err"), "w"), text=True)
        self.pid = self.proc.pid
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("aiosmtpd did not start")

    def count(self):
        return len(files_in(self.dir)), None

    def stop(self):
        if self.proc:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Sink(Server):
    name = "smtp-sink"

    def __init__(self, work):
        super().__init__(work)
        self.out = os.path.join(work, "smtp-sink.out")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            [SMTP_SINK, "-c", "-u", "nobody", "-m", str(IDLE + 100),
             "127.0.0.1:%d" % self.port, "4096"],
            stdout=open(self.out, "w"), stderr=subprocess.STDOUT)
        self.pid = self.proc.pid
        if not wait_for(self.listening, 10):
            raise RuntimeError("smtp-sink does not listen")

    def count(self):
        with open(self.out, errors="replace") as f:
            counts = re.findall(r"mesg=(\d+)", f.read())
        return (int(counts[-1]) if counts else 0), None

    def stop(self):
        if self.proc:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---------------------------------------------------------------- clients

def smtp_source(port, messages, sessions, keep, wrap=()):
    """runs smtp-source (under the command WRAP, if given); returns
    (seconds, messages it counted, ok, error)"""
    cmd = list(wrap) + [SMTP_SOURCE, "-c", "-m", str(messages), "-s", str(sessions),
           "-l", str(SIZE), "-M", HELO, "-f", SENDER, "-t", RECIPIENT]
    if keep:
        cmd.append("-d")
    cmd.append("127.0.0.1:%d" % port)
    start = time.perf_counter()
    try:
        done = subprocess.run(cmd, capture_output=True, text=True,
                              timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        return time.perf_counter() - start, 0, False, "timed out"
    seconds = time.perf_counter() - start
    counted = [int(x) for x in re.findall(r"\d+", done.stdout)]
    err = done.stderr.strip().splitlines()
    return (seconds, counted[-1] if counted else 0, done.returncode == 0,
            err[-1] if err else "")


class Reply(Exception):
    pass


def read_reply(f):
    """reads one (possibly multi-line) reply; returns its code"""
    while True:
        line = f.readline()
        if not line:
            raise Reply("connection closed")
        if len(line) < 4 or line[3:4] != b"-":
            return int(line[:3])


def one_transaction(port, body):
    """one whole session: greeting to the reply to QUIT; returns seconds"""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), 10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        f = s.makefile("rb")
        steps = [(None, 220), (b"HELO %s\r\n" % HELO.encode(), 250),
                 (b"MAIL FROM:<%s>\r\n" % SENDER.encode(), 250),
                 (b"RCPT TO:<%s>\r\n" % RECIPIENT.encode(), 250),
                 (b"DATA\r\n", 354), (body, 250), (b"QUIT\r\n", 221)]
        for send, want in steps:
            if send:
                s.sendall(send)
            code = read_reply(f)
            if code != want:
                raise Reply("%d after %r" % (code, send))
    return time.perf_counter() - start


def latency(port, samples):
    """seconds of samples whole transactions, one after another"""
    lines = [b"From: <%s>" % SENDER.encode(), b"To: <%s>" % RECIPIENT.encode(),
             b"Subject: latency", b""]
    row = b"X" * 78
    size = 0
    while size < SIZE:
        lines.append(row)
        size += len(row) + 2
    body = b"\r\n".join(lines) + b"\r\n.\r\n"
    return [one_transaction(port, body) for _ in range(samples)]


def idle_connections(port, count, timeout=90, in_flight=8):
    """opens count sockets and reads each greeting; returns (sockets, greeted).

    At most in_flight connections wait for their greeting at a time, so that
    a short listen queue paces the test instead of dropping handshakes (a
    dropped SYN costs a retransmission of a second or more)."""
    sel = selectors.DefaultSelector()
    socks, greeted, opened = [], 0, 0
    pending = {}
    deadline = time.monotonic() + timeout
    while (opened < count or pending) and time.monotonic() < deadline:
        while opened < count and len(pending) < in_flight:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            socks.append(s)
            pending[s] = b""
            sel.register(s, selectors.EVENT_READ)
            opened += 1
        for key, _ in sel.select(1):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                del pending[s]
                continue
            pending[s] += data
            if pending[s].startswith(b"220") and pending[s].endswith(b"\r\n"):
                greeted += 1
                sel.unregister(s)
                del pending[s]
    sel.close()
    return socks, greeted


# ---------------------------------------------------------------- driver

def one_case(server, conc, mode, keep, n=None, wrap=(), sample=True):
    """one smtp-source run of n messages (the case's by default; under the
    command WRAP, if given), checked against the server's own record; the
    loop thread of berthd sampled unless SAMPLE is false"""
    n = n or MESSAGES[conc]
    wait_for(server.drained, DRAIN_TIMEOUT)
    before, before_del = server.count()
    cpu0 = tree_cpu(server.pid)
    sampled = bool(server.loop_thread and sample)
    with LoopSampler(server.pid) if sampled else contextlib.nullcontext() as sampler:
        secs, counted, ok, err = smtp_source(server.port, n, conc, keep, wrap)
    loop = sampler.result() if sampled else None
    drained = wait_for(server.drained, DRAIN_TIMEOUT)
    # the log of a server may lag behind its last reply a little
    wait_for(lambda: server.count()[0] - before >= n, 10)
    cpu1 = tree_cpu(server.pid)
    after, after_del = server.count()
    got = after - before
    problems = []
    if not ok:
        problems.append("smtp-source: " + err)
    if counted != n:
        problems.append("client counted %d" % counted)
    if got != n:
        problems.append("server recorded %d" % got)
    if after_del is not None and after_del - before_del != n:
        problems.append("delivered %d" % (after_del - before_del))
    if not drained:
        problems.append("queue not drained")
    speed = "%7.2fs %8.0f msg/s" % (secs, n / secs) if not wrap else "%-21s" % "(not timed)"
    log("  %-14s c=%-2d %-9s %5d msgs %s  cpu %6.0f us/msg  %s%s"
        % (server.name, conc, mode, n, speed, (cpu1 - cpu0) / n * 1e6,
           "ok" if not problems else "; ".join(problems),
           "  loop %s" % loop_text(loop) if loop else ""))
    return {"rate": n / secs, "cpu": (cpu1 - cpu0) / n, "ok": not problems,
            "loop": loop}


def percent(share):
    return "%.0f%%" % (share * 100) if share is not None else "-"


def loop_text(loop):
    """the loop thread's shares, samples and where it blocked, in one line"""
    return ("cpu %2.0f%% queue %s, run %2.0f%% blocked %2.0f%% idle %2.0f%% "
            "(%d samples%s; steal %s)" % (
                loop["cpu"] * 100, percent(loop["queue"]), loop["running"] * 100,
                loop["blocked"] * 100, loop["idle"] * 100, loop["samples"],
                "".join("; %s %.0f%%" % (where, share * 100)
                        for where, share in loop["top"]), percent(loop["steal"])))


def throughput(servers, results):
    """every case, REPEAT rounds, each round over every server in turn (the
    order rotating), so that a change in the machine's load during the run
    falls on all servers alike"""
    for conc in CONCURRENCY:
        for mode, keep in MODES:
            runs = {s.name: [] for s in servers}
            for rep in range(REPEAT):
                k = rep % len(servers)
                for server in servers[k:] + servers[:k]:
                    runs[server.name].append(one_case(server, conc, mode, keep))
            for name, rs in runs.items():
                rs.sort(key=lambda r: r["rate"])
                best = dict(rs[len(rs) // 2])
                best["ok"] = all(r["ok"] for r in rs)
                best["spread"] = (rs[0]["rate"], rs[-1]["rate"])
                results[(name, conc, mode)] = best


def latencies(servers, results, rounds=10):
    """single whole transactions, in rounds over every server in turn"""
    times = {s.name: [] for s in servers}
    failed = set()
    for _ in range(rounds):
        for server in servers:
            if server.name in failed:
                continue
            try:
                times[server.name] += latency(server.port, LATENCY_SAMPLES // rounds)
            except (OSError, Reply, ValueError) as e:
                log("  %-14s latency: transaction failed: %s" % (server.name, e))
                failed.add(server.name)
    for server in servers:
        t = sorted(times[server.name])
        if server.name in failed or not t:
            continue
        med, p90 = statistics.median(t), t[max(0, int(len(t) * 0.9) - 1)]
        results[(server.name, "latency")] = (med, p90)
        log("  %-14s latency median %.3f ms, p90 %.3f ms"
            % (server.name, med * 1e3, p90 * 1e3))


def memory(server, results):
    """resident memory of the server holding IDLE idle connections"""
    wait_for(server.drained, DRAIN_TIMEOUT)
    idle_rss, _ = memory_of(server.pids())
    socks, greeted = idle_connections(server.port, IDLE)
    try:
        time.sleep(0.5)
        pids = server.server_pids()
        rss, pss = memory_of(pids)
        whole, _ = memory_of(server.pids())
    finally:
        for s in socks:
            s.close()
    note = "%d smtpd; whole tree %d KiB" % (len(pids), whole) if server.forks else ""
    results[(server.name, "memory")] = (idle_rss, rss, pss, greeted, note, whole)
    log("  %-14s %d idle connections greeted; RSS %d KiB (before %d), PSS %d KiB %s"
        % (server.name, greeted, rss, idle_rss, pss, note))


# ---------------------------------------------------------------- commit groups
#
# The mean commit group size is measured after the timed runs, in runs of
# its own on the same daemons: each case once, with perf recording, machine
# wide, the file system's tracepoint at the start of every file sync
# (ext4:ext4_sync_file_enter: device, inode, parent directory's inode),
# filtered in the kernel to the daemon's spool. The syncs run in kernel
# worker threads when submitted through io_submit, hence machine wide; the
# tracepoint fires whichever interface asked for the sync (io_submit,
# fsync, fdatasync, io_uring), and costs the daemon nothing measurable. A
# message's data file is synced once, and every group syncs the control
# directory once, after its renames, so
#
#     mean group = syncs of files in the data directory
#                  / syncs of the control directory
#
# (today each group is two io_submit batches: the data and control files
# of every message and the data directory, then the control directory).
# Only the daemon's syncs count: those made in its own process and those
# run for it by kernel workers ("kworker", where io_submit's syncs run). The
# delivery agents sync the spool directories too, after removing a
# message's files, in their own processes, which are left out. The largest
# group is the most data-file syncs between two control directory syncs,
# in time order: exact while one group is in flight at a time, an estimate
# once several overlap. If the commit module changes how it syncs (one
# control directory sync serving several groups, say, or the agents' syncs
# moving to kernel workers), adapt group_filter and group_stats together.
# Spools on another file system give no events; the table then says so.

GROUP_FORMULA = ("mean group = syncs of data files / syncs of the control "
                 "directory, from the ext4_sync_file_enter tracepoint")
SYNC_EVENT = "ext4:ext4_sync_file_enter"
# perf script -F comm,pid,trace: the process's name and pid, then the fields
SYNC_FIELDS = re.compile(r"^\s*(\S+)\s+(\d+)\s+dev (\d+),(\d+) ino (\d+) parent (\d+)")


def group_filter(server):
    """the kernel filter for the syncs counted, and what group_stats needs"""
    data, control = os.stat(server.data), os.stat(server.incoming)
    spool = (os.major(data.st_dev), os.minor(data.st_dev), data.st_ino, control.st_ino)
    return "parent == %d || ino == %d" % (data.st_ino, control.st_ino), spool


def group_stats(lines, spool, daemon):
    """messages synced, groups, mean and largest group, from perf script
    lines (in time order) of the sync tracepoint; DAEMON is its pid"""
    major, minor, data_ino, control_ino = spool
    messages = groups = largest = current = 0
    for line in lines:
        m = SYNC_FIELDS.match(line)
        if not m or (int(m.group(3)), int(m.group(4))) != (major, minor):
            continue
        if int(m.group(2)) != daemon and not m.group(1).startswith("kworker"):
            continue   # an agent's own sync
        ino, parent = int(m.group(5)), int(m.group(6))
        if ino == control_ino:
            groups += 1
            largest, current = max(largest, current), 0
        elif parent == data_ino:
            messages += 1
            current += 1
    return {"messages": messages, "groups": groups, "largest": largest,
            "mean": messages / groups if groups else 0}


def sync_event_missing():
    """why the sync tracepoint cannot be recorded here; None when it can"""
    if not os.access(PERF, os.X_OK):
        return "%s is missing" % PERF
    try:
        done = subprocess.run([PERF, "list", SYNC_EVENT], capture_output=True,
                              text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "perf list: %s" % e
    return None if SYNC_EVENT in done.stdout else "perf lists no %s" % SYNC_EVENT


def commit_groups(servers, work, results):
    """each case once on each berthd, with the syncs recorded by perf"""
    missing = sync_event_missing()
    if missing:
        log("bench: commit groups not measured: %s" % missing)
        return
    for server in servers:
        if not isinstance(server, Berthd):
            continue
        for conc in CONCURRENCY:
            for mode, keep in MODES:
                n = GROUP_MESSAGES[conc]
                data = os.path.join(work, "%s.groups.perf" % server.name)
                filt, spool = group_filter(server)
                # -m: a larger buffer per processor, so that a loaded machine
                # loses no events
                wrap = [PERF, "record", "-q", "-a", "-m", "1024", "-e", SYNC_EVENT,
                        "--filter", filt, "-o", data, "--"]
                run = one_case(server, conc, mode, keep, n, wrap=wrap, sample=False)
                try:
                    done = subprocess.run(
                        [PERF, "script", "-i", data, "-F", "comm,pid,trace"],
                        capture_output=True, text=True, timeout=120)
                    stats = group_stats(done.stdout.splitlines(), spool, server.pid)
                    warning = " ".join(done.stderr.split())
                except (OSError, subprocess.TimeoutExpired) as e:
                    stats = group_stats([], spool, server.pid)
                    warning = str(e)
                stats["run_ok"] = run["ok"]
                stats["ok"] = run["ok"] and stats["messages"] == n
                if not stats["ok"] and warning:
                    log("bench: perf script: %s" % warning)
                results[("groups", server.name, conc, mode)] = stats
                log("  %-14s c=%-2d %-9s commit groups: %d data-file syncs in %d "
                    "groups, mean %.2f, largest %d%s" % (
                        server.name, conc, mode, stats["messages"], stats["groups"],
                        stats["mean"], stats["largest"],
                        "" if stats["ok"] else " (!) expected %d data-file syncs "
                        "(perf and ext4 tracepoints needed)" % n))


def fmt_ratio(a, b):
    return "%.2f" % (a / b) if a and b else "-"


BERTHDS = ("berthd-intake", "berthd-mbox", "berthd-loops1", "berthd-2cpu-l1",
           "berthd-2cpu-l2")


def fastest_postfix(results, names, conc, mode):
    """(name, result) of the Postfix variant with the most messages per
    second in this case; (None, None) when none ran"""
    runs = [(n, results[(n, conc, mode)]) for n in names
            if n.startswith("postfix") and (n, conc, mode) in results]
    return max(runs, key=lambda nr: nr[1]["rate"], default=(None, None))


def table(results, names):
    out = []
    rate = lambda name, conc, mode: results.get((name, conc, mode), {}).get("rate")
    out.append("Messages per second, median of %d run(s) (payload %d bytes; "
               "smtp-source -m N -s C, -d for many per session); the ratios are "
               "berthd's to the fastest Postfix of the row:" % (REPEAT, SIZE))
    out.append("")
    out.append("| case | " + " | ".join(names) + " | fastest postfix "
               "| intake/fastest postfix | mbox/fastest postfix "
               "| intake/aiosmtpd | intake/sink |")
    out.append("|" + "---|" * (len(names) + 6))
    for conc in CONCURRENCY:
        for mode, _ in MODES:
            cells = []
            for name in names:
                r = results.get((name, conc, mode))
                if not r:
                    cells.append("-")
                    continue
                spread = (" [%.0f-%.0f]" % r["spread"]) if REPEAT > 1 else ""
                cells.append("%.0f%s%s" % (r["rate"], spread, "" if r["ok"] else " (!)"))
            best, pf = fastest_postfix(results, names, conc, mode)
            top = pf["rate"] if pf else None
            out.append("| c=%d %s, %d msgs | %s | %s | %s | %s | %s | %s |" % (
                conc, mode, MESSAGES[conc], " | ".join(cells), best or "-",
                fmt_ratio(rate("berthd-intake", conc, mode), top),
                fmt_ratio(rate("berthd-mbox", conc, mode), top),
                fmt_ratio(rate("berthd-intake", conc, mode), rate("aiosmtpd", conc, mode)),
                fmt_ratio(rate("berthd-intake", conc, mode), rate("smtp-sink", conc, mode))))
    out.append("")
    out.append("CPU time per message, microseconds, of the median run (all of the "
               "server's processes, reaped children included); the ratios are "
               "berthd's to the fastest Postfix of the row (below 1: less CPU):")
    out.append("")
    out.append("| case | " + " | ".join(names) +
               " | intake/fastest postfix | mbox/fastest postfix |")
    out.append("|" + "---|" * (len(names) + 3))
    for conc in CONCURRENCY:
        for mode, _ in MODES:
            cells = []
            for name in names:
                r = results.get((name, conc, mode))
                cells.append("%.0f" % (r["cpu"] * 1e6) if r else "-")
            _, pf = fastest_postfix(results, names, conc, mode)
            cpu = lambda name: results.get((name, conc, mode), {}).get("cpu")
            out.append("| c=%d %s | %s | %s | %s |" % (
                conc, mode, " | ".join(cells),
                fmt_ratio(cpu("berthd-intake"), pf["cpu"] if pf else None),
                fmt_ratio(cpu("berthd-mbox"), pf["cpu"] if pf else None)))
    out.append("")
    out.append("berthd's loop 0 (its main thread, which also accepts every "
               "connection and runs the deliveries) during the median run of each "
               "case: cpu is its utime+stime over the run's wall time, queue the "
               "time it was runnable but waited for a processor (schedstat); "
               "running, blocked and idle are shares of its state sampled about "
               "every millisecond (running: state R, so about cpu + queue; idle: "
               "asleep in epoll_wait; blocked: any other sleep or D), with the "
               "calls it was blocked in most (call and state, share of all "
               "samples); steal is the share of all the machine's processor time "
               "that its host took during the run (running exceeds cpu + queue "
               "by about the loop's part of it):")
    out.append("")
    out.append("| case | server | cpu | queue | running | blocked | idle | samples "
               "| blocked in most | steal |")
    out.append("|---|---|---|---|---|---|---|---|---|---|")
    for conc in CONCURRENCY:
        for mode, _ in MODES:
            for name in BERTHDS:
                loop = results.get((name, conc, mode), {}).get("loop")
                if not loop:
                    continue
                out.append("| c=%d %s | %s | %.0f%% | %s | %.0f%% | %.0f%% | %.0f%% | %d | %s | %s |" % (
                    conc, mode, name, loop["cpu"] * 100, percent(loop["queue"]),
                    loop["running"] * 100,
                    loop["blocked"] * 100, loop["idle"] * 100, loop["samples"],
                    ", ".join("%s %.0f%%" % (where, share * 100)
                              for where, share in loop["top"]) or "-",
                    percent(loop["steal"])))
    groups = [(k, v) for k, v in results.items() if k[0] == "groups"]
    if groups:
        out.append("")
        out.append("Commit groups, from a separate sample run of each case (not timed; "
                   "%s): messages synced, groups, mean messages per group, the "
                   "largest group:" % GROUP_FORMULA)
        out.append("")
        out.append("| case | server | messages | groups | mean group | largest |")
        out.append("|---|---|---|---|---|---|")
        for conc in CONCURRENCY:
            for mode, _ in MODES:
                for name in BERTHDS:
                    g = results.get(("groups", name, conc, mode))
                    if not g:
                        continue
                    out.append("| c=%d %s, %d msgs | %s | %d | %d | %s | %d |%s" % (
                        conc, mode, GROUP_MESSAGES[conc], name, g["messages"],
                        g["groups"], "%.2f" % g["mean"] if g["groups"] else "-",
                        g["largest"], "" if g["ok"] else " (!)"))
    out.append("")
    out.append("One whole transaction at concurrency 1 (connect, greeting, HELO, MAIL, "
               "RCPT, DATA, message, QUIT); a median ratio below 1 means berthd "
               "is quicker. Memory: RSS of the whole server before, then of the "
               "processes holding %d idle connections (greeting read; for Postfix "
               "the sum over its smtpd processes, one per connection, which "
               "counts shared pages once per process: PSS shares them out), and "
               "the growth of the whole server's RSS per connection:" % IDLE)
    out.append("")
    out.append("| server | median ms | p90 ms | median berthd-intake/server "
               "| RSS before KiB | RSS %d conns KiB | PSS %d conns KiB "
               "| RSS growth KiB/conn | greeted |" % (IDLE, IDLE))
    out.append("|---|---|---|---|---|---|---|---|---|")
    base = results.get(("berthd-intake", "latency"), (0, 0))[0]
    for name in names:
        lat = results.get((name, "latency"))
        mem = results.get((name, "memory"))
        out.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name,
            "%.3f" % (lat[0] * 1e3) if lat else "-",
            "%.3f" % (lat[1] * 1e3) if lat else "-",
            fmt_ratio(base, lat[0]) if lat else "-",
            mem[0] if mem else "-",
            ("%d%s" % (mem[1], " (%s)" % mem[4] if mem[4] else "")) if mem else "-",
            mem[2] if mem else "-",
            "%.2f" % ((mem[5] - mem[0]) / mem[3]) if mem and mem[3] else "-",
            mem[3] if mem else "-"))
    pf = min(((results[(n, "latency")][0], n) for n in names
              if n.startswith("postfix") and (n, "latency") in results), default=None)
    if pf:
        out.append("")
        out.append("Median transaction time over the fastest Postfix's (%s, %.3f ms): "
                   "%s." % (pf[1], pf[0] * 1e3, ", ".join(
                       "%s %s" % (n, fmt_ratio(results[(n, "latency")][0], pf[0]))
                       for n in BERTHDS if (n, "latency") in results)))
    return "\n".join(out)


def revision():
    """the source revision measured, "-dirty" with uncommitted changes"""
    try:
        done = subprocess.run(["git", "-C", TOP, "describe", "--always", "--dirty"],
                              capture_output=True, text=True, timeout=10)
        return done.stdout.strip() or "unknown"
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"


def nproc():
    """the processors this process may run on, as nproc(1) counts them"""
    return len(os.sched_getaffinity(0))


def load_text(load):
    return "%.2f %.2f %.2f" % load


def main():
    for path in (os.path.join(BUILD, "berthd"), os.path.join(BUILD, "vudeZararad"),
                 SMTP_SOURCE, SMTP_SINK, POSTFIX):
        if not os.access(path, os.X_OK):
            sys.exit("bench: %s is missing (run bench/setup.sh, then build)" % path)
    work = tempfile.mkdtemp(prefix="berthd-bench.")
    os.chmod(work, 0o755)  # Postfix's unprivileged processes walk into it
    # Each server's directory in block groups of its own (ext4's allocator
    # takes a directory marked T as the top of a tree): on ext4 without a
    # journal, creating a file scans past the inodes freed in the last
    # minutes of its group, so a peer's deletions would slow the next
    # server's file creation. Elsewhere the attribute is refused: no matter.
    if shutil.which("chattr"):
        subprocess.run(["chattr", "+T", work], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    started = time.monotonic()
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%F %H:%M")
    load0 = os.getloadavg()
    steal0 = steal_ticks()
    log("bench: %s UTC, nproc %d, load average %s" % (date, nproc(), load_text(load0)))
    results = {}
    servers = []
    try:
        true = shutil.which("true") or "/bin/true"
        servers = [
            Berthd(work, "berthd-intake", true, False),
            Berthd(work, "berthd-mbox", os.path.join(BUILD, "vudeZararad"), True)] + (
            # BENCH_BEFORE: the same intake run of another build (an earlier
            # revision), for a before/after in the same rounds
            [Berthd(work, "berthd-before", true, False, BEFORE)] if BEFORE else []) + [
            # the intake with one event loop, and on two processors with one
            # and with two loops
            Berthd(work, "berthd-loops1", true, False, loops=1),
            Berthd(work, "berthd-2cpu-l1", true, False, loops=1, cpus="0,1"),
            Berthd(work, "berthd-2cpu-l2", true, False, loops=2, cpus="0,1")] + [
            # Postfix as installed (in_flow_delay = 1s), and its fastest
            # setting: no pause of a client while the queue manager is
            # behind, the same durable queue. The second holds the same
            # smtpd processes as the first, so only the first takes the
            # memory test.
            Postfix(work),
            Postfix(work, "postfix-flow0", "in_flow_delay = 0\n", memory_test=False),
            Aiosmtpd(work), Sink(work)]
        if ONLY:
            servers = [server for server in servers if server.name in ONLY]
        running = []
        for server in servers:
            try:
                server.start()
                running.append(server)
                # warm-up, not in the table: loads programs and page cache
                smtp_source(server.port, 20, 2, False)
                log("bench: %s on 127.0.0.1:%d (pid %d)"
                    % (server.name, server.port, server.pid))
            except Exception as e:  # one failing peer still leaves a table
                log("bench: %s did not start: %s" % (server.name, e))
        throughput(running, results)
        latencies(running, results)
        for server in running:
            if server.memory_test:
                memory(server, results)
        log("bench: commit groups (runs of their own, not timed)")
        commit_groups(running, work, results)
        failures = sum(1 for k, v in results.items()
                       if (len(k) == 3 and not v["ok"])
                       or (k[0] == "groups" and not v["run_ok"]))
        # a sample whose run accounted for every message but whose perf
        # record missed sync events is a measuring fault, not berthd's
        missed = sum(1 for k, v in results.items()
                     if k[0] == "groups" and v["run_ok"] and not v["ok"])
        print()
        wall = time.monotonic() - started
        print("Run %s UTC, berthd at %s, nproc %d, %s mode, %.0f s; load average "
              "(1, 5, 15 min) %s at start and %s at end; the host took %.1f%% of "
              "the processors' time (steal) (other work on the machine skews "
              "figures)." % (
                  date, revision(), nproc(), "quick" if QUICK else "full", wall,
                  load_text(load0), load_text(os.getloadavg()),
                  (steal_ticks() - steal0) / CLK / wall / (os.cpu_count() or 1) * 100))
        print()
        print(table(results, [s.name for s in servers]))
        if failures:
            print("\n(!) %d case(s) did not account for every message; see above."
                  % failures)
        if missed:
            print("\n(!) perf missed sync events in %d commit-group sample(s) whose "
                  "runs accounted for every message; their groups are counted "
                  "from the events it kept." % missed)
        return 1 if failures else 0
    finally:
        for server in servers:
            try:
                server.stop()
            except Exception as e:
                log("bench: stopping %s: %s" % (server.name, e))
        if os.environ.get("BENCH_KEEP"):
            log("bench: kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
