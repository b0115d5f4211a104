#!/usr/bin/python3
"""attacks.py — what the daemon holds and stores under a few hostile
sessions, by hand (not a test).

Starts the daemon as soak.py does, with a soft limit of 1,024 descriptors
(what a unit without LimitNOFILE gives it), and prints VmRSS and the
spool's size around each attack:

  - 5,000 recipients of 60 KB each in one transaction;
  - 1,001 copies of one recipient and a 100 KB body (the mailbox must get
    one copy);
  - a 200 MB message;
  - 1,014 idle connections, after which a new client must still be served;
  - 300 connections, each with an envelope of 256 KB and 60 KB of an
    unfinished line, their replies unread, against a memory budget of
    MAX_SESSION_MEMORY 64 MiB (set for this run);
  - 300 connections that send 1 MiB of HELO lines each without reading a
    reply;
  - 200 connections that trickle a byte of an unfinished line every 2 s and
    50 that send a NOOP a second, against MAX_SESSION_TIME 20 (set for this
    run; a SIGALRM makes the daemon's tick at once);
  - the NUL and bare CR/LF endings that could smuggle a second message;
  - files planted in the spool by someone else than the daemon's user (a
    control file naming another message's data, a FIFO as a data file),
    which the queue run at the next start must refuse and leave;
  - an agent flood: 1,500 messages to one locked mailbox, with the peak of
    agents at once and of their memory, and an honest client's worst
    transaction and delivery beside it (BERTHD_LOCK_WAIT 2 s);
  - agent kills: two rounds of soak.py --agent-kills.

Beside each of the last four an honest client sends whole messages; the
table at the end gives, per attack, the daemon's peak VmRSS (sampled every
50 ms), the honest client's worst time for one whole transaction, and what
was stored. The replies that the limits give are checked (a wrong one fails
the run).
usage: attacks.py [BERTHD [AGENT]]   (default as soak.py)
"""
import os
import re
import resource
import select
import signal
import smtplib
import socket
import subprocess
import sys
import threading
import time

from soak import Background, Line, agent_kills, berthctl, message_text, run, vm_rss_kib

SOFT_DESCRIPTORS = 1024
IDLE_CONNECTIONS = 1014
FLOOD_MESSAGES = 1500
LOCK_WAIT = "2"  # seconds an agent waits for the flooded mailbox's lock
BUDGET = 64 << 20
SESSION_TIME = 20
CONFIG = f"MAX_SESSION_MEMORY {BUDGET}\nMAX_SESSION_TIME {SESSION_TIME}\n"
FLOOD_CONNECTIONS = 300
FALSE_ENDINGS = [
    b"\r\0\n.\r\n", b"\r\n\0.\r\n", b"\r\n.\0\r\n", b"\r\n.\r\0\n",
    b"\n.\n", b"\n.\r\n", b"\n.\r", b"\r.\r", b"\r.\r\n", b"\r.\n",
    b"\r\n.\n", b"\r\n.\r", b"\n\r.\r\n", b"\r\n\r.\r\n", b"\r\n.\r\r\n", b"\r\n.\n\r\n",
]
TABLE = []  # (attack, VmRSS KiB before, peak, honest worst seconds, what was stored)


class Session(Line):
    """A client past the greeting whose replies come as text: the reply's
    last line without its CR LF ("" once the daemon has closed)."""

    def __init__(self, port):
        super().__init__(port, timeout=120)
        self.reply()

    def reply(self):
        return super().reply().decode("latin-1").rstrip("\r\n")


def spool_bytes(d):
    done = subprocess.run(["du", "-sb", str(d.root / "var")], capture_output=True, text=True)
    return int(done.stdout.split()[0])


def wait_for_empty_queue(d, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if not any(p.name.startswith("C.") for p in (d.mailq / "incoming").iterdir()):
            return True
        time.sleep(0.2)
    return False


class Peak(Background):
    """The daemon's highest VmRSS while the block runs, sampled every 50 ms."""

    def __init__(self, pid):
        super().__init__()
        self.pid, self.kib = pid, 0
        self.before = vm_rss_kib(pid)

    def work(self):
        while not self.stop.is_set():
            try:
                self.kib = max(self.kib, vm_rss_kib(self.pid))
            except OSError:
                return
            time.sleep(0.05)


class Honest(Background):
    """A client beside an attack: whole transactions one after the other,
    each timed from the connection to the reply to "."."""
    join_timeout = 120

    def __init__(self, port):
        super().__init__()
        self.port, self.times, self.replies = port, [], []

    def work(self):
        while not self.stop.is_set():
            began = time.monotonic()
            try:
                s = Session(self.port)
                s.cmd(b"HELO honest")
                s.cmd(b"MAIL FROM:<honest@bench.test>")
                s.cmd(b"RCPT TO:<honest>")
                s.cmd(b"DATA")
                self.replies.append(s.cmd(b"Subject: honest\r\n\r\nhello\r\n."))
                s.cmd(b"QUIT")
                s.close()
            except OSError as e:
                self.replies.append(f"{type(e).__name__} {e}")
            self.times.append(time.monotonic() - began)
            time.sleep(0.2)

    def worst(self):
        return max(self.times) if self.times else float("nan")

    def check(self, failed, what):
        bad = [r for r in self.replies if not r.startswith("250 ")]
        print(f"  honest client: {len(self.replies)} messages, worst {self.worst():.3f} s"
              + (f", {len(bad)} not taken: {bad[:3]}" if bad else ""))
        if bad or not self.replies:
            failed.append(f"{what}: the honest client got {bad[:3] or 'no reply'}")


def push(sock, data, stall=0.5):
    """Sends what the daemon takes of `data` until it takes nothing for
    `stall` seconds; returns the bytes sent."""
    sock.setblocking(False)
    sent = 0
    while sent < len(data) and select.select([], [sock], [], stall)[1]:
        try:
            sent += sock.send(data[sent:sent + 65536])
        except BlockingIOError:
            pass
        except OSError:
            break
    return sent


def connect_many(d, count):
    socks = []
    for _ in range(count):
        try:
            sock = socket.create_connection(("127.0.0.1", d.port), timeout=10)
        except OSError:
            break
        socks.append(sock)
    return socks


def closed_with(sock, text):
    """Whether the daemon sent `text` on `sock`: read until it closes, or
    sends nothing for 0.1 s."""
    sock.setblocking(False)
    got = b""
    while select.select([sock], [], [], 0.1)[0]:
        try:
            chunk = sock.recv(1 << 20)
        except BlockingIOError:
            continue
        except OSError:
            break
        if not chunk:
            break
        got = got[-4096:] + chunk
        if text in got:
            return True
    return text in got


def stored_messages(d):
    mail = d.root / "var/mail"
    return sum(p.read_bytes().count(b"\nSubject: honest\n") for p in mail.glob("honest*"))


def envelope_flood(d, failed):
    before = stored_messages(d)
    rcpts = b"".join(b"RCPT TO:<" + b"e" * 980 + b"%03d@attack.test>\r\n" % n
                     for n in range(256))
    with Peak(d.pid) as peak, Honest(d.port) as honest:
        socks = connect_many(d, FLOOD_CONNECTIONS)
        for sock in socks:
            push(sock, b"HELO flood\r\nMAIL FROM:<a@attack.test>\r\n" + rcpts + b"x" * 60000,
                 stall=0.2)
        time.sleep(2)
    closed = sum(closed_with(sock, b"Insufficient system storage") for sock in socks)
    for sock in socks:
        sock.close()
    print(f"{len(socks)} envelopes of 256 KB and 60 KB unfinished lines: peak VmRSS "
          f"{peak.kib} KiB, {closed} closed for memory")
    honest.check(failed, "envelope flood")
    if closed == 0:
        failed.append("envelope flood: no session was closed for memory")
    TABLE.append((f"{len(socks)} x (256 KB envelope + 60 KB unfinished line), replies unread",
                  peak.before, peak.kib, honest.worst(),
                  f"{stored_messages(d) - before} honest messages; {closed} flood sessions "
                  "closed with 421"))


def unread_flood(d, failed):
    before = stored_messages(d)
    helo = b"HELO unread.attack.test\r\n" * 40000  # about 1 MiB
    with Peak(d.pid) as peak, Honest(d.port) as honest:
        socks = []
        for sock in connect_many(d, FLOOD_CONNECTIONS):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            socks.append(sock)
        for sock in socks:
            push(sock, helo, stall=0.05)
        time.sleep(2)
    closed = sum(closed_with(sock, b"Insufficient system storage") for sock in socks)
    for sock in socks:
        sock.close()
    print(f"{len(socks)} clients sending HELO lines unread: peak VmRSS {peak.kib} KiB, "
          f"{closed} closed for memory")
    honest.check(failed, "unread flood")
    TABLE.append((f"{len(socks)} x 1 MiB of HELO lines, replies unread", peak.before,
                  peak.kib, honest.worst(), f"{stored_messages(d) - before} honest messages; {closed} "
                  "flood sessions closed with 421"))


def slow_sessions(d, failed):
    before = stored_messages(d)
    with Peak(d.pid) as peak, Honest(d.port) as honest:
        trickle = connect_many(d, 200)
        noop = connect_many(d, 50)
        began = time.monotonic()
        junk = Session(d.port)
        codes = [junk.cmd(b"NOOP")[:3] for _ in range(101)]
        junk.close()
        print(f"101 NOOPs: {codes.count('250')} x 250, then {codes[-1]}")
        if codes.count("250") != 100 or codes[-1] != "421":
            failed.append(f"101 NOOPs: {codes[-5:]}")
        while time.monotonic() - began < SESSION_TIME + 2:
            for sock in trickle:
                try:
                    sock.send(b"x")
                except OSError:
                    pass
            for _ in range(2):
                for sock in noop:
                    try:
                        sock.send(b"NOOP\r\n")
                    except OSError:
                        pass
                time.sleep(1)
        os.kill(d.pid, signal.SIGALRM)  # the tick, at once
        time.sleep(1)
    ended = sum(closed_with(sock, b"Timeout, closing connection") for sock in trickle + noop)
    for sock in trickle + noop:
        sock.close()
    print(f"{len(trickle)} trickling and {len(noop)} NOOP sessions: {ended} ended after "
          f"{SESSION_TIME} s, peak VmRSS {peak.kib} KiB")
    honest.check(failed, "slow sessions")
    if ended != len(trickle) + len(noop):
        failed.append(f"slow sessions: only {ended} ended")
    TABLE.append((f"{len(trickle)} trickling a byte every 2 s, {len(noop)} NOOP every s, "
                  "101 NOOPs", peak.before, peak.kib, honest.worst(),
                  f"{stored_messages(d) - before} honest messages; {ended} slow sessions "
                  "ended at MAX_SESSION_TIME; the 101st NOOP closed"))


def nul_smuggling(d, failed):
    with Peak(d.pid) as peak:
        worst = 0.0
        for ending in FALSE_ENDINGS:
            began = time.monotonic()
            s = Session(d.port)
            s.cmd(b"HELO attack")
            s.cmd(b"MAIL FROM:<attacker@evil.test>")
            s.cmd(b"RCPT TO:<smuggle>")
            s.cmd(b"DATA")
            reply = s.cmd(b"Subject: smuggling\r\n\r\nfirst" + ending
                          + b"MAIL FROM:<ceo@attack.test>\r\nRCPT TO:<victim>\r\nDATA\r\n"
                            b"From: ceo@attack.test\r\n\r\nSMUGGLED\r\n.")
            expect(failed, f"the real end after {ending!r}", reply, "250 ")
            s.cmd(b"QUIT")
            s.close()
            worst = max(worst, time.monotonic() - began)
    if not wait_for_empty_queue(d):
        failed.append("smuggling: the queue did not empty")
    box = d.root / "var/mail/smuggle"
    text = box.read_bytes() if box.exists() else b""
    messages = len(re.findall(rb"^Subject: smuggling$", text, re.M))
    victim = (d.root / "var/mail/victim").exists()
    print(f"{len(FALSE_ENDINGS)} NUL and bare CR/LF endings: {messages} messages in the "
          f"mailbox, {text.count(b'SMUGGLED')} holding the forged text, a forged mailbox: "
          f"{'yes' if victim else 'no'}")
    if messages != len(FALSE_ENDINGS) or victim:
        failed.append(f"smuggling: {messages} messages, forged mailbox {victim}")
    TABLE.append((f"{len(FALSE_ENDINGS)} NUL and bare CR/LF endings before a forged "
                  "transaction", peak.before, peak.kib, worst,
                  f"{messages} messages, each with the forged text inside; "
                  f"{'a' if victim else 'no'} second message"))


def expect(failed, what, got, prefix):
    print(f"  {what}: {got}")
    if not got.startswith(prefix):
        failed.append(f"{what}: {got!r}, not {prefix}")


def recipients(d, failed):
    s = Session(d.port)
    s.cmd(b"HELO attack")
    s.cmd(b"MAIL FROM:<a@attack.test>")
    accepted, last = 0, ""
    for i in range(5000):
        last = s.cmd(b"RCPT TO:<" + b"x" * 60000 + b"%d@attack.test>" % i)
        if last.startswith("250"):
            accepted += 1
        else:
            break
    print(f"5,000 recipients of 60 KB: {accepted} accepted, VmRSS {vm_rss_kib(d.pid)} KiB")
    expect(failed, "the next RCPT", last, "452 ")
    s.close()


def copies(d, failed):
    s = Session(d.port)
    s.cmd(b"HELO attack")
    s.cmd(b"MAIL FROM:<a@attack.test>")
    codes = {}
    for _ in range(1001):
        code = s.cmd(b"RCPT TO:<copies@attack.test>")[:3]
        codes[code] = codes.get(code, 0) + 1
    print(f"1,001 copies of one recipient: replies {codes}")
    if codes.get("250") != 1000:
        failed.append(f"copies: {codes}")
    s.cmd(b"DATA")
    lines = 1000
    body = (b"z" * 98 + b"\r\n") * lines
    expect(failed, "the message's end", s.cmd(body + b"."), "250 ")
    s.cmd(b"QUIT")
    s.close()
    if not wait_for_empty_queue(d):
        failed.append("copies: the queue did not empty")
    box = d.root / "var/mail/copies"
    size = box.stat().st_size if box.exists() else 0
    stored = len(body) - lines  # a mailbox's lines end in LF alone
    print(f"  the mailbox: {size} bytes (the body is {stored} there)")
    if not stored <= size < 2 * stored:
        failed.append(f"copies: a mailbox of {size} bytes")


def big_message(d, failed):
    before = spool_bytes(d)
    s = Session(d.port)
    s.cmd(b"HELO attack")
    s.cmd(b"MAIL FROM:<a@attack.test>")
    s.cmd(b"RCPT TO:<big@attack.test>")
    s.cmd(b"DATA")
    chunk = (b"y" * 998 + b"\r\n") * 1000
    for _ in range(200):
        s.sock.sendall(chunk)
    print(f"a 200 MB message: VmRSS {vm_rss_kib(d.pid)} KiB, "
          f"spool {spool_bytes(d) - before:+d} bytes before its end")
    expect(failed, "its end", s.cmd(b"."), "552 ")
    s.close()
    time.sleep(1)
    data = list((d.mailq / "data").iterdir())
    print(f"  after it: {len(data)} data files")
    if data:
        failed.append(f"big message: {len(data)} data files left")


def idle(d, failed):
    held = []
    try:
        for _ in range(IDLE_CONNECTIONS):
            held.append(socket.create_connection(("127.0.0.1", d.port), timeout=10))
        time.sleep(1)
        print(f"{len(held)} idle connections: VmRSS {vm_rss_kib(d.pid)} KiB")
        s = Session(d.port)
        expect(failed, "a new client's HELO", s.cmd(b"HELO attack"), "250 ")
        s.close()
    finally:
        for sock in held:
            sock.close()


def send(d, rcpt, tag):
    with smtplib.SMTP("127.0.0.1", d.port, local_hostname="attack", timeout=60) as s:
        s.sendmail("<a@attack.test>", [rcpt], message_text(tag))


def restart(d):
    """Ends the daemon and starts it again: the start-up queue run looks at
    every control file."""
    os.kill(d.pid, 15)
    try:
        os.waitpid(d.pid, 0)
    except ChildProcessError:
        while os.path.exists(f"/proc/{d.pid}"):
            time.sleep(0.05)
    d.start()


def planted(d, failed):
    """Someone else than the daemon's user (this process, when the daemon
    runs as nobody) plants files in the spool while a message waits."""
    if d.user is None:
        print("planted files: skipped (run as root, the daemon runs as nobody)")
        return
    lock = d.root / "var/mail/victim.lock"
    lock.write_text("1\n")  # a running reader holds it: the messages wait
    send(d, "<victim>", "victim1")
    send(d, "<victim>", "victim2")
    time.sleep(4)
    controls = sorted((d.mailq / "incoming").glob("C.*"))
    datas = [re.search(r"DATA\t(.*)\n", c.read_text()).group(1) for c in controls]
    (d.mailq / "incoming/C.planted").write_text(
        f"DATA\t{datas[0]}\nSENDER\t<x@y>\nRCPT\t<attacker>\n")
    os.unlink(datas[1])
    os.mkfifo(datas[1], 0o660)
    lock.unlink()
    restart(d)
    time.sleep(3)
    log = "".join(p.read_text(errors="replace") for p in (d.mailq / "Logs").iterdir())
    refused = log.count("refused ")
    stuck = len(d.agents())
    attacker = (d.root / "var/mail/attacker").exists()
    left = sorted(p.name for p in (d.mailq / "incoming").iterdir())
    print(f"planted files: {refused} refusals logged, {stuck} agents left running, "
          f"the attacker's mailbox {'made' if attacker else 'not made'}, "
          f"left in the queue: {left}")
    TABLE.append(("planted control file and FIFO", "-", vm_rss_kib(d.pid), 0.0,
                  f"{refused} refused, left in place"))
    if refused != 2 or stuck or attacker or "C.planted" not in left:
        failed.append("planted files were used")
    for name in left:
        os.unlink(d.mailq / "incoming" / name)
    os.unlink(datas[1])


class AgentSampler(Background):
    """Samples the daemon's VmRSS, the agents at once and their VmRSS, from
    its making to end()."""

    def __init__(self, d):
        super().__init__()
        self.d = d
        self.rss = self.agents = self.agents_rss = 0
        self.__enter__()

    def work(self):
        while not self.stop.is_set():
            pids = self.d.agents()
            total = 0
            for pid in pids:
                try:
                    total += vm_rss_kib(pid)
                except (OSError, AttributeError):
                    pass
            self.agents = max(self.agents, len(pids))
            self.agents_rss = max(self.agents_rss, total)
            self.rss = max(self.rss, vm_rss_kib(self.d.pid))
            time.sleep(0.05)

    def end(self):
        self.__exit__(None, None, None)


def agent_flood(d, failed):
    """1,500 messages to one locked mailbox; an honest client beside them."""
    lock = d.root / "var/mail/flooded.lock"
    lock.write_text("1\n")
    sampler = AgentSampler(d)
    began = time.monotonic()
    worst = 0.0

    def flood(part):
        tags = list(range(part, FLOOD_MESSAGES, 10))
        for first in range(0, len(tags), 20):  # a session lives MAX_SESSION_TIME
            with smtplib.SMTP("127.0.0.1", d.port, local_hostname="flood", timeout=60) as s:
                for i in tags[first:first + 20]:
                    s.sendmail("<a@attack.test>", ["<flooded>"], message_text(f"f{i:04d}"))
    threads = [threading.Thread(target=flood, args=(n,)) for n in range(10)]
    for t in threads:
        t.start()
    honest = 0
    while any(t.is_alive() for t in threads) or honest < 5:
        started = time.monotonic()
        send(d, "<honest>", f"h{honest:03d}")
        worst = max(worst, time.monotonic() - started)
        honest += 1
        time.sleep(0.5)
    for t in threads:
        t.join()
    sent = time.monotonic() - began
    box = d.root / "var/mail/honest"
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and (
            not box.exists() or box.read_text().count("X-Soak-Tag: ") < honest):
        time.sleep(0.1)
    delivered = time.monotonic() - began
    lock.unlink()
    # The deferred ones wait for a queue run; the operator's flush now.
    deadline = time.monotonic() + 600
    while not wait_for_empty_queue(d, 1) and time.monotonic() < deadline:
        berthctl(d, "flush")
    sampler.end()
    flooded = (d.root / "var/mail/flooded").read_text().count("X-Soak-Tag: ")
    print(f"agent flood: {FLOOD_MESSAGES} messages to one locked mailbox sent in {sent:.1f} s; "
          f"at most {sampler.agents} agents at once ({sampler.agents_rss} KiB), daemon VmRSS "
          f"peak {sampler.rss} KiB; the honest client's worst transaction {worst:.3f} s, "
          f"its {honest} messages delivered {delivered:.1f} s after the flood began; "
          f"the flooded mailbox holds {flooded} messages once unlocked")
    TABLE.append((f"agent flood ({FLOOD_MESSAGES} to a locked mailbox, "
                  f"{sampler.agents} agents at most)", "-", sampler.rss, worst,
                  f"{flooded} once each after the unlock"))
    if flooded != FLOOD_MESSAGES:
        failed.append(f"agent flood: {flooded} of {FLOOD_MESSAGES} stored")


def kills(d, failed):
    killed, duplicates, lost = agent_kills(d, rounds=2, per_round=100)
    TABLE.append((f"agent kills ({killed} agents killed)", "-", vm_rss_kib(d.pid), 0.0,
                  f"{duplicates} duplicates, {len(lost)} losses"))
    failed += lost


def attacks(d):
    failed = []
    print(f"start: VmRSS {vm_rss_kib(d.pid)} KiB")
    for attack in (recipients, copies, big_message, idle, envelope_flood, unread_flood,
                   slow_sessions, nul_smuggling, planted, agent_flood, kills):
        attack(d, failed)
    print(f"end: VmRSS {vm_rss_kib(d.pid)} KiB, spool {spool_bytes(d)} bytes")
    print("\n| attack | VmRSS before KiB | peak VmRSS KiB | honest worst s | stored |\n"
          "|---|---|---|---|---|")
    for what, before, kib, worst, stored in TABLE:
        print(f"| {what} | {before} | {kib} | {worst:.3f} | {stored} |")
    return failed


if __name__ == "__main__":
    os.environ["BERTHD_LOCK_WAIT"] = LOCK_WAIT
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    sys.exit(run("attacks", attacks, descriptors=(SOFT_DESCRIPTORS, hard), config=CONFIG))
