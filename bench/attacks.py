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
  - 1,014 idle connections, after which a new client must still be served.

The replies that the limits give are checked (a wrong one fails the run).
usage: attacks.py [BERTHD [AGENT]]   (default as soak.py)
"""
import resource
import socket
import subprocess
import sys
import time

from soak import Line, run, vm_rss_kib

SOFT_DESCRIPTORS = 1024
IDLE_CONNECTIONS = 1014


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


def attacks(d):
    failed = []
    print(f"start: VmRSS {vm_rss_kib(d.pid)} KiB")
    for attack in (recipients, copies, big_message, idle):
        attack(d, failed)
    print(f"end: VmRSS {vm_rss_kib(d.pid)} KiB, spool {spool_bytes(d)} bytes")
    return failed


if __name__ == "__main__":
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    sys.exit(run("attacks", attacks, descriptors=(SOFT_DESCRIPTORS, hard)))
