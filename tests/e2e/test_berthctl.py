"""berthctl, the operator's command: each action on a queue made by the real
daemon with an agent that fails (hold and release around a queue run, flush,
delete beside a running agent, show), and the configuration check on a
table of files."""

import json
import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

from harness import MKROOT, SOURCE_DIR, wait_until

BERTHCTL_BIN = Path(os.environ.get("BERTHCTL_BIN", SOURCE_DIR / "build/berthctl"))


def berthctl(root, *args, **kw):
    if not os.access(BERTHCTL_BIN, os.X_OK):
        pytest.fail(f"no berthctl binary at {BERTHCTL_BIN}")
    env = dict(os.environ, BERTHD_ROOT=str(root))
    env.pop("TMPDIR", None)
    return subprocess.run([str(BERTHCTL_BIN), *map(str, args)], env=env,
                          capture_output=True, timeout=30, **kw)


def listing(d):
    r = berthctl(d.root, "queue", "--json")
    assert (r.returncode, r.stderr) == (0, b"")
    return {e["id"]: e for e in json.loads(r.stdout)}


def send(d, sender, rcpt, lines=("Subject: t", "", "body")):
    """One message through the daemon; returns the id of its control file."""
    before = set(d.control_files())
    c = d.client()
    for line, code in ((f"HELO client", b"250 "), (f"MAIL FROM:{sender}", b"250 "),
                       (f"RCPT TO:{rcpt}", b"250 "), ("DATA", b"354 ")):
        assert c.cmd(line).startswith(code), line
    c.send("".join(f"{line}\r\n" for line in lines) + ".\r\n")
    assert c.reply() == b"250 OK\r\n"
    c.cmd("QUIT")
    [name] = wait_until(lambda: set(d.control_files()) - before, 5, "the control file")
    return name[2:]


@pytest.fixture
def failing(daemon):
    """The daemon, with an agent that ends every delivery with status 75."""
    daemon.stub_exit(75)
    return daemon


def test_hold_keeps_a_message_from_the_queue_run_until_released(failing):
    d = failing
    kept, other = send(d, "<a@x>", "<u@x>"), send(d, "<b@x>", "<v@x>")
    d.wait_agent_runs(2)
    d.wait_agent_lines(2)  # the attempts are counted from the log
    d.wait_agents_done()
    queued = d.incoming_dir / f"C.{kept}"
    held = d.incoming_dir / f"H.{kept}"
    before = (queued.read_bytes(), queued.stat().st_mtime_ns)

    r = berthctl(d.root, "hold", kept)
    assert (r.returncode, r.stdout) == (0, f"C.{kept}: held as H.{kept}\n".encode())
    assert not queued.exists() and (held.read_bytes(), held.stat().st_mtime_ns) == before

    # A new daemon runs the queue at start-up, before it serves: it starts
    # the agent again for the other message only.
    d.signal(signal.SIGKILL)
    d.wait_exit()
    d.start()
    assert d.client().cmd("NOOP") == b"250 OK\r\n"
    d.wait_agent_runs(3)  # the agents start after the queue run asked for them
    d.wait_agent_lines(3)
    d.wait_agents_done()
    started = [Path(run["argv"][2]).name for run in d.agent_runs()]
    assert sorted(started) == sorted([f"C.{kept}", f"C.{other}", f"C.{other}"])

    entries = listing(d)
    assert entries[kept]["state"] == "held" and entries[kept]["control"] == str(held)
    assert (entries[kept]["attempts"], entries[other]["attempts"]) == (1, 2)
    text = berthctl(d.root, "queue").stdout.decode()
    assert f"  id   {kept}, 1 attempt\n" in text
    assert text.endswith("total 2: 1 held, 1 queued\n"), text

    r = berthctl(d.root, "release", f"H.{kept}")
    assert (r.returncode, r.stdout) == (0, f"H.{kept}: back in the queue as C.{kept}\n".encode())
    assert not held.exists() and (queued.read_bytes(), queued.stat().st_mtime_ns) == before
    d.wait_log(f"berthctl hold C.{kept}: held as H.{kept}")
    d.wait_log(f"berthctl release H.{kept}: back in the queue as C.{kept}")


def test_flush_delivers_at_once_and_never_beside_a_running_agent(failing):
    d = failing
    d.stub_hold()
    mid = send(d, "<a@x>", "<u@x>")
    d.wait_agent_runs(1)  # the daemon's agent, holding the message's lock
    r = berthctl(d.root, "flush", mid)
    assert (r.returncode, r.stdout) == (
        0, f"C.{mid}: a delivery agent works on it already\n".encode())
    assert len(d.agent_runs()) == 1
    d.stub_release()
    d.wait_agents_done()

    r = berthctl(d.root, "flush", mid)
    assert r.returncode == 1
    assert r.stdout == f"C.{mid}: not delivered (agent exit status 75)\n".encode()
    assert len(d.control_files()) == 1 and len(d.data_files()) == 1

    d.stub_exit(0)
    r = berthctl(d.root, "flush")
    assert (r.returncode, r.stdout) == (0, f"C.{mid}: delivered\n".encode())
    runs = d.agent_runs()
    assert runs[-1]["argv"] == ["vudeZararad", "-C", str(d.incoming_dir / f"C.{mid}")]
    assert d.spool_empty()
    d.wait_log(f"berthctl flush C.{mid}: delivery agent {runs[-1]['pid']} started")
    assert berthctl(d.root, "flush").stdout == b"nothing to deliver\n"


def test_delete_waits_for_the_running_agent_then_removes_the_files(failing, tmp_path):
    d = failing
    d.stub_hold()
    mid = send(d, "<a@x>", "<u@x>")
    [run] = d.wait_agent_runs(1)
    errors = tmp_path / "delete.err"
    env = dict(os.environ, BERTHD_ROOT=str(d.root))
    with open(errors, "wb") as err:
        proc = subprocess.Popen([str(BERTHCTL_BIN), "delete", mid], env=env,
                                stdout=subprocess.PIPE, stderr=err)
    try:
        wait_until(lambda: b"a delivery agent works on it" in errors.read_bytes(), 10,
                   "berthctl to wait for the agent")
        # The agent is not cut off: it runs on with the message's files.
        assert proc.poll() is None
        assert len(d.control_files()) == 1 and len(d.data_files()) == 1
        d.stub_release()
        out, _ = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, out) == (0, f"C.{mid}: removed\n".encode())
    d.wait_agents_done()
    assert d.spool_empty()
    d.wait_log(f"berthctl delete C.{mid}: removed, from <a@x> to <u@x>")

    r = berthctl(d.root, "delete", mid)
    assert r.returncode == 1 and b"no such message" in r.stderr


def test_show_prints_the_envelope_and_the_data_byte_for_byte(failing):
    d = failing
    lines = ["Subject: bytes", "", "\ttabbed  and trailing ", "..dot-stuffed",
             "caf\u00e9 \x7f", "   "]
    mid = send(d, "<a@x>", "<u@x>", lines)
    [data] = d.data_files()
    r = berthctl(d.root, "show", mid)
    assert r.returncode == 0, r.stderr
    envelope, text = r.stdout.split(b"\n\n", 1)
    assert envelope.decode().splitlines() == [
        f"Control: {d.incoming_dir}/C.{mid}", "State: queued", "Sender: <a@x>",
        "Recipient: <u@x>", f"Data: {d.data_dir}/{data}"]
    assert text == (d.data_dir / data).read_bytes()
    assert text.endswith(b"\n.dot-stuffed\ncaf\xc3\xa9 \x7f\n   \n")

    assert berthctl(d.root, "hold", mid).returncode == 0
    assert berthctl(d.root, "show", mid).stdout.split(b"\n\n", 1)[1] == text


@pytest.mark.parametrize("args, status, message", [
    (["hold"], 2, b"usage: berthctl hold ID"),
    (["hold", "../../etc/passwd"], 1, b"not a message id"),
    (["release", "nosuch"], 1, b"no such message"),
    (["frobnicate"], 2, b"unknown subcommand"),
    (["queue", "--frobnicate"], 2, b"usage: berthctl queue [--json]"),
])
def test_wrong_arguments(failing, args, status, message):
    r = berthctl(failing.root, *args)
    assert r.returncode == status and message in r.stderr, r.stderr


def test_state_errors(failing):
    d = failing
    mid = send(d, "<a@x>", "<u@x>")
    d.wait_agent_runs(1)  # the agent starts after the reply
    d.wait_agents_done()
    r = berthctl(d.root, "release", mid)
    assert r.returncode == 1 and b"not held" in r.stderr
    if os.geteuid() == 0:
        # The agent delivers as its user: flush runs it only as the queue's.
        control = d.incoming_dir / f"C.{mid}"
        os.chown(control, 4242, -1)
        runs = len(d.agent_runs())
        r = berthctl(d.root, "flush", mid)
        assert r.returncode == 1 and b"the queue is user 4242's" in r.stderr
        assert len(d.agent_runs()) == runs
        os.chown(control, 0, -1)
    assert berthctl(d.root, "hold", mid).returncode == 0
    for args, message in ((["hold", mid], b"held already"),
                          (["flush", mid], b"held; release it first")):
        r = berthctl(d.root, *args)
        assert r.returncode == 1 and message in r.stderr
    # A new message under the held one's queued name is never replaced.
    (d.incoming_dir / f"C.{mid}").write_text("DATA\t/elsewhere\n")
    r = berthctl(d.root, "release", f"H.{mid}")
    assert r.returncode == 1 and b"exists already" in r.stderr
    assert (d.incoming_dir / f"H.{mid}").exists()
    r = berthctl(d.root, "show", mid)
    assert r.returncode == 1 and b"name one of them" in r.stderr


# ------------------------------------------------------- configuration check

SETTING = re.compile(r"^(\S+)\s+(.*?)\s+(default|line \d+)$")

CONFIG_CASES = {
    "no file": (None, 0, [], {
        "TIMEOUT": ("259200 seconds (3 days)", "default"),
        "LOG_MASK": ("7 (errors, incoming, outgoing)", "default")}),
    "shipped": ((SOURCE_DIR / "dist/smtpcnfg").read_text(), 0, [], {
        "USE_LOG_FILES": ("yes", None), "LOG_MASK": ("7 (errors, incoming, outgoing)", None)}),
    "two blanks that change nothing": ("DEBUG_LEVEL  5\nTIMEOUT  2 days\n", 0, [], {
        "DEBUG_LEVEL": ("5", "line 1"), "TIMEOUT": ("172800 seconds (2 days)", "line 2")}),
    "every kind of warning": (
        "# a comment\n"
        "\n"
        "TIMEOUT 90 minutes\n"
        "DEBUG_LEVEL five\n"
        "USE_OSM  yes\n"
        "  # not a comment\n"
        + "x" * 300 + "\n"
        "use_osm yes\n"
        "LOG_MASK\n"
        "LOG_MASK errors\r\n"
        "DEBUG_LEVEL = 5\n"
        "TIMEOUT 1 day, 3600\n"
        "MX_FIRST  \n"
        "USE_LOG_FILES YES\n"
        "MX_FIRST yes", 1, [
            (3, 'TIMEOUT: "90 minutes" counts 0: "minutes" is not a unit'),
            (4, 'DEBUG_LEVEL: no number at the start of "five"; read as 0'),
            (5, 'USE_OSM: the value read is " yes"'),
            (6, 'unknown key "#", the line is ignored (a comment needs "#" in the first column)'),
            (7, "longer than 255 characters"),
            (7, 'unknown key "' + "x" * 45 + '"'),
            (8, 'unknown key "use_osm", the line is ignored (keys are upper case: USE_OSM)'),
            (9, "LOG_MASK: no value, the setting keeps 7 (errors, incoming, outgoing)"),
            (10, 'LOG_MASK: unknown words count nothing: "errors\\r"'),
            (11, 'DEBUG_LEVEL: the value read is "= 5"'),
            (12, 'TIMEOUT: "3600" has no unit and counts 0; read as 86400 seconds (1 day)'),
            (13, "MX_FIRST: only blanks after the key, read as no"),
            (14, 'USE_LOG_FILES: "YES" means no'),
        ], {
            "TIMEOUT": ("86400 seconds (1 day)", "line 12"),
            "DEBUG_LEVEL": ("0", "line 11"),
            "USE_OSM": ("no", "line 5"),
            "LOG_MASK": ("0 (nothing)", "line 10"),
            "USE_LOG_FILES": ("no", "line 14"),
            "MX_FIRST": ("yes", "line 15"),
        }),
    "a directory": ("dir", 1, [(0, "not a regular file: the daemon uses the defaults")], {}),
    "numbers with text after them": (
        "MAX_MESSAGE_SIZE 25M\n"
        "MAX_TRANSACTION_TIME 90 minutes\n"
        "MAX_RECIPIENTS 0x10k\n"
        "TIMEOUT 2 days, 3x hours, 1 hour and more\n"
        "MAX_CONNECTIONS 2000 \t\n", 1, [
            (1, 'MAX_MESSAGE_SIZE: "25M" has "M" after its number, which is ignored; '
                'read as 25'),
            (2, '"90 minutes" has "minutes" after its number, which is ignored; read as 90'),
            (3, '"0x10k" has "k" after its number, which is ignored; read as 16'),
            (4, 'TIMEOUT: "3x hours" has "x" after its number, which is ignored'),
            (4, '"1 hour and more" has "and more" after its unit, which is ignored'),
        ], {
            "MAX_MESSAGE_SIZE": ("25", "line 1"),
            "MAX_CONNECTIONS": ("2000", "line 5"),
            "TIMEOUT": ("187200 seconds (2 days 4 hours)", "line 4"),
        }),
}


@pytest.fixture
def queue_root(tmp_path):
    root = tmp_path / "root"
    subprocess.run(["bash", str(MKROOT), str(root), "/bin/true"], check=True)
    return root


@pytest.mark.parametrize("name", list(CONFIG_CASES))
def test_config_check(queue_root, name):
    text, status, warnings, settings = CONFIG_CASES[name]
    config = queue_root / "etc/mail/smtpcnfg"
    config.unlink()
    if text == "dir":
        config.mkdir()
    elif text is not None:
        config.write_bytes(text.encode())
    r = berthctl(queue_root, "config")
    assert r.returncode == status, r.stderr
    out = r.stdout.decode().splitlines()
    assert out[0] == f"configuration file: {config}" + (
        " (none: every setting has its default)" if text is None else "")
    shown = {m.group(1): (m.group(2), m.group(3))
             for m in map(SETTING.match, out[1:]) if m}
    assert len(shown) == len(out) - 1 >= 6, out
    for key, (value, source) in settings.items():
        assert shown[key][0] == value, key
        assert source is None or shown[key][1] == source, key
    got = r.stderr.decode().splitlines()
    assert len(got) == len(warnings), got
    for line, (number, fragment) in zip(got, warnings):
        where = f"{config}:{number}: " if number else f"{config}: "
        assert line.startswith(where) and fragment in line, (line, number, fragment)


def test_config_checks_a_draft_in_place_of_the_installed_file(queue_root, tmp_path):
    installed = (queue_root / "etc/mail/smtpcnfg").read_bytes()
    draft = tmp_path / "smtpcnfg.new"
    draft.write_text("MAX_RECIPIENTS 50\nMAX_MESSAGE_SIZE 25M\n")
    r = berthctl(queue_root, "config", str(draft))
    assert r.returncode == 1, r.stderr
    out = r.stdout.decode()
    assert out.splitlines()[0] == f"configuration file: {draft}"
    assert re.search(r"^MAX_RECIPIENTS +50 +line 1$", out, re.M), out
    assert r.stderr.decode().startswith(f"{draft}:2: MAX_MESSAGE_SIZE: ")
    assert (queue_root / "etc/mail/smtpcnfg").read_bytes() == installed
    r = berthctl(queue_root, "config", str(draft), "more")
    assert r.returncode == 2 and b"usage:" in r.stderr


def test_queue_shows_the_real_agents_attempts_and_last_cause(make_daemon, real_agent):
    d = make_daemon(real_agent)
    (d.mail_dir / "root").mkdir()  # a mailbox that cannot be written
    d.start()
    mid = send(d, "<a@x>", "<root@x>")
    cause = f"{d.mail_dir}/root: Is a directory"
    d.wait_log(f"deferred C.{mid} from <a@x> to <root@x>: {cause}")
    d.wait_agent_lines(1)  # the attempts are counted from the log
    r = berthctl(d.root, "flush", mid)
    assert r.returncode == 1
    assert r.stdout.decode().splitlines() == [
        f"C.{mid}: not delivered (agent exit status 75)", f"C.{mid}: last cause: {cause}"]
    entry = listing(d)[mid]
    assert (entry["attempts"], entry["last_cause"]) == (2, cause)
    assert f"  id   {mid}, 2 attempts, last cause: {cause}\n" in \
        berthctl(d.root, "queue").stdout.decode()

    (d.mail_dir / "root").rmdir()
    r = berthctl(d.root, "flush", mid)
    assert (r.returncode, r.stdout) == (0, f"C.{mid}: delivered\n".encode())
    assert d.spool_empty() and b"\n\nbody\n" in (d.mail_dir / "root").read_bytes()
