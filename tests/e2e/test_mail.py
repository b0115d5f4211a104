"""Mail transactions end to end: replies, the data and control files, the
delivery agent's start and end, the queue run at start-up, and the real
agent delivering into a mailbox."""

import os
import re
import shutil
import smtplib
import stat
import subprocess
import time
from datetime import datetime, timezone

import pytest

from harness import FULL_NODE, wait_until
from replies import BAD_SEQUENCE, BYE, GO_AHEAD, OK, REFUSED, hello, rcpt_ok, sender_ok

MONTHS = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN",
          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"]
RECEIVED = re.compile(
    r"Received: from (?P<helo>.*) by (?P<node>\S+) ; (?P<day>\d{1,2}) (?P<mon>[A-Z]{3}) "
    r"(?P<yy>\d\d) (?P<h>\d\d):(?P<m>\d\d):(?P<s>\d\d) (?P<zone>\S+)\n")


def send_message(c, sender="<a@b>", rcpts=("<c@d>",), lines=("Subject: t", "", "body")):
    """Runs one whole transaction on an open session; returns the reply to
    the final dot."""
    assert c.cmd(f"MAIL FROM:{sender}") == sender_ok(sender)
    for r in rcpts:
        assert c.cmd(f"RCPT TO:{r}") == rcpt_ok(r)
    assert c.cmd("DATA") == GO_AHEAD
    c.send("".join(line + "\r\n" for line in lines))
    return c.cmd(".")


def check_received_line(line, helo, since, until):
    m = RECEIVED.fullmatch(line)
    assert m, line
    assert m["helo"] == helo and m["node"] == FULL_NODE and m["zone"] == "UTC"
    when = datetime(2000 + int(m["yy"]), MONTHS.index(m["mon"]) + 1, int(m["day"]),
                    int(m["h"]), int(m["m"]), int(m["s"]), tzinfo=timezone.utc)
    # In whole seconds: the daemon's time() follows the system's coarse
    # clock, which may still show the second before the one Python sees.
    assert int(since) - 1 <= when.timestamp() <= int(until) + 1
    assert str(int(m["day"])) == m["day"], "day of month without a leading zero"


def queued(d):
    """(control path, control text, data path, data text) of the one queued
    message, the paths as text (as the agent's argv has them)."""
    control, text, data = d.queued()
    with open(data, newline="") as f:
        return str(control), text, str(data), f.read()


@pytest.fixture
def held(daemon):
    """A daemon whose stub agent waits until released."""
    daemon.stub_hold()
    return daemon


@pytest.mark.parametrize("setup, line, reply", [
    ([], "MAIL FROM:<a@b>", sender_ok("<a@b>")),
    ([], "mail from: <a@b> SIZE=10 BODY=8BITMIME", sender_ok("<a@b>")),
    ([], "MAIL FROM:a@b", sender_ok("a@b")),
    ([], "MAIL FROM:<>", sender_ok("<>")),
    ([], "SAML FROM:<a@b>", sender_ok("<a@b>")),
    ([], "SOML FROM:<a@b>", sender_ok("<a@b>")),
    ([], "MAIL FROM:", b"501 No Sender specified.\r\n"),
    ([], "MAIL <a@b>", b"501 No Sender specified.\r\n"),
    ([], "RCPT TO:<c@d>", BAD_SEQUENCE),
    ([], "DATA", BAD_SEQUENCE),
    (["MAIL FROM:<a@b>"], "RCPT TO:<c@d>", rcpt_ok("<c@d>")),
    (["MAIL FROM:<a@b>"], "rcpt to: c@d NOTIFY=NEVER", rcpt_ok("c@d")),
    (["MAIL FROM:<a@b>"], "RCPT TO:", b"501 No recipient specified.\r\n"),
    (["MAIL FROM:<a@b>"], "DATA", BAD_SEQUENCE),
    (["MAIL FROM:<a@b>", "RCPT TO:<c@d>"], "RCPT TO:<e@f>", rcpt_ok("<e@f>")),
    (["MAIL FROM:<a@b>", "RCPT TO:<c@d>"], "MAIL FROM:<x@y>", BAD_SEQUENCE),
    (["MAIL FROM:<a@b>", "RCPT TO:<c@d>"], "DATA", GO_AHEAD),
])
def test_transaction_replies(daemon, setup, line, reply):
    c = daemon.client()
    c.cmd("HELO client")
    for s in setup:
        assert c.cmd(s).startswith(b"250 ")
    assert c.cmd(line) == reply


def test_raw_transaction_and_the_next_one(held):
    c = held.client()
    c.cmd("HELO client")
    since = time.time()
    assert send_message(c, lines=["Subject: raw", "", "hello"]) == OK
    until = time.time()
    _, _, _, data = queued(held)
    first, rest = data.split("\n", 1)
    check_received_line(first + "\n", "client (127.0.0.1)", since, until)
    assert rest == "Subject: raw\n\nhello\n"
    # The session is ready for the next message at once.
    assert c.cmd("MAIL FROM:<a@b>") == sender_ok("<a@b>")
    assert c.cmd("QUIT") == BYE
    wait_until(lambda: len(held.data_files()) == 1, 5, "the open message to go")


def test_whole_transaction_in_one_packet(held):
    c = held.client()
    c.send(b"HELO client\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n"
           b"QUIT\r\nRSET\r\n.\r\nQUIT\r\n")
    assert c.read_to_close() == (
        hello("client (127.0.0.1)") + sender_ok("<a@b>") + rcpt_ok("<c@d>") + GO_AHEAD
        + OK + BYE)
    _, _, _, data = queued(held)
    assert data.split("\n", 1)[1] == "QUIT\nRSET\n"


@pytest.mark.parametrize("lines, stored", [
    ([], ""),
    (["..", ". ", "..x", ".x", "x.", "...", ""], ".\n \n.x\nx\nx.\n..\n\n"),
    (["QUIT", "RSET", "MAIL FROM:<z@z>", "HELO", "  indented"],
     "QUIT\nRSET\nMAIL FROM:<z@z>\nHELO\n  indented\n"),
    (["a\rb", "tab\there", "%s%n%d"], "a\rb\ntab\there\n%s%n%d\n"),
], ids=["dot-alone", "dots", "commands-are-text", "raw-bytes"])
def test_data_lines_stored(held, lines, stored):
    c = held.client()
    c.cmd("HELO client")
    assert send_message(c, lines=lines) == OK
    _, _, _, data = queued(held)
    first, rest = data.split("\n", 1)
    assert RECEIVED.fullmatch(first + "\n")
    assert rest == stored


def test_queued_files_while_the_agent_runs(held):
    c = held.client()
    c.cmd("HELO client")
    assert send_message(c, rcpts=["<c@d>", "<e@f>", "<c@d>"]) == OK
    control, text, data, _ = queued(held)
    assert os.path.dirname(data) == str(held.data_dir)
    assert os.path.basename(data).startswith("D.")
    assert text == f"DATA\t{data}\nSENDER\t<a@b>\nRCPT\t<c@d>\nRCPT\t<e@f>\nRCPT\t<c@d>\n"
    assert not [n for n in held.control_files() if n.startswith("T.")]
    for path in (control, data):
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o660, path
    [run] = held.wait_agent_runs(1)
    assert run["argv"] == ["vudeZararad", "-C", control]
    # The agent's line is logged once its start is reported back to the loop.
    held.wait_log(f"vudeZararad -C {control}")
    log = held.log_text()
    assert "incoming message from <a@b> via 127.0.0.1." in log
    assert "queued message from <a@b>, to { <c@d> <e@f> <c@d> }" in log
    held.stub_release()
    wait_until(held.spool_empty, 5, "the spool files to be removed")


def test_long_addresses_and_many_recipients(held):
    sender = "<" + "s" * 3000 + "@example.test>"
    rcpts = [f"<r{i:03d}{'x' * 200}@example.test>" for i in range(60)]
    c = held.client()
    c.cmd("HELO client")
    reply = c.cmd(f"MAIL FROM:{sender}")
    assert reply.startswith(b"250 <sss") and len(reply) <= 514
    for r in rcpts:
        reply = c.cmd(f"RCPT TO:{r}")
        assert reply == rcpt_ok(r)
    assert c.cmd("DATA") == GO_AHEAD
    assert c.cmd(".") == OK
    _, text, data, _ = queued(held)
    assert text == f"DATA\t{data}\nSENDER\t{sender}\n" + "".join(
        f"RCPT\t{r}\n" for r in rcpts)
    line = [m for _, m in held.log_lines("queued message from <sss")]
    assert len(line) == 1 and len(line[0]) < 4096
    assert c.cmd("NOOP") == OK


@pytest.mark.parametrize("code, kept", [(0, False), (1, True), (75, True)])
def test_agent_exit_code_decides(daemon, code, kept):
    daemon.stub_exit(code)
    c = daemon.client()
    c.cmd("HELO client")
    assert send_message(c) == OK
    [run] = daemon.wait_agent_runs(1)
    daemon.wait_agents_done()
    if kept:
        daemon.wait_settled()
        control = run["argv"][2]
        assert os.path.exists(control)
        data = re.match(r"DATA\t(.*)\n", open(control).read()).group(1)
        assert os.path.exists(data)
        assert len(daemon.data_files()) == 1 and len(daemon.control_files()) == 1
    else:
        wait_until(daemon.spool_empty, 5, "the spool files to be removed")
    assert c.cmd("NOOP") == OK


def test_agent_inherits_no_open_data_file(held):
    open_msg = held.client()
    open_msg.cmd("HELO busy")
    open_msg.cmd("MAIL FROM:<a@b>")
    open_msg.cmd("RCPT TO:<c@d>")
    assert open_msg.cmd("DATA") == GO_AHEAD
    open_msg.send("a line being received\r\n")
    c = held.client()
    c.cmd("HELO client")
    assert send_message(c) == OK
    [run] = held.wait_agent_runs(1)
    assert run["fds"], "the stub lists its descriptors"
    # Nor the activity log's files: the agent opens whatever it logs to.
    spool = (str(held.data_dir), str(held.incoming_dir), str(held.logs_dir))
    assert not [fd for fd in run["fds"] if fd.split(" ", 1)[1].startswith(spool)], run["fds"]
    # The other message goes on unharmed.
    assert open_msg.cmd(".") == OK


@pytest.mark.parametrize("how", ["close-in-rcpt", "close-in-data", "quit-in-rcpt"])
def test_ended_session_releases_its_message(daemon, how):
    c = daemon.client()
    c.cmd("HELO client")
    c.cmd("MAIL FROM:<a@b>")
    c.cmd("RCPT TO:<c@d>")
    assert len(daemon.data_files()) == 1
    if how == "close-in-data":
        assert c.cmd("DATA") == GO_AHEAD
        c.send("some text\r\n" * 100)
    if how == "quit-in-rcpt":
        c.cmd("QUIT")
    c.close()
    wait_until(daemon.spool_empty, 5, "the unfinished data file to go")
    assert daemon.agent_runs() == []


def test_smtplib_sendmail(held):
    msg = "From: b@example.test\r\nTo: a@example.test\r\nSubject: s\r\n\r\n.dot\r\nend\r\n"
    with smtplib.SMTP("127.0.0.1", held.port, local_hostname="client", timeout=5) as s:
        assert s.sendmail("b@example.test", ["a@example.test"], msg) == {}
    control, text, data, body = queued(held)
    assert text == f"DATA\t{data}\nSENDER\t<b@example.test>\nRCPT\t<a@example.test>\n"
    first, rest = body.split("\n", 1)
    assert first.startswith("Received: from client (127.0.0.1) by ")
    assert rest == "From: b@example.test\nTo: a@example.test\nSubject: s\n\n.dot\nend\n"
    [run] = held.wait_agent_runs(1)
    assert run["argv"] == ["vudeZararad", "-C", control]
    held.stub_release()
    wait_until(held.spool_empty, 5, "the spool files to be removed")


@pytest.mark.skipif(not shutil.which("swaks"), reason="swaks is not installed")
def test_swaks(held):
    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(held.port),
                        "--to", "a@example.test", "--from", "b@example.test",
                        "--helo", "client", "--timeout", "10"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    _, text, data, body = queued(held)
    assert text == f"DATA\t{data}\nSENDER\t<b@example.test>\nRCPT\t<a@example.test>\n"
    assert body.startswith("Received: from client (127.0.0.1) by ")
    held.wait_agent_runs(1)
    held.stub_release()
    wait_until(held.spool_empty, 5, "the spool files to be removed")


def test_control_files_present_at_startup(make_daemon):
    d = make_daemon()
    data = d.data_dir / "D.pre001"
    data.write_text("Received: from x by y ; 1 JAN 26 00:00:00 UTC\nold\n")
    good = f"DATA\t{data}\nSENDER\t<a@b>\nRCPT\t<c@d>\n"
    others = {
        "T.pre002": good,
        "C": good,
        "Cx": good,
        "Cxpre003": good,
        "c.pre004": good,
        "C.nodata": "SENDER\t<a@b>\nRCPT\t<c@d>\n",
        "C.comment": f"#DATA\t{data}\n;DATA\t{data}\nDATA\nSENDER\t<a@b>\n",
        "C.lower": f"data\t{data}\nSENDER\t<a@b>\n",
    }
    for name, text in others.items():
        (d.incoming_dir / name).write_text(text)
    (d.incoming_dir / "C.pre001").write_text(good)
    d.start()
    [run] = d.wait_agent_runs(1)
    assert run["argv"] == ["vudeZararad", "-C", str(d.incoming_dir / "C.pre001")]
    wait_until(lambda: not data.exists() and "C.pre001" not in d.control_files(),
               5, "the delivered files to be removed")
    d.wait_settled()  # the start-up queue run is over
    assert len(d.started_agents()) == 1
    assert len(d.agent_runs()) == 1
    assert sorted(d.control_files()) == sorted(others)


def test_real_agent_delivers_into_mailboxes(make_daemon, real_agent, ordinary_user):
    """A development root run by an ordinary user, as in the README: every
    safe local part gets a mailbox of that user."""
    d = make_daemon(agent=real_agent, user=ordinary_user)
    d.start()
    msg = "Subject: hi\r\n\r\nFrom me to you\r\nbye\r\n"
    with smtplib.SMTP("127.0.0.1", d.port, local_hostname="client", timeout=5) as s:
        assert s.sendmail("b@example.test", ["bob@example.test", "<other>"], msg) == {}
    for box in ("bob", "other"):
        path = d.mail_dir / box
        wait_until(path.exists, 10, f"mailbox {box}")
    wait_until(d.spool_empty, 10, "the delivered files to be removed")
    owner = os.stat(d.mail_dir).st_uid
    for box in ("bob", "other"):
        path = d.mail_dir / box
        assert path.stat().st_uid == owner
        text = path.read_text()
        assert re.match(r"From <?b@example\.test>? \S", text), text
        lines = text.split("\n")
        assert lines[1].startswith("Received: from client (127.0.0.1) by ")
        assert "\nSubject: hi\n\n>From me to you\nbye\n\n" in text
        assert text.endswith("bye\n\n")
    log = d.log_text()
    for rcpt, box in (("<bob@example.test>", "bob"), ("<other>", "other")):
        assert re.search(rf"^\d+ .*: delivered C\.\S+ from <b@example\.test> to "
                         rf"{re.escape(rcpt)}: {re.escape(str(d.mail_dir / box))}$",
                         log, re.M), log


def test_write_failure_refuses_the_message(make_daemon):
    d = make_daemon()
    d.fill_data_dir()
    d.start()
    c = d.client()
    c.cmd("HELO client")
    line = "x" * 98
    reply = send_message(c, lines=[line] * 4000)
    assert reply == REFUSED
    d.wait_log("state == sss_dataError")
    assert d.data_files() == [] and d.control_files() == []
    assert d.agent_runs() == []
    # The session is ready again.
    assert c.cmd("MAIL FROM:<a@b>") == sender_ok("<a@b>")
    assert c.cmd("RSET") == b"250 Reset state\r\n"
    assert d.data_files() == []
