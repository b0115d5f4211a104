"""Faults end to end: a full disk under either spool directory, the daemon
killed in the middle of many transactions, a delivery agent that is missing
or fails, a spool directory that cannot be written, and client lines far
beyond the longest line that is framed whole. Every test ends with the
daemon still taking a normal message."""

import os
import re
import signal
import smtplib
import subprocess
import threading

import pytest

from harness import reap, wait_until
from replies import GO_AHEAD, OK, REFUSED

NO_MESSAGE = b"452 Out of memory\r\n"
TOO_LONG = b"500 Line too long.\r\n"
FILLER = "filler"


def transaction(c, lines=("Subject: t", "", "body")):
    """MAIL, RCPT, DATA and the text on an open session; the reply to "."."""
    assert c.cmd("MAIL FROM:<a@b>").startswith(b"250 ")
    assert c.cmd("RCPT TO:<c@d>").startswith(b"250 ")
    assert c.cmd("DATA") == GO_AHEAD
    c.send("".join(line + "\r\n" for line in lines))
    return c.cmd(".")


def serves_a_message(d):
    """A fresh session gets a message accepted, and the agent (the stub,
    exiting 0 unless told otherwise) takes it out of the spool."""
    c = d.client()
    c.cmd("HELO client")
    assert transaction(c) == OK
    assert c.cmd("QUIT").startswith(b"221 ")


def spool_names(d):
    """The spool's own files: data and control files, the filler aside."""
    return [n for n in d.data_files() + d.control_files() if n != FILLER]


def mount(d, directory, options):
    """Mounts a tmpfs on `directory` (root only); unmounted at teardown."""
    if os.geteuid() != 0:
        pytest.skip("mounting a file system needs root")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(directory)],
                       capture_output=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {r.stderr.decode().strip()}")
    d.mounts.append(directory)


def fill(directory, leave):
    """Fills the file system of `directory` up to `leave` free bytes."""
    filler = directory / FILLER
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    os.truncate(filler, max(0, filler.stat().st_size - leave))
    return filler


# ------------------------------------------------------------ a full disk

@pytest.mark.parametrize("side", ["data", "control"])
def test_full_disk_refuses_the_message_and_leaves_no_file(make_daemon, side):
    d = make_daemon()
    directory = d.data_dir if side == "data" else d.incoming_dir
    mount(d, directory, "size=256k,mode=0755")
    # The data side runs out in the middle of the text; the control side has
    # no room for even the control file of a short message.
    filler = fill(directory, 8192 if side == "data" else 0)
    d.start()
    c = d.client()
    c.cmd("HELO client")
    lines = ["x" * 98] * (4000 if side == "data" else 1)
    assert transaction(c, lines) == REFUSED
    d.wait_log("state == sss_dataError")
    assert spool_names(d) == [] and d.agent_runs() == []
    # Room again: the same session and a fresh one are served.
    filler.unlink()
    assert transaction(c) == OK
    serves_a_message(d)
    wait_until(lambda: spool_names(d) == [], 5, "the delivered files to go")


NO_STORAGE = b"452 Insufficient system storage\r\n"


def test_a_spool_without_room_for_a_data_file_says_so_at_mail(make_daemon):
    """No inode left for the data file: MAIL is told of the storage, not of
    memory; once there is room, the same session is served."""
    d = make_daemon()
    mount(d, d.data_dir, "size=1m,nr_inodes=64,mode=0755")
    fillers = []
    while True:
        path = d.data_dir / f"{FILLER}{len(fillers)}"
        try:
            path.touch()
        except OSError:
            break
        fillers.append(path)
    d.start()
    c = d.client()
    c.cmd("HELO client")
    assert c.cmd("MAIL FROM:<a@b>") == NO_STORAGE
    assert c.cmd("MAIL FROM:<a@b>") == NO_STORAGE
    for path in fillers:
        path.unlink()
    assert transaction(c) == OK
    serves_a_message(d)


# ----------------------------------------------- killed in mid-transaction

CLIENTS, PER_CLIENT = 20, 20
BODY_LINES = 30


def message_text(tag):
    """A message whose every line carries its tag, so that a partial or
    mixed copy shows; one line begins with a dot."""
    body = [f"line {i:02d} of {tag} " + "z" * 60 for i in range(BODY_LINES)]
    body[7] = "." + body[7]
    return f"Subject: {tag}\r\nX-Tag: {tag}\r\n\r\n" + "\r\n".join(body) + "\r\nend " + tag + "\r\n"


def stored_text(tag):
    """The message as the data file holds it after its Received line."""
    return message_text(tag).replace("\r\n", "\n")


def test_sigkill_in_mid_traffic_loses_no_acknowledged_message(make_daemon, real_agent,
                                                              ordinary_user):
    # An ordinary user's root: every <uNN> is a mailbox of its own.
    d = make_daemon(user=ordinary_user)
    d.stub_exit(1)  # the messages stay in the spool until the restart
    d.start()
    acknowledged, sent = set(), set()
    lock = threading.Lock()
    stop = threading.Event()

    def client(n):
        try:
            with smtplib.SMTP("127.0.0.1", d.port, local_hostname=f"c{n}", timeout=20) as s:
                for m in range(PER_CLIENT):
                    if stop.is_set():
                        return
                    tag = f"t{n:02d}x{m:02d}"
                    with lock:
                        sent.add(tag)
                    s.sendmail("<a@b>", [f"<u{n:02d}>"], message_text(tag))
                    with lock:
                        acknowledged.add(tag)
        except (OSError, smtplib.SMTPException):
            pass  # the daemon died under us

    threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
    for t in threads:
        t.start()
    wait_until(lambda: len(acknowledged) >= CLIENTS * PER_CLIENT // 3, 60,
               "a third of the messages to be acknowledged")
    os.kill(d.pid, signal.SIGKILL)
    d.wait_exit()
    # Until the last thread of the killed process is gone (one may still be
    # in a disk sync) its pid exists and a new daemon would refuse to start.
    wait_until(lambda: reap(d.pid) is not None, 30, "the killed daemon to be reaped")
    stop.set()
    for t in threads:
        t.join(30)
    assert len(acknowledged) < CLIENTS * PER_CLIENT, "the kill came too late to test anything"

    # Every control file names a data file that holds one whole message.
    queued = {}
    for name in d.control_files():
        if not name.startswith("C."):
            continue
        control = (d.incoming_dir / name).read_text()
        m = re.match(r"DATA\t(.*)\nSENDER\t<a@b>\nRCPT\t<u\d\d>\n\Z", control)
        assert m, (name, control)
        data = m.group(1)
        assert os.path.exists(data), (name, data)
        with open(data, newline="") as f:
            received, text = f.read().split("\n", 1)
        assert received.startswith("Received: from c"), data
        tag = re.match(r"Subject: (\S+)\n", text).group(1)
        assert tag in sent and text == stored_text(tag), (data, text[:200])
        assert tag not in queued, f"{tag} queued twice"
        queued[tag] = name
    missing = acknowledged - set(queued)
    assert not missing, f"acknowledged but not queued: {sorted(missing)}"

    # A restart with the real agent delivers them all, each once and whole.
    d.install_agent(real_agent)
    d.start()
    wait_until(lambda: not [n for n in d.control_files() if n.startswith("C.")], 60,
               "the queue to be delivered")
    # One mailbox per client, so that the agents do not all queue on one lock.
    mailbox = "".join(p.read_text() for p in sorted(d.mail_dir.iterdir()))
    delivered = re.findall(r"^X-Tag: (\S+)$", mailbox, re.M)
    assert len(delivered) == len(set(delivered)), "a message was delivered twice"
    assert set(delivered) == set(queued)
    for tag in delivered:
        # The agent quotes nothing in these texts; the line that begins with
        # a dot went out stuffed (smtplib) and is stored as it was written.
        assert stored_text(tag) + "\n" in mailbox, f"{tag} is not whole in the mailbox"
    serves_a_message(d)


# ------------------------------------------------ the agent missing or failing

@pytest.mark.parametrize("fault", ["missing", "failing"])
def test_agent_missing_or_failing_keeps_both_files(daemon, fault):
    agent = daemon.root / "usr/lib/mail/surrcmd/vudeZararad"
    if fault == "missing":
        saved = agent.read_bytes()
        agent.unlink()
    else:
        daemon.stub_exit(1)
    c = daemon.client()
    c.cmd("HELO client")
    assert transaction(c) == OK
    if fault == "failing":
        daemon.wait_agent_runs(1)
    daemon.wait_log(re.compile(r"vudeZararad"))
    daemon.wait_settled()
    controls = [n for n in daemon.control_files() if n.startswith("C.")]
    assert len(controls) == 1 and len(daemon.data_files()) == 1
    # The daemon serves on; with the agent back, a new message is delivered.
    assert c.cmd("NOOP") == OK
    if fault == "missing":
        agent.write_bytes(saved)
        agent.chmod(0o755)
    else:
        daemon.stub_exit(0)
    serves_a_message(daemon)
    wait_until(lambda: len(daemon.data_files()) == 1, 5, "the new message to be delivered")
    assert [n for n in daemon.control_files() if n.startswith("C.")] == controls


# ------------------------------------------------ a spool directory unwritable

@pytest.mark.parametrize("side, how", [
    ("control", "read-only mount"),
    ("control", "file in its place"),
    ("data", "read-only mount"),
    ("data", "file in its place"),
])
def test_unwritable_spool_directory(daemon, side, how):
    directory = daemon.incoming_dir if side == "control" else daemon.data_dir
    aside = directory.with_name(directory.name + ".aside")
    if how == "read-only mount":
        mount(daemon, directory, "ro,size=64k,mode=0755")
    else:
        directory.rename(aside)
        directory.write_text("not a directory\n")
    c = daemon.client()
    c.cmd("HELO client")
    if side == "control":
        assert transaction(c) == REFUSED
    else:
        assert c.cmd("MAIL FROM:<a@b>") == NO_MESSAGE
        assert c.cmd("RCPT TO:<c@d>").startswith(b"503 ")
    assert daemon.agent_runs() == []
    # Restored: no file was left behind, and a message goes through.
    if how == "read-only mount":
        subprocess.run(["umount", str(directory)], check=True)
        daemon.mounts.remove(directory)
    else:
        directory.unlink()
        aside.rename(directory)
    assert spool_names(daemon) == []
    assert transaction(c) == OK
    daemon.wait_agents_done()
    wait_until(lambda: spool_names(daemon) == [], 5, "the delivered files to go")


# ------------------------------------------------ lines beyond the bound

def test_very_long_lines(daemon):
    daemon.stub_hold()
    c = daemon.client()
    c.cmd("HELO client")
    # A command line of 1 MiB is answered once and not taken for a command.
    c.send(b"MAIL FROM:<" + b"m" * (1 << 20) + b">\r\n")
    assert c.reply(timeout=20) == TOO_LONG
    assert c.cmd("RCPT TO:<c@d>").startswith(b"503 ")
    # A data line of 200 KiB, sent in odd pieces, is stored exactly.
    assert c.cmd("MAIL FROM:<a@b>").startswith(b"250 ")
    assert c.cmd("RCPT TO:<c@d>").startswith(b"250 ")
    assert c.cmd("DATA") == GO_AHEAD
    line = ("." + "0123456789" * 20480 + "\r\nafter\r\n").encode()
    for at in range(0, len(line), 7919):
        c.send(line[at:at + 7919])
    assert c.cmd(".") == OK
    [run] = daemon.wait_agent_runs(1)
    control = run["argv"][2]
    data = re.match(r"DATA\t(.*)\n", open(control).read()).group(1)
    with open(data, newline="") as f:
        text = f.read()
    assert text.split("\n", 1)[1] == "0123456789" * 20480 + "\nafter\n"
    daemon.stub_release()
    daemon.wait_agents_done()
    assert c.cmd("QUIT").startswith(b"221 ")
    serves_a_message(daemon)
