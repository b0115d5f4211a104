#!/usr/bin/python3
"""tls_bench.py — messages per second over STARTTLS, berthd against Postfix.

Makes one certificate (a CA and a server certificate it signed, RSA 2048)
and starts, each on a free 127.0.0.1 port, berthd with ESMTP and that
certificate and an agent that exits at once, and a private Postfix
(bench.py's, durable queue, discard transport, in_flow_delay = 0) with
smtpd_tls_security_level = may and the same certificate. Then drives one at
a time with CONC client processes (1, 10, 50), each opening sessions that
say EHLO, STARTTLS, EHLO and send messages, in two modes: one message per
session with a full handshake each ("1/sess"), and ten messages per session
with each new session resuming the process's last ticket ("many/sess"). The
servers take turns in rounds (three in the full run, the median shown).
Every message is counted in the server's own record afterwards. At the end
it opens IDLE idle connections to each server, each past STARTTLS and EHLO,
and reports the growth of the server's resident memory per connection.

The output starts with the date, nproc and the load average at start and
end. Environment: BENCH_QUICK=1, BENCH_BUILD, BENCH_IDLE (default 200),
BENCH_KEEP=1. Everything it starts it stops, by pid.
"""
import datetime
import multiprocessing
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the servers and helpers of the plain benchmark)

QUICK = bench.QUICK
IDLE = int(os.environ.get("BENCH_IDLE", "200"))
CONCURRENCY = (1, 10, 50)
MESSAGES = {1: 40, 10: 200, 50: 300} if QUICK else {1: 200, 10: 1000, 50: 1500}
REPEAT = 1 if QUICK else 3
MODES = (("1/sess", 1, False), ("many/sess", 10, True))
BODY = b"Subject: tls bench\r\n\r\n" + b"x" * 998 + b"\r\n"


def make_certificate(directory):
    run = lambda *a: subprocess.run(["openssl", *a], cwd=directory, check=True,
                                    capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
        "/CN=bench CA", "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=bench.example.test",
        "-keyout", "server.key", "-out", "server.csr")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-out", "server.pem")
    with open(os.path.join(directory, "chain.pem"), "wb") as f:
        for name in ("server.pem", "ca.pem"):
            f.write(open(os.path.join(directory, name), "rb").read())
    os.chmod(os.path.join(directory, "server.key"), 0o600)
    return os.path.join(directory, "chain.pem"), os.path.join(directory, "server.key")


class Lines:
    """Reads SMTP replies from a socket (plain or TLS)."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def reply(self):
        while True:
            start = 0
            while True:
                end = self.buf.find(b"\r\n", start)
                if end < 0:
                    break
                line, start = self.buf[start:end], end + 2
                if len(line) >= 4 and line[3:4] == b" ":
                    out, self.buf = self.buf[:start], self.buf[start:]
                    return out
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("closed; got %r" % self.buf)
            self.buf += data

    def cmd(self, line, code):
        self.sock.sendall(line)
        r = self.reply()
        if not r.startswith(code):
            raise RuntimeError("%r -> %r" % (line, r))
        return r


def one_session(port, context, messages, session=None):
    """One session over STARTTLS with `messages` messages; returns the TLS
    session to resume with and whether this one resumed."""
    raw = socket.create_connection(("127.0.0.1", port), 30)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    lines = Lines(raw)
    lines.reply()
    lines.cmd(b"EHLO bench.example.test\r\n", b"250")
    lines.cmd(b"STARTTLS\r\n", b"220")
    tls = context.wrap_socket(raw, server_hostname="bench.example.test", session=session)
    lines = Lines(tls)
    lines.cmd(b"EHLO bench.example.test\r\n", b"250")
    for _ in range(messages):
        lines.cmd(b"MAIL FROM:<a@example.test>\r\n", b"250")
        lines.cmd(b"RCPT TO:<b@example.test>\r\n", b"250")
        lines.cmd(b"DATA\r\n", b"354")
        lines.cmd(BODY + b".\r\n", b"250")
    lines.cmd(b"QUIT\r\n", b"221")
    resumed = tls.session_reused
    kept = tls.session
    tls.close()
    return kept, resumed


def worker(args):
    port, ca, count, per_session, resume, start_at = args
    context = ssl.create_default_context(cafile=ca)
    context.check_hostname = False
    while time.time() < start_at:
        time.sleep(0.001)
    session, sent, resumed = None, 0, 0
    while sent < count:
        n = min(per_session, count - sent)
        kept, again = one_session(port, context, n, session if resume else None)
        session = kept
        sent += n
        resumed += again
    return sent, resumed


def run_case(server, ca, conc, per_session, resume):
    total = MESSAGES[conc]
    share = [total // conc + (1 if i < total % conc else 0) for i in range(conc)]
    before = server.count()[0]
    start_at = time.time() + 0.5
    with multiprocessing.Pool(conc) as pool:
        t0 = time.time()
        results = pool.map(worker, [(server.port, ca, n, per_session, resume, start_at)
                                    for n in share])
        secs = time.time() - max(t0, start_at)
    sent = sum(r[0] for r in results)
    resumed = sum(r[1] for r in results)
    bench.wait_for(lambda: server.count()[0] - before >= sent, 60)
    counted = server.count()[0] - before
    if counted != sent:
        raise RuntimeError("%s counted %d of %d" % (server.name, counted, sent))
    return sent / secs, resumed


def idle_tls(server, ca, count):
    """RSS growth per connection held idle past STARTTLS and EHLO (KiB)."""
    context = ssl.create_default_context(cafile=ca)
    context.check_hostname = False
    bench.wait_for(server.drained, 60)
    base, _ = bench.memory_of(server.server_pids() or server.pids())
    held = []
    try:
        for _ in range(count):
            raw = socket.create_connection(("127.0.0.1", server.port), 30)
            lines = Lines(raw)
            lines.reply()
            lines.cmd(b"EHLO bench.example.test\r\n", b"250")
            lines.cmd(b"STARTTLS\r\n", b"220")
            tls = context.wrap_socket(raw, server_hostname="bench.example.test")
            Lines(tls).cmd(b"EHLO bench.example.test\r\n", b"250")
            held.append(tls)
        time.sleep(1)
        rss, _ = bench.memory_of(server.server_pids() or server.pids())
    finally:
        for s in held:
            s.close()
    return (rss - base) / count


def main():
    work = tempfile.mkdtemp(prefix="berthd-tls-bench.")
    os.chmod(work, 0o755)
    chain, key = make_certificate(work)
    ca = os.path.join(work, "ca.pem")
    os.chmod(key, 0o640)
    shutil.chown(key, group="postfix")  # Postfix reads it as root; keep it from others
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%F %H:%M")
    load0 = os.getloadavg()
    bench.log("tls_bench: %s UTC, nproc %d, load average %.2f %.2f %.2f"
              % ((date, os.cpu_count()) + load0))
    true = shutil.which("true") or "/bin/true"
    berthd = bench.Berthd(work, "berthd-tls", true, False)
    with open(os.path.join(berthd.root, "etc/mail/smtpcnfg"), "a") as f:
        f.write("ESMTP yes\nTLS_CERTIFICATE %s\nTLS_KEY %s\n" % (chain, key))
    postfix = bench.Postfix(work, "postfix-tls", (
        "in_flow_delay = 0\nsmtpd_tls_security_level = may\n"
        "smtpd_tls_chain_files = %s, %s\n" % (key, chain)))
    servers = [berthd, postfix]
    results = {}
    try:
        for s in servers:
            s.start()
        for _ in range(REPEAT):
            for conc in CONCURRENCY:
                for mode, per_session, resume in MODES:
                    for s in servers:
                        rate, resumed = run_case(s, ca, conc, per_session, resume)
                        results.setdefault((s.name, conc, mode), []).append(rate)
                        bench.log("  %s c=%d %s: %.0f msg/s (%d resumed)"
                                  % (s.name, conc, mode, rate, resumed))
        memory = {s.name: idle_tls(s, ca, IDLE) for s in servers}
    finally:
        for s in servers:
            s.stop()
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
    load1 = os.getloadavg()
    print("STARTTLS, %s UTC, nproc %d, load %.2f %.2f %.2f -> %.2f %.2f %.2f, "
          "median of %d" % ((date, os.cpu_count()) + load0 + load1 + (REPEAT,)))
    print("| case | berthd msg/s | postfix msg/s | berthd/postfix |")
    print("|---|---|---|---|")
    for conc in CONCURRENCY:
        for mode, _, _ in MODES:
            b = statistics.median(results[(berthd.name, conc, mode)])
            p = statistics.median(results[(postfix.name, conc, mode)])
            print("| c=%d %s | %.0f | %.0f | %.2f |" % (conc, mode, b, p, b / p))
    print("| idle TLS connection, KiB each | %.1f | %.1f | |"
          % (memory[berthd.name], memory[postfix.name]))


if __name__ == "__main__":
    main()
