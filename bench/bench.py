#!/usr/bin/python3
"""bench.py — throughput, latency, CPU and memory of berthd against peers.

Starts, each on a free 127.0.0.1 port: berthd with an agent that exits at
once (intake) and with the project's mbox agent (end to end); a private
Postfix instance with a durable queue and the discard transport; an aiosmtpd
server that fsyncs every message (aiosmtpd_fsync.py); and smtp-sink (no disk
at all). Then it drives one server
at a time with smtp-source at concurrency 1, 10 and 50, one message per
session and many per session, in rounds over all servers (three in the full
run, the median shown), so that a change in the machine's load falls on all
of them alike. After each run the server's own record is counted (berthd's log
and mailboxes, Postfix's log and queue, the files aiosmtpd wrote, smtp-sink's
counter) and must match what was sent.

It also times single whole transactions at concurrency 1, reads the CPU time
that each server's processes spent per message (utime+stime of the process
tree, reaped children included), and the resident memory of each server with
1,000 idle connections open. Everything it starts it stops, by pid.

Environment: BENCH_QUICK=1 for a short run; BENCH_BUILD (the build directory
holding berthd and vudeZararad), BENCH_SIZE (payload bytes, default 1000),
BENCH_IDLE (idle connections, default 1000), BENCH_KEEP=1 keeps the temp
dir.
"""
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
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
BUILD = os.environ.get("BENCH_BUILD", os.path.join(TOP, "build-bench"))
QUICK = os.environ.get("BENCH_QUICK", "") not in ("", "0")
SIZE = int(os.environ.get("BENCH_SIZE", "1000"))
IDLE = int(os.environ.get("BENCH_IDLE", "1000"))
SMTP_SOURCE = shutil.which("smtp-source") or "/usr/sbin/smtp-source"
SMTP_SINK = shutil.which("smtp-sink") or "/usr/sbin/smtp-sink"
POSTFIX = shutil.which("postfix") or "/usr/sbin/postfix"
PY = "/usr/bin/python3"  # Debian's python, which sees python3-aiosmtpd
SENDER = "a@example.test"
RECIPIENT = "b@example.test"
HELO = "bench.example.test"
CLK = os.sysconf("SC_CLK_TCK")

CONCURRENCY = (1, 10, 50)
# messages sent per case, by concurrency; the same for every server
MESSAGES = {1: 50, 10: 200, 50: 200} if QUICK else {1: 500, 10: 2000, 50: 2000}
# each case runs this many times; the table shows the median run
REPEAT = 1 if QUICK else 3
LATENCY_SAMPLES = 20 if QUICK else 200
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


# ---------------------------------------------------------------- servers

class Server:
    """One server under test: start, its process tree, its own count, stop."""
    name = ""
    forks = False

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
    def __init__(self, work, name, agent, mbox):
        super().__init__(work)
        self.name = name
        self.mbox = mbox
        self.root = os.path.join(work, name)
        subprocess.run([os.path.join(TOP, "scripts", "mkroot.sh"), self.root, agent],
                       check=True)
        # the shipped configuration, so that berthd logs as installed (mkroot's
        # logs everything); its "queued message from" lines, flagged queued and
        # incoming, pass the default mask and are what queued() counts
        shutil.copyfile(os.path.join(TOP, "dist", "smtpcnfg"),
                        os.path.join(self.root, "etc/mail/smtpcnfg"))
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
        subprocess.run([os.path.join(BUILD, "berthd")], env=env, check=True,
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
    name = "postfix"
    forks = True

    def __init__(self, work):
        super().__init__(work)
        self.dir = os.path.join(work, "postfix")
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
""".format(queue=self.queue, data=self.datadir, maillog=self.maillog, dir=self.dir)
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

def smtp_source(port, messages, sessions, keep):
    """runs smtp-source; returns (seconds, messages it counted, ok, error)"""
    cmd = [SMTP_SOURCE, "-c", "-m", str(messages), "-s", str(sessions),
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

def one_case(server, conc, mode, keep):
    """one smtp-source run, checked against the server's own record"""
    n = MESSAGES[conc]
    wait_for(server.drained, DRAIN_TIMEOUT)
    before, before_del = server.count()
    cpu0 = tree_cpu(server.pid)
    secs, counted, ok, err = smtp_source(server.port, n, conc, keep)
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
    log("  %-14s c=%-2d %-9s %5d msgs %7.2fs %8.0f msg/s  cpu %6.0f us/msg  %s"
        % (server.name, conc, mode, n, secs, n / secs, (cpu1 - cpu0) / n * 1e6,
           "ok" if not problems else "; ".join(problems)))
    return {"rate": n / secs, "cpu": (cpu1 - cpu0) / n, "ok": not problems}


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
    results[(server.name, "memory")] = (idle_rss, rss, pss, greeted, note)
    log("  %-14s %d idle connections greeted; RSS %d KiB (before %d), PSS %d KiB %s"
        % (server.name, greeted, rss, idle_rss, pss, note))


def fmt_ratio(a, b):
    return "%.2f" % (a / b) if a and b else "-"


def table(results, names):
    out = []
    title = "| case | " + " | ".join(names) + \
        " | intake/postfix | intake/aiosmtpd | intake/sink | e2e/postfix |"
    out.append("Messages per second, median of %d run(s) (payload %d bytes; "
               "smtp-source -m N -s C, -d for many per session):" % (REPEAT, SIZE))
    out.append("")
    out.append(title)
    out.append("|" + "---|" * (len(names) + 5))
    for conc in CONCURRENCY:
        for mode, _ in MODES:
            cells = []
            rates = {}
            for name in names:
                r = results.get((name, conc, mode))
                rates[name] = r["rate"] if r else 0
                if not r:
                    cells.append("-")
                    continue
                spread = (" [%.0f-%.0f]" % r["spread"]) if REPEAT > 1 else ""
                cells.append("%.0f%s%s" % (r["rate"], spread, "" if r["ok"] else " (!)"))
            out.append("| c=%d %s, %d msgs | %s | %s | %s | %s | %s |" % (
                conc, mode, MESSAGES[conc], " | ".join(cells),
                fmt_ratio(rates.get("berthd-intake"), rates.get("postfix")),
                fmt_ratio(rates.get("berthd-intake"), rates.get("aiosmtpd")),
                fmt_ratio(rates.get("berthd-intake"), rates.get("smtp-sink")),
                fmt_ratio(rates.get("berthd-mbox"), rates.get("postfix"))))
    out.append("")
    out.append("CPU time per message, microseconds, of the median run (all of the "
               "server's processes, reaped children included):")
    out.append("")
    out.append("| case | " + " | ".join(names) + " |")
    out.append("|" + "---|" * (len(names) + 1))
    for conc in CONCURRENCY:
        for mode, _ in MODES:
            cells = []
            for name in names:
                r = results.get((name, conc, mode))
                cells.append("%.0f" % (r["cpu"] * 1e6) if r else "-")
            out.append("| c=%d %s | %s |" % (conc, mode, " | ".join(cells)))
    out.append("")
    out.append("One whole transaction at concurrency 1 (connect, greeting, HELO, MAIL, "
               "RCPT, DATA, message, QUIT); a median ratio below 1 means berthd "
               "is quicker. Memory: RSS of the whole server before, then of the "
               "processes holding %d idle connections (greeting read; for Postfix "
               "the sum over its smtpd processes, one per connection, which "
               "counts shared pages once per process: PSS shares them out):" % IDLE)
    out.append("")
    out.append("| server | median ms | p90 ms | median berthd-intake/server "
               "| RSS before KiB | RSS %d conns KiB | PSS %d conns KiB | greeted |"
               % (IDLE, IDLE))
    out.append("|---|---|---|---|---|---|---|---|")
    base = results.get(("berthd-intake", "latency"), (0, 0))[0]
    for name in names:
        lat = results.get((name, "latency"))
        mem = results.get((name, "memory"))
        out.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name,
            "%.3f" % (lat[0] * 1e3) if lat else "-",
            "%.3f" % (lat[1] * 1e3) if lat else "-",
            fmt_ratio(base, lat[0]) if lat else "-",
            mem[0] if mem else "-",
            ("%d%s" % (mem[1], " (%s)" % mem[4] if mem[4] else "")) if mem else "-",
            mem[2] if mem else "-",
            mem[3] if mem else "-"))
    return "\n".join(out)


def revision():
    """the source revision measured, "-dirty" with uncommitted changes"""
    try:
        done = subprocess.run(["git", "-C", TOP, "describe", "--always", "--dirty"],
                              capture_output=True, text=True, timeout=10)
        return done.stdout.strip() or "unknown"
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"


def main():
    for path in (os.path.join(BUILD, "berthd"), os.path.join(BUILD, "vudeZararad"),
                 SMTP_SOURCE, SMTP_SINK, POSTFIX):
        if not os.access(path, os.X_OK):
            sys.exit("bench: %s is missing (run bench/setup.sh, then build)" % path)
    work = tempfile.mkdtemp(prefix="berthd-bench.")
    os.chmod(work, 0o755)  # Postfix's unprivileged processes walk into it
    started = time.monotonic()
    load0 = os.getloadavg()[0]
    results = {}
    servers = []
    try:
        true = shutil.which("true") or "/bin/true"
        servers = [
            Berthd(work, "berthd-intake", true, False),
            Berthd(work, "berthd-mbox", os.path.join(BUILD, "vudeZararad"), True),
            Postfix(work), Aiosmtpd(work), Sink(work)]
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
            memory(server, results)
        failures = sum(1 for k, v in results.items()
                       if len(k) == 3 and not v["ok"])
        print()
        print("Run %s UTC, berthd at %s, nproc %d, %s mode, %.0f s, load average "
              "%.1f at start and %.1f at end (other work on the machine skews "
              "figures)." % (
                  datetime.datetime.utcnow().strftime("%F %H:%M"), revision(),
                  os.cpu_count(), "quick" if QUICK else "full",
                  time.monotonic() - started, load0, os.getloadavg()[0]))
        print()
        print(table(results, [s.name for s in servers]))
        if failures:
            print("\n(!) %d case(s) did not account for every message; see above."
                  % failures)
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
