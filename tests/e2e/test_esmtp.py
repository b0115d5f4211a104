"""The extended dialogue without TLS: EHLO and its keywords, the MAIL and
RCPT parameters, pipelined groups, the trace line as mail parsers read it,
the queue id of the final reply, and real clients with ESMTP on and off."""

import email
import email.policy
import email.utils
import re
import shutil
import smtplib
import subprocess
import time

import pytest

from harness import FULL_NODE, NODE, wait_until
from replies import GO_AHEAD, UNRECOGNIZED, hello, rcpt_ok, sender_ok
from test_berthctl import berthctl
from tls_files import make_certificates, tls_config

UNKNOWN_PARAM = b"555 MAIL FROM/RCPT TO parameters not recognized or not implemented\r\n"
TOO_LARGE = b"552 Message size exceeds fixed maximum message size\r\n"


@pytest.fixture
def esmtp(make_daemon):
    """A daemon with the extended dialogue on and a 1000-byte message limit,
    whose stub agent leaves every message queued."""
    d = make_daemon()
    d.write_config("LOG_MASK everything\nESMTP yes\nMAX_MESSAGE_SIZE 1000\n")
    d.stub_exit(75)
    d.start()
    return d


def ehlo_reply(name):
    return (f"250-{FULL_NODE} Hello {name}, pleased to meet you\r\n"
            "250-PIPELINING\r\n250-SIZE 1000\r\n250 8BITMIME\r\n").encode()


def test_ehlo_and_parameters(esmtp):
    c = esmtp.client()
    assert c.cmd("EHLO client") == ehlo_reply("client (127.0.0.1)")
    for line, reply in [
            ("MAIL FROM:<a@b> SIZE=1001", TOO_LARGE),
            ("MAIL FROM:<a@b> SMTPUTF8", UNKNOWN_PARAM),
            ("MAIL FROM:<a@b> BODY=BINARYMIME", UNKNOWN_PARAM),
            ("MAIL FROM:<a@b> SIZE=900 BODY=8BITMIME", sender_ok("<a@b>")),
            ("RCPT TO:<c@d> NOTIFY=NEVER", UNKNOWN_PARAM),
            ("RCPT TO:<c@d>", rcpt_ok("<c@d>"))]:
        assert c.cmd(line) == reply, line
    # HELO goes back to the HELO dialogue: parameters are ignored.
    assert c.cmd("HELO client") == hello("client (127.0.0.1)")
    assert c.cmd("MAIL FROM:<a@b> SIZE=5000") == sender_ok("<a@b>")


def test_pipelined_group_is_answered_in_order(esmtp):
    c = esmtp.client()
    c.send(b"EHLO client\r\nMAIL FROM:<a@b> BODY=8BITMIME\r\nRCPT TO:<c@d>\r\n"
           b"RCPT TO:<e@f> X=1\r\nRCPT TO:<e@f>\r\nDATA\r\n")
    expected = [ehlo_reply("client (127.0.0.1)"), sender_ok("<a@b>"), rcpt_ok("<c@d>"),
                UNKNOWN_PARAM, rcpt_ok("<e@f>"), GO_AHEAD]
    got = b""
    deadline = time.monotonic() + 5
    while len(got) < len(b"".join(expected)) and time.monotonic() < deadline:
        got += c.reply()
    assert got == b"".join(expected)


def test_trace_line_and_queue_id(esmtp):
    text = "Subject: eight bits\r\n\r\ncaf\u00e9\r\n".encode()
    with smtplib.SMTP("127.0.0.1", esmtp.port, local_hostname="client.example",
                      timeout=5) as s:
        code, _ = s.ehlo()
        assert code == 250 and s.has_extn("8bitmime") and s.has_extn("pipelining")
        assert int(s.esmtp_features["size"]) == 1000
        assert s.mail("<a@b>", ["BODY=8BITMIME", "SIZE=%d" % len(text)])[0] == 250
        assert s.rcpt("<c@d>")[0] == 250
        code, reply = s.data(text)
    assert code == 250
    m = re.fullmatch(rb"OK id=(\w+)", reply)
    assert m, reply
    queue_id = m.group(1).decode()
    control, _, data = esmtp.queued()
    listing = berthctl(esmtp.root, "queue").stdout.decode()
    assert f"id   {queue_id}," in listing, listing
    # One id for the message: its control file, its data file, its trace.
    assert (control.name, data.name) == ("C." + queue_id, "D." + queue_id)

    message = email.message_from_bytes(data.read_bytes(), policy=email.policy.default)
    assert message["Subject"] == "eight bits"
    received = str(message["Received"])
    clauses, _, date = received.rpartition(";")
    assert re.fullmatch(
        rf"from client\.example \(127\.0\.0\.1\)\s+by {re.escape(FULL_NODE)} with ESMTP"
        rf"\s+id {data.name[2:]} for <c@d>", clauses), received
    when = email.utils.parsedate_to_datetime(date.strip())
    assert when.tzinfo is not None and re.search(r" \d{4} ", date), date
    assert abs(time.time() - when.timestamp()) < 120


def test_swaks_with_esmtp_off_falls_back_to_helo(daemon):
    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(daemon.port),
                        "--helo", "client.example", "--from", "a@example.test",
                        "--to", "b@example.test", "--timeout", "10"],
                       capture_output=True, timeout=60)
    out = r.stdout.decode(errors="replace")
    assert r.returncode == 0, out
    assert "<** 500 Syntax error, command unrecognized" in out
    assert f"<-  250 {NODE} Hello client.example (127.0.0.1)" in out
    assert re.search(r"<-  250 OK\r?\n", out), out


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("tls"), FULL_NODE)


def test_tls_files_that_do_not_load_leave_starttls_off(make_daemon, certificates,
                                                      tmp_path):
    readable = tmp_path / "readable.key"
    readable.write_bytes(certificates["key"].read_bytes())
    readable.chmod(0o644)
    d = make_daemon()
    d.write_config(tls_config(dict(certificates, key=readable)))
    checked = berthctl(d.root, "config")
    assert checked.returncode == 1
    assert b"others may read or write it (chmod o-rw); the daemon runs without STARTTLS" \
        in checked.stderr, checked.stderr
    d.start()
    d.wait_log(f"STARTTLS is off: TLS_KEY {readable}: others may read or write it")
    assert b"berthd: STARTTLS is off" in (d.base / "daemon.out").read_bytes()
    c = d.client()
    reply = c.cmd("EHLO client")
    assert reply.startswith(b"250-") and b"STARTTLS" not in reply
    assert c.cmd("STARTTLS") == b"454 TLS not available due to temporary reason\r\n"


def test_a_pipelined_group_leaves_in_one_send(esmtp, tmp_path):
    """The replies of a group that waits for the disk (MAIL's data file) in
    its middle still leave together: counted as the daemon's sends."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    trace = tmp_path / "sends"
    strace = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=sendto,sendmsg,write",
                               "-o", str(trace), "-p", str(esmtp.pid)],
                              stderr=subprocess.PIPE)
    try:
        # Attached once a send of the daemon's shows up in the trace.
        wait_until(lambda: esmtp.client().cmd("NOOP") and trace.exists()
                   and "sendto(" in trace.read_text(), 10, "strace to attach")
        c = esmtp.client()
        start = len(trace.read_text())
        c.send(b"EHLO client\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nRCPT TO:<e@f>\r\n"
               b"DATA\r\n")
        for _ in range(5):
            c.reply()
        assert c.pending() == b""
    finally:
        strace.terminate()
        strace.wait(10)
    sends = [line for line in trace.read_text()[start:].splitlines()
             if re.search(r"\bsend(to|msg)\(", line)]
    assert len(sends) == 1, sends
    assert '"250-' in sends[0], sends
