#!/usr/bin/python3
"""flood.py — what clients that send many bad commands and read none of the
replies make the daemon hold, by hand (not a test).

Starts the daemon as soak.py does and opens FLOOD_CONNECTIONS (50 by default,
the most that one address may hold) connections from 127.0.0.2. Each sends
FLOOD_BYTES (512 KiB) of two-byte bad commands ("x" and a line feed), then
reads nothing (soak.py's Unread clients, with a receive buffer of 4 KiB)
until the daemon's VmRSS has stopped growing. Then every client sends QUIT
and reads to the end, and must have one "500 Syntax error, command
unrecognized" per line, in order, and the reply to its QUIT. Prints VmRSS at
start, while the replies wait (and its peak) and after the connections have
ended; exits 1 when a client was not answered in full, 2 when the daemon
cannot be started. The daemon runs with MAX_JUNK_COMMANDS 0: what is measured
is the output that waits, not the limit on commands that move no mail (which
would end each client after 100 of them).

usage: flood.py [BERTHD [AGENT]]   (default as soak.py)
       environment: FLOOD_CONNECTIONS, FLOOD_BYTES
"""
import os
import sys
import threading
import time

from soak import Unread, run, vm_rss_kib

CONNECTIONS = int(os.environ.get("FLOOD_CONNECTIONS", 50))
FLOOD_BYTES = int(os.environ.get("FLOOD_BYTES", 512 * 1024))
SOURCE = "127.0.0.2"  # held to the per-client limit, as 127.0.0.1 is not
SETTLE_SECONDS = 3.0  # VmRSS unchanged this long: the daemon holds what it will
PLATEAU_LIMIT = 60.0


def plateau(pid):
    """VmRSS once it has not changed for SETTLE_SECONDS, and its peak."""
    peak = last = vm_rss_kib(pid)
    since = time.monotonic()
    deadline = since + PLATEAU_LIMIT
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = vm_rss_kib(pid)
        peak = max(peak, now)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= SETTLE_SECONDS:
            break
    return last, peak


def all_at_once(clients, step):
    threads = [threading.Thread(target=step, args=(c,), daemon=True) for c in clients]
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)


def flood(d):
    print(f"{CONNECTIONS} connections from {SOURCE}, {FLOOD_BYTES} bytes of "
          f"{Unread.BAD!r} each, replies not read")
    start_rss = vm_rss_kib(d.pid)
    clients = [Unread(d.port, SOURCE) for _ in range(CONNECTIONS)]
    all_at_once(clients, lambda c: c.flood(FLOOD_BYTES))
    held, peak = plateau(d.pid)
    began = time.monotonic()
    answered = {}
    all_at_once(clients, lambda c: answered.update({c: c.answered()}))
    read_for = time.monotonic() - began
    time.sleep(1)
    end_rss = vm_rss_kib(d.pid)
    # "<n> answered": every line and the QUIT; a 421 or a cut shows after it.
    full = sum(1 for c in clients if answered.get(c, "").endswith(" answered"))
    print(f"VmRSS:     {start_rss} KiB at start, {held} KiB while the replies wait "
          f"(peak {peak} KiB, {(peak - start_rss) / max(1, CONNECTIONS):.0f} KiB "
          f"a connection), {end_rss} KiB after the connections ended")
    print(f"replies:   {full} of {len(clients)} clients answered in full "
          f"({sum(c.sent for c in clients) // len(Unread.BAD)} lines) in {read_for:.1f} s")
    return [] if full == len(clients) else [f"{len(clients) - full} clients not answered in full"]


if __name__ == "__main__":
    sys.exit(run("flood", flood, config="MAX_JUNK_COMMANDS 0\n"))
