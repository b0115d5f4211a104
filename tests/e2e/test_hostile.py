"""Hostile clients against the real daemon, with small limits set in its
configuration: each gets its reply, the daemon's memory stays bounded, no
spool file is left, and the next honest client is served at once. Also a
sender too slow for its transaction, the lines after a message and QUIT in
one write, and the files an earlier run left in the spool."""

import os
import re
import select
import signal
import socket
import threading
import time
from functools import lru_cache

import pytest

from harness import BERTHD_BIN, FULL_NODE, wait_until
from replies import BAD_SEQUENCE, BYE, GO_AHEAD, OK, UNRECOGNIZED, hello, rcpt_ok

TOO_MANY_RCPTS = b"452 Too many recipients\r\n"
TOO_LARGE = b"552 Message size exceeds fixed maximum message size\r\n"
TOO_MANY_CONNECTIONS = f"421 {FULL_NODE} Too many connections, try again later\r\n".encode()
TIMED_OUT = f"421 {FULL_NODE} Timeout, closing connection\r\n".encode()
GREETING = f"220 {FULL_NODE} Simple Mail Transfer Service Ready\r\n".encode()

MESSAGE_SIZE = 64 * 1024
RECIPIENTS = 10
CONNECTIONS = 8
PER_CLIENT = 3
# The floods of bad commands here are about the output they leave waiting,
# not about their number: that limit is off.
LIMITS = (f"LOG_MASK everything\nMAX_MESSAGE_SIZE {MESSAGE_SIZE}\n"
          f"MAX_RECIPIENTS {RECIPIENTS}\nMAX_CONNECTIONS {CONNECTIONS}\n"
          f"MAX_CONNECTIONS_PER_CLIENT {PER_CLIENT}\nMAX_JUNK_COMMANDS 0\n")
# More than the daemon may hold of what one client sends: well beyond the
# default envelope size of 256 KiB and the message size above.
MEMORY_BOUND_KIB = 32 * 1024
NOT_LOOPBACK_EXEMPT = "127.0.0.2"  # a loopback address held to the per-client limit


def vm_rss_kib(pid):
    m = re.search(r"^VmRSS:\s+(\d+) kB", open(f"/proc/{pid}/status").read(), re.M)
    return int(m.group(1))


@lru_cache(maxsize=None)
def sanitized():
    """A daemon built with AddressSanitizer keeps freed memory in quarantine,
    so its resident size says nothing about what it holds."""
    return b"__asan_init" in BERTHD_BIN.read_bytes()


def open_transaction(c, rcpts=("<bob@example.test>",)):
    c.cmd("HELO client")
    assert c.cmd("MAIL FROM:<eve@example.test>").startswith(b"250 ")
    for r in rcpts:
        assert c.cmd(f"RCPT TO:{r}") == rcpt_ok(r)


def serves_honestly(d):
    c = d.client()
    open_transaction(c)
    assert c.cmd("DATA") == GO_AHEAD
    c.send("Subject: honest\r\n\r\nhello\r\n")
    assert c.cmd(".") == OK
    assert c.cmd("QUIT") == BYE


def queued_data(d):
    """The text of the one queued message, after its Received line."""
    _, _, data = d.queued()
    return data.read_bytes().split(b"\n", 1)[1]


# ------------------------------------------------------------- the cases

def too_many_recipients(d):
    c = d.client()
    open_transaction(c, rcpts=[])
    replies = [c.cmd(f"RCPT TO:<r{i}@example.test>") for i in range(RECIPIENTS + 2)]
    assert replies[:RECIPIENTS] == [rcpt_ok(f"<r{i}@example.test>") for i in range(RECIPIENTS)]
    assert replies[RECIPIENTS:] == [TOO_MANY_RCPTS] * 2
    assert c.cmd("DATA") == GO_AHEAD
    assert c.cmd(".") == OK
    assert c.cmd("QUIT") == BYE


def recipients_of_60_kib(d):
    """The envelope (256 KiB by default) takes four; 2,000 are sent."""
    c = d.client()
    open_transaction(c, rcpts=[])
    big = [f"<{i:04d}{'x' * 60000}@example.test>" for i in range(2000)]
    for start in range(0, len(big), 50):
        c.send("".join(f"RCPT TO:{r}\r\n" for r in big[start:start + 50]))
    replies = [c.reply(timeout=30) for _ in big]
    # The reply is cut to its buffer; the recipient is whole in the message.
    assert [r[:9] for r in replies[:4]] == [f"250 <{i:04d}".encode() for i in range(4)]
    assert set(replies[4:]) == {TOO_MANY_RCPTS}
    assert c.cmd("RSET") == b"250 Reset state\r\n"
    assert c.cmd("QUIT") == BYE


def oversize_message(d):
    c = d.client()
    open_transaction(c)
    assert c.cmd("DATA") == GO_AHEAD
    line = b"y" * 998 + b"\r\n"
    for _ in range(4096):  # 4 MiB
        c.send(line)
    c.send(b"QUIT\r\n")  # text still, not a command
    assert c.pending() == b""  # no reply before the final dot
    sizes = [os.path.getsize(d.data_dir / n) for n in d.data_files()]
    assert len(sizes) == 1 and sizes[0] <= MESSAGE_SIZE + 1024, sizes
    assert c.cmd(".") == TOO_LARGE
    assert d.data_files() == []
    assert c.cmd("QUIT") == BYE
    d.wait_log("refused: more than 65536 bytes.")


def many_from_one_address(d):
    held = [d.client(source=NOT_LOOPBACK_EXEMPT) for _ in range(PER_CLIENT)]
    assert {c.greeting.split(b" ")[0] for c in held} == {b"220"}
    over = d.client(source=NOT_LOOPBACK_EXEMPT, read_greeting=False)
    assert over.read_to_close() == TOO_MANY_CONNECTIONS
    d.wait_log(f"Too many connections, refusing {NOT_LOOPBACK_EXEMPT}.")
    # 127.0.0.1 is not held to the per-client limit.
    local = [d.client() for _ in range(PER_CLIENT + 1)]
    assert {c.greeting.split(b" ")[0] for c in local} == {b"220"}
    for c in held + local:
        assert c.cmd("QUIT") == BYE
        c.read_to_close()


def too_many_in_all(d):
    held = [d.client() for _ in range(CONNECTIONS)]
    over = d.client(read_greeting=False)
    assert over.read_to_close() == TOO_MANY_CONNECTIONS
    # A session that ends makes room.
    assert held[0].cmd("QUIT") == BYE
    held[0].read_to_close()
    held[0] = d.client()
    for c in held:
        assert c.cmd("QUIT") == BYE
        c.read_to_close()


def smuggling(separator):
    """A second transaction after a "." that a bare line feed ends or
    follows: it stays text of the one message."""
    def case(d):
        d.stub_hold()
        queued_before = len(d.log_lines("queued message from"))
        c = d.client()
        open_transaction(c)
        assert c.cmd("DATA") == GO_AHEAD
        c.send(b"first\r\n" + separator
               + b"MAIL FROM:<forged@example.test>\r\nRCPT TO:<bob@example.test>\r\n"
                 b"DATA\r\nforged text\r\n")
        assert c.cmd(".") == OK
        assert c.cmd("QUIT") == BYE
        text = queued_data(d)
        assert text.startswith(b"first\n")
        assert b"\nMAIL FROM:<forged@example.test>\nRCPT TO:<bob@example.test>\n" \
               b"DATA\nforged text\n" in text
        assert len(d.log_lines("queued message from")) == queued_before + 1
        d.stub_release()
    return case


def nul_in_commands(d):
    c = d.client()
    assert c.cmd(b"NO\0OP") == OK
    assert c.cmd(b"HELO cli\0ent") == hello("client (127.0.0.1)")
    c.send(b"\0\0")
    assert c.cmd(b"QUIT") == BYE


def nul_in_data(d):
    d.stub_hold()
    c = d.client()
    open_transaction(c)
    assert c.cmd("DATA") == GO_AHEAD
    c.send(b"Subject: nul\r\n\r\nbefore\0after\r\n\0\r\nlast\r\n")
    assert c.cmd(".") == OK
    assert queued_data(d) == b"Subject: nul\n\nbeforeafter\n\nlast\n"
    assert c.cmd("QUIT") == BYE
    d.stub_release()


def unread_replies(d):
    """Tiny bad commands sent without reading a reply, until the daemon
    stops taking them (its output full): then the client reads, and every
    line is answered, in order, and the QUIT after them."""
    # A small receive buffer, so that the kernel takes little of the replies.
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", d.port))
    sock.setblocking(False)
    block = b"x\n" * 32768
    sent = 0
    while sent < (64 << 20) and select.select([], [sock], [], 0.5)[1]:
        try:
            sent += sock.send(block[sent % len(block):])
        except BlockingIOError:
            pass
    lines = (sent + 1) // 2
    print(f"unread-replies: {lines} lines taken, VmRSS {vm_rss_kib(d.pid)} KiB "
          "while the replies wait")
    sock.settimeout(60)
    rest = b"\n" * (sent % 2) + b"QUIT\r\n"
    sender = threading.Thread(target=sock.sendall, args=(rest,))
    sender.start()
    pieces = []
    while piece := sock.recv(1 << 20):
        pieces.append(piece)
    sender.join()
    sock.close()
    got = b"".join(pieces)
    assert got.count(UNRECOGNIZED) == lines
    assert got.startswith(GREETING) and got[len(GREETING):] == UNRECOGNIZED * lines + BYE


CASES = {
    "too-many-recipients": too_many_recipients,
    "2000-recipients-of-60-KiB": recipients_of_60_kib,
    "oversize-message": oversize_message,
    "too-many-from-one-address": many_from_one_address,
    "too-many-in-all": too_many_in_all,
    "LF-dot-LF": smuggling(b"\n.\n"),
    "CRLF-dot-LF": smuggling(b".\n"),
    "LF-dot-CRLF": smuggling(b"\n.\r\n"),
    "NUL-in-commands": nul_in_commands,
    "NUL-in-data": nul_in_data,
    "unread-replies": unread_replies,
}


@pytest.mark.parametrize("name", CASES)
def test_hostile_session(make_daemon, name):
    d = make_daemon()
    d.write_config(LIMITS)
    d.start()
    serves_honestly(d)
    wait_until(d.spool_empty, 5, "the honest message to be delivered")
    before = vm_rss_kib(d.pid)
    CASES[name](d)
    for c in d.clients:
        c.close()
    d.clients = []
    wait_until(d.spool_empty, 10, "the spool to be empty")
    after = vm_rss_kib(d.pid)
    print(f"{name}: VmRSS {before} KiB before, {after} KiB after")  # shown with -s
    if not sanitized():
        assert after - before < MEMORY_BOUND_KIB, f"the daemon grew by {after - before} KiB"
    serves_honestly(d)
    wait_until(d.spool_empty, 5, "the honest message to be delivered")


# Each of these between two lines of text is text, never the end of the
# data: a NUL anywhere in CR LF "." CR LF, or a CR or LF alone.
FALSE_ENDINGS = [
    b"\r\0\n.\r\n", b"\r\n\0.\r\n", b"\r\n.\0\r\n", b"\r\n.\r\0\n",
    b"\n.\n", b"\n.\r\n", b"\n.\r", b"\r.\r", b"\r.\r\n", b"\r.\n",
    b"\r\n.\n", b"\r\n.\r", b"\n\r.\r\n", b"\r\n\r.\r\n", b"\r\n.\r\r\n", b"\r\n.\n\r\n",
]


def test_no_nul_or_bare_line_end_ends_the_data(make_daemon):
    d = make_daemon()
    d.start()
    d.stub_exit(1)  # every message stays in the queue, to be read
    for ending in FALSE_ENDINGS:
        c = d.client()
        open_transaction(c)
        assert c.cmd("DATA") == GO_AHEAD
        c.send(b"Subject: smuggling\r\n\r\nfirst" + ending
               + b"MAIL FROM:<ceo@example.test>\r\nRCPT TO:<bob@example.test>\r\n"
                 b"DATA\r\nFrom: ceo@example.test\r\n\r\nSMUGGLED\r\n")
        assert c.cmd(".") == OK, ending
        assert c.cmd("QUIT") == BYE
        c.close()
    d.wait_settled()
    stored = [(d.data_dir / n).read_bytes() for n in d.data_files()]
    assert len(stored) == len(FALSE_ENDINGS)
    assert len(d.log_lines("queued message from")) == len(FALSE_ENDINGS)
    for text in stored:
        assert b"\0" not in text
        assert b"\nSMUGGLED\n" in text and b"Subject: smuggling\n" in text


def test_one_recipient_a_thousand_times_is_delivered_once(make_daemon, real_agent,
                                                          ordinary_user):
    d = make_daemon(agent=real_agent, user=ordinary_user)
    d.start()
    c = d.client()
    open_transaction(c, rcpts=[])
    c.send("RCPT TO:<bob@example.test>\r\n" * 1000)
    replies = [c.reply() for _ in range(1000)]
    assert set(replies) == {rcpt_ok("<bob@example.test>")}
    assert c.cmd("RCPT TO:<bob@example.test>") == TOO_MANY_RCPTS  # the 1,001st
    assert c.cmd("DATA") == GO_AHEAD
    c.send("Subject: once\r\n\r\n" + ("z" * 98 + "\r\n") * 1000)
    assert c.cmd(".") == OK
    box = d.mail_dir / "bob"
    wait_until(d.spool_empty, 20, "the message to be delivered")
    assert box.read_text().count("\nSubject: once\n") == 1


def test_a_sender_too_slow_for_its_transaction_is_timed_out(make_daemon):
    d = make_daemon()
    d.write_config("LOG_MASK everything\nMAX_TRANSACTION_TIME 1\n")
    d.start()
    c = d.client()
    began = time.monotonic()
    open_transaction(c)
    assert c.cmd("DATA") == GO_AHEAD
    c.send("a line\r\n")
    assert len(d.data_files()) == 1
    # Once its time is over, a tick (SIGALRM makes one at once) ends it.
    wait_until(lambda: time.monotonic() - began > 1.5, 5, "the transaction's time to pass")
    c.send("another line\r\n")
    d.signal(signal.SIGALRM)
    assert c.read_to_close() == TIMED_OUT
    d.wait_log("Timeout, closing connection from 127.0.0.1.")
    wait_until(lambda: d.data_files() == [], 5, "the unfinished data file to go")
    serves_honestly(d)


TOO_MANY_COMMANDS = f"421 {FULL_NODE} Too many commands, closing connection\r\n".encode()


def test_sessions_that_never_end_are_ended(make_daemon):
    """NOOP after NOOP is answered up to MAX_JUNK_COMMANDS; a client that
    keeps itself busy, or trickles an unfinished line, lives at most
    MAX_SESSION_TIME."""
    d = make_daemon()
    d.write_config("LOG_MASK everything\nMAX_JUNK_COMMANDS 5\nMAX_SESSION_TIME 2\n")
    d.start()
    c = d.client()
    assert [c.cmd("NOOP") for _ in range(5)] == [OK] * 5
    c.send(b"NOOP\r\nQUIT\r\n")
    assert c.read_to_close() == TOO_MANY_COMMANDS
    d.wait_log("Too many commands, closing connection from 127.0.0.1.")

    began = time.monotonic()
    busy, trickle = d.client(), d.client()
    busy.cmd("HELO client")
    trickle.send(b"HELO cli")
    wait_until(lambda: time.monotonic() - began > 2.5, 5, "the sessions' time to pass")
    busy.cmd("RSET")
    trickle.send(b"e")
    d.signal(signal.SIGALRM)  # a tick at once
    assert busy.read_to_close() == TIMED_OUT
    assert trickle.read_to_close() == TIMED_OUT
    serves_honestly(d)


OUT_OF_MEMORY = f"421 {FULL_NODE} Insufficient system storage, closing connection\r\n".encode()


def test_one_memory_budget_for_all_sessions(make_daemon):
    """Forty clients, each with an envelope of 200 KB and 60 KB of an
    unfinished line, pass a budget of 4 MiB together: the largest are closed
    with 421, and an honest client beside them is served."""
    d = make_daemon()
    d.write_config(f"LOG_MASK everything\nMAX_SESSION_MEMORY {4 << 20}\n")
    d.start()
    flood = []
    for i in range(40):
        c = d.client()
        rcpts = b"".join(b"RCPT TO:<" + b"r" * 990 + b"%03d@example.test>\r\n" % n
                         for n in range(200))
        c.send(b"HELO flood\r\nMAIL FROM:<eve@example.test>\r\n" + rcpts + b"x" * 60000)
        flood.append(c)
    began = time.monotonic()
    serves_honestly(d)
    print(f"memory budget: honest client served in {time.monotonic() - began:.3f} s, "
          f"VmRSS {vm_rss_kib(d.pid)} KiB")
    d.wait_log("Insufficient system storage, closing connection from 127.0.0.1.")
    closed = [c for c in flood if OUT_OF_MEMORY in c.pending(0.05)]
    assert 0 < len(closed) < len(flood)


def test_the_lines_after_a_message_and_quit_are_answered(daemon):
    """They wait while the message is put on disk, and are answered then as
    they would have been at once."""
    d = daemon
    c = d.client()
    open_transaction(c)
    assert c.cmd("DATA") == GO_AHEAD
    c.send(b"text\r\n.\r\nQUIT\r\nNOOP\r\nRSET\r\n")
    assert c.read_to_close() == OK + BYE + BAD_SEQUENCE + BAD_SEQUENCE


def test_files_left_by_an_earlier_run_are_removed_at_start(make_daemon):
    d = make_daemon()
    data, incoming = d.data_dir, d.incoming_dir
    long_ago = time.time() - 3600

    def plant(path, text="", mtime=None):
        path.write_text(text)
        if mtime:
            os.utime(path, (mtime, mtime))

    plant(data / "D.queued", "Received: x\n\nqueued\n")
    plant(incoming / "C.queued", f"DATA\t{data}/D.queued\nSENDER\t<a@b>\nRCPT\t<c@d>\n")
    plant(data / "D.held", "Received: x\n\nheld by the operator\n", long_ago)
    plant(incoming / "H.held", f"DATA\t{data}/D.held\nSENDER\t<a@b>\nRCPT\t<c@d>\n", long_ago)
    plant(data / "D.rewrite", "Received: x\n\nbeing rewritten\n")
    plant(incoming / "T.rewrite", f"DATA\t{data}/D.rewrite\nSENDER\t<a@b>\nRCPT\t<c@d>\n")
    plant(data / "D.stale", "Received: x\n\nnever ended\n", long_ago)
    plant(data / "D.fresh", "Received: x\n\nnamed by nothing\n")
    plant(incoming / "T.stale", f"DATA\t{data}/D.stale\nSENDER\t<a@b>\n", long_ago)
    d.stub_exit(1)  # the queued message stays for the check
    d.start()
    d.wait_log("removed left-over file")
    # The agent's line is logged once its start is reported back to the loop.
    d.wait_log("vudeZararad -C")
    assert d.data_files() == ["D.held", "D.queued", "D.rewrite"]
    assert sorted(d.control_files()) == ["C.queued", "H.held", "T.rewrite"]
    log = d.log_text()
    for gone in (f"{data}/D.stale", f"{data}/D.fresh", f"{incoming}/T.stale"):
        assert f"removed left-over file {gone}." in log
    assert log.index("removed left-over file") < log.index("vudeZararad -C")
