"""berthq, the queue lister: a queue laid out by hand (control files with and
without their data file, a file still being written, a running agent) and a
queue made by the real daemon, listed as text and as JSON."""

import json
import os
import re
import signal
import smtplib
import subprocess
import time
from pathlib import Path

import pytest

from harness import AGENT_BIN, MKROOT, SOURCE_DIR, hold_stubs, wait_until

BERTHQ_BIN = Path(os.environ.get("BERTHQ_BIN", SOURCE_DIR / "build/berthq"))


def berthq(root, *args):
    if not os.access(BERTHQ_BIN, os.X_OK):
        pytest.fail(f"no berthq binary at {BERTHQ_BIN}")
    env = dict(os.environ, BERTHD_ROOT=str(root))
    return subprocess.run([str(BERTHQ_BIN), *args], env=env, capture_output=True,
                          timeout=10)


def listing(root):
    """berthq's text and its parsed JSON, both run with success."""
    text, js = berthq(root), berthq(root, "--json")
    assert (text.returncode, text.stderr) == (0, b"")
    assert (js.returncode, js.stderr) == (0, b"")
    return text.stdout.decode(), json.loads(js.stdout)


def snapshot(*dirs):
    """Every file under dirs with its mtime and content: berthq changes none."""
    return {p: (p.stat().st_mtime_ns, p.read_bytes() if p.is_file() else None)
            for d in dirs for p in sorted(d.rglob("*"))}


class Queue:
    """A root laid out by scripts/mkroot.sh, filled by hand."""

    def __init__(self, base):
        self.root = base / "root"
        agent = AGENT_BIN if os.access(AGENT_BIN, os.X_OK) else "/bin/true"
        subprocess.run(["bash", str(MKROOT), str(self.root), str(agent)], check=True)
        self.incoming = self.root / "var/spool/mailq/incoming"
        self.data = self.root / "var/spool/mailq/data"

    def data_file(self, name, text):
        path = self.data / name
        path.write_bytes(text)
        return path

    def control(self, name, text, age):
        path = self.incoming / name
        path.write_bytes(text)
        when = time.time() - age
        os.utime(path, (when, when))
        return str(path)


@pytest.fixture
def queue(tmp_path):
    return Queue(tmp_path)


@pytest.fixture
def fake_agent(stub_agent, queue):
    """Starts processes that show a given argv in the process table: the
    compiled stub agent, held until killed. Each is killed by its pid."""
    started = []
    stub_dir = queue.root / "stub"
    stub_dir.mkdir(exist_ok=True)
    hold = hold_stubs(stub_dir)

    def start(argv):
        proc = subprocess.Popen(argv, executable=str(stub_agent),
                                env=dict(os.environ, BERTHD_ROOT=str(queue.root)))
        started.append(proc)
        # The stub records its argv once it runs: from then on it is in /proc.
        wait_until(lambda: (stub_dir / f"argv.{proc.pid}").exists(), 5,
                   "the fake agent to start")
        assert Path(f"/proc/{proc.pid}/cmdline").read_bytes() == \
            b"".join(a.encode() + b"\0" for a in argv)
        return proc

    yield start
    for proc in started:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=5)
    hold.close()


def test_lists_queue_oldest_first_with_states(queue, fake_agent):
    old_data = queue.data_file("D.old", b"Received: x\nhello\n")
    run_data = queue.data_file("D.run", b"12345")
    old = queue.control("C.old", (
        f"DATA\t{old_data}\n"
        f"#DATA\t/commented/out\n"     # comments are skipped,
        f"; RCPT\t<nobody@x>\n"
        f"DATA\n"                      # so is a line of one word,
        f"data\t/lower/case\n"         # and the keyword has its case
        f"SENDER\t<alice@example.test>\n"
        f"RCPT\t<bob@example.test>\n"
        f"RCPT  <carol@example.test>\r\n").encode(), age=7200)
    gone = queue.control("C.gone", (
        f"DATA\t{queue.data}/D.gone\nSENDER\t<>\nRCPT\t<dave@x>\n").encode(), age=600)
    part = queue.control("T.part", f"DATA\t{run_data}\nSENDER\t<e".encode(), age=60)
    run = queue.control("C.run", (
        f"DATA\t{run_data}\nSENDER\t<f@x>\nRCPT\t<g@x>\n").encode(), age=30)
    for name in ("C", "Cx.1", "c.lower", "D.stray"):
        queue.control(name, f"DATA\t{old_data}\n".encode(), age=9000)
    (queue.incoming / "C.dir").mkdir()

    fake_agent(["vudeZararad", "-C", run])
    # Not an agent for C.old: the argv must be exactly these three words.
    fake_agent(["vudeZararad", "-C", old, "extra"])
    fake_agent(["vudeZararad-C", old])
    before = snapshot(queue.incoming, queue.data)

    text, entries = listing(queue.root)

    assert [e["control"] for e in entries] == [old, gone, part, run]
    by_name = {Path(e["control"]).name: e for e in entries}
    assert 7200 <= by_name["C.old"]["age_seconds"] <= 7210
    assert 600 <= by_name["C.gone"]["age_seconds"] <= 610
    for e in entries:
        del e["age_seconds"]
    assert by_name["C.old"] == {
        "id": "old", "attempts": 0, "last_cause": None, "control": old, "data": str(old_data), "data_size": 18,
        "sender": "<alice@example.test>",
        "recipients": ["<bob@example.test>", "<carol@example.test>"],
        "running": False, "state": "queued"}
    assert by_name["C.gone"] == {
        "id": "gone", "attempts": 0, "last_cause": None, "control": gone, "data": f"{queue.data}/D.gone", "data_size": None,
        "sender": "<>", "recipients": ["<dave@x>"], "running": False,
        "state": "no data"}
    assert by_name["T.part"] == {
        "id": "part", "attempts": 0, "last_cause": None, "control": part, "data": str(run_data), "data_size": 5,
        "sender": "<e", "recipients": [], "running": False,
        "state": "being written"}
    assert by_name["C.run"] == {
        "id": "run", "attempts": 0, "last_cause": None, "control": run, "data": str(run_data), "data_size": 5,
        "sender": "<f@x>", "recipients": ["<g@x>"], "running": True,
        "state": "delivering"}

    assert re.fullmatch(
        rf"{re.escape(old)}  2h00m  18 bytes  queued\n"
        r"  id   old, 0 attempts\n"
        r"  from <alice@example\.test>\n"
        r"  to   <bob@example\.test>\n"
        r"  to   <carol@example\.test>\n"
        rf"{re.escape(gone)}  10m\d\ds  data missing  no data\n"
        r"  id   gone, 0 attempts\n"
        r"  from <>\n"
        r"  to   <dave@x>\n"
        rf"{re.escape(part)}  1m\d\ds  5 bytes  being written\n"
        r"  id   part, 0 attempts\n"
        r"  from <e\n"
        rf"{re.escape(run)}  \d\ds  5 bytes  delivering\n"
        r"  id   run, 0 attempts\n"
        r"  from <f@x>\n"
        r"  to   <g@x>\n"
        r"total 4: 1 queued, 1 no data, 1 being written, 1 delivering\n", text), text

    assert snapshot(queue.incoming, queue.data) == before


def test_agent_named_by_another_spelling_of_the_path(queue, fake_agent):
    data = queue.data_file("D.a", b"x\n")
    path = queue.control("C.a", f"DATA\t{data}\nSENDER\t<a@b>\n".encode(), age=5)
    fake_agent(["vudeZararad", "-C", path.replace("/incoming/", "/incoming//")])
    [entry] = listing(queue.root)[1]
    assert entry["running"] is True and entry["state"] == "delivering"


def test_texts_from_the_network_are_escaped(queue):
    data = queue.data_file("D.e", b"")
    sender = b'<"q\\\x1b[2J\x01\x7f\xc3\xa9\xff@x>'
    queue.control("C.e", b"DATA\t" + str(data).encode() + b"\nSENDER\t" + sender +
                  b"\nRCPT\t<\xe2\x82\xac@x>\n", age=0)
    js = berthq(queue.root, "--json")
    assert js.returncode == 0
    [entry] = json.loads(js.stdout.decode("utf-8"))  # strict: valid UTF-8
    assert entry["sender"] == '<"q\\\x1b[2J\x01\x7f\u00e9\ufffd@x>'
    assert entry["recipients"] == ["<\u20ac@x>"]
    assert entry["data_size"] == 0
    out = berthq(queue.root).stdout
    assert b"\x1b" not in out and b"\x01" not in out and b"\xff" not in out
    assert b'  from <"q\\x5c\\x1b[2J\\x01\\x7f\\xc3\\xa9\\xff@x>\n' in out


def test_empty_missing_queue_and_bad_arguments(queue, tmp_path):
    assert listing(queue.root) == ("queue empty\n", [])
    assert berthq(queue.root, "--json").stdout == b"[]\n"

    missing = berthq(tmp_path / "nowhere")
    assert missing.returncode == 1 and missing.stdout == b""
    assert str(tmp_path / "nowhere/var/spool/mailq/incoming").encode() in missing.stderr

    bad = berthq(queue.root, "--frobnicate")
    assert bad.returncode == 2 and b"usage: berthq" in bad.stderr


def test_queue_made_by_the_daemon(daemon):
    daemon.stub_hold()
    msg = "Subject: q\r\n\r\nbody line\r\n"
    with smtplib.SMTP("127.0.0.1", daemon.port, local_hostname="client",
                      timeout=5) as s:
        assert s.sendmail("b@example.test", ["u1@example.test", "u2@example.test"],
                          msg) == {}
    [run] = daemon.wait_agent_runs(1)
    daemon.wait_agent_lines(1)  # the attempts are counted from the log
    control = run["argv"][2]
    [data] = daemon.data_files()
    data_path = daemon.data_dir / data

    text, [entry] = listing(daemon.root)
    assert entry["age_seconds"] <= 5
    del entry["age_seconds"]
    assert entry == {
        "id": Path(control).name[2:], "control": control, "data": str(data_path),
        "data_size": data_path.stat().st_size,
        "sender": "<b@example.test>",
        "recipients": ["<u1@example.test>", "<u2@example.test>"],
        "running": True, "state": "delivering",
        # The daemon logs each agent's start (the root's mask is everything).
        "attempts": 1, "last_cause": None}
    assert text.startswith(f"{control}  ") and "  delivering\n" in text

    daemon.stub_release()
    wait_until(daemon.spool_empty, 5, "the delivered files to be removed")
    assert listing(daemon.root) == ("queue empty\n", [])
