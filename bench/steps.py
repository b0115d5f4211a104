#!/usr/bin/python3
"""steps.py — where one message's time goes, step by step, in berthd and in
the fastest Postfix.

Starts berthd (the intake agent, as bench.py's berthd-intake) and a private
Postfix with in_flow_delay = 0 (bench.py's postfix-flow0), then drives each
with C client processes, each sending N messages one per session, and times
every step of the dialogue as the client sees it: the connection up to the
greeting, HELO, MAIL, RCPT, DATA, the message text up to the reply to ".",
QUIT, and the close. It prints the messages per second of the run and each
step's median in microseconds. The step whose median differs most between
the two servers is where the difference in rate lies.

Usage: bench/steps.py [C ...] (default 1 10), N from STEPS_MESSAGES
(default 200 at c=1, 60 per client above). BENCH_BUILD and BENCH_BEFORE (a
third server, berthd-before, of that build directory) as for bench.py.
Needs bench/setup.sh first.
"""
import multiprocessing
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

STEPS = ["connect", "HELO", "MAIL", "RCPT", "DATA", "text+.", "QUIT", "close"]
COMMANDS = (b"HELO steps.example.test\r\n", b"MAIL FROM:<a@example.test>\r\n",
            b"RCPT TO:<%s>\r\n" % bench.RECIPIENT.encode(), b"DATA\r\n",
            b"Subject: steps\r\n\r\n" + b"y" * 1000 + b"\r\n.\r\n", b"QUIT\r\n")


def session(port, times):
    """one session; each step's duration appended to times[step]"""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        f = s.makefile("rb")

        def reply():
            while True:
                line = f.readline()
                if len(line) < 4 or line[3:4] != b"-":
                    return line

        reply()
        marks = [time.perf_counter()]
        for command in COMMANDS:
            s.sendall(command)
            reply()
            marks.append(time.perf_counter())
        f.read()
    marks.append(time.perf_counter())
    previous = start
    for step, mark in enumerate(marks):
        times[step].append(mark - previous)
        previous = mark


def client(args):
    port, count, begin = args
    while time.time() < begin:  # all clients start together
        time.sleep(0.0005)
    times = [[] for _ in STEPS]
    started = time.perf_counter()
    for _ in range(count):
        session(port, times)
    return time.perf_counter() - started, times


def run(port, concurrency, count):
    with multiprocessing.Pool(concurrency) as pool:
        results = pool.map(client, [(port, count, time.time() + 0.3)] * concurrency)
    wall = max(r[0] for r in results)
    steps = [sum((r[1][i] for r in results), []) for i in range(len(STEPS))]
    return concurrency * count / wall, [statistics.median(s) * 1e6 for s in steps]


def main():
    levels = [int(a) for a in sys.argv[1:]] or [1, 10]
    work = tempfile.mkdtemp(prefix="berthd-steps.")
    os.chmod(work, 0o755)  # Postfix's unprivileged processes walk into it
    servers = [bench.Berthd(work, "berthd-intake", shutil.which("true") or "/bin/true",
                            False),
               bench.Postfix(work, "postfix-flow0", "in_flow_delay = 0\n",
                             memory_test=False)]
    if bench.BEFORE:
        servers.insert(1, bench.Berthd(work, "berthd-before", shutil.which("true") or
                                       "/bin/true", False, bench.BEFORE))
    started = []
    try:
        for server in servers:
            server.start()
            started.append(server)
        time.sleep(1)
        print("steps: %s UTC, nproc %d, load average %s; medians in microseconds" % (
            time.strftime("%F %H:%M", time.gmtime()), os.cpu_count() or 0,
            " ".join("%.2f" % x for x in os.getloadavg())))
        for concurrency in levels:
            count = int(os.environ.get("STEPS_MESSAGES", "200" if concurrency == 1 else "60"))
            for server in started:
                rate, medians = run(server.port, concurrency, count)
                print("%-14s c=%-3d %6.0f msg/s  %s" % (
                    server.name, concurrency, rate,
                    "  ".join("%s %5.0f" % (n, m) for n, m in zip(STEPS, medians))))
    finally:
        for server in started:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
