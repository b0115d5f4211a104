"""Where the mail is read: a private Dovecot serves what the real agent
delivers, in each of its three ways, read back over IMAP with imaplib.

- mbox in the mail directory, read while deliveries run: every message seen
  once and whole, flags set over IMAP kept through later appends, no lock
  wait running out on either side;
- Maildir in the account's home, also read with Python's mailbox.Maildir,
  and an agent killed at each step of a Maildir delivery, which its retry
  neither repeats nor leaves half done;
- LMTP to Dovecot's own service, each recipient's outcome from its reply.

The daemon and the agent run as root and deliver to an account made for the
test, whose home lies under the test's directory.
"""

import grp
import mailbox
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

import user_accounts
from dovecot_rig import Dovecot, unavailable
from harness import smtp_send, wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")

SENDER = "writer@example.test"
MESSAGES = 30


def user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


@pytest.fixture
def account():
    """An account of the user database with a home (made, its own) in a
    directory of its own that every account may pass."""
    why = user_accounts.unavailable()
    if why:
        pytest.skip(why)
    base = Path(tempfile.mkdtemp(prefix="berthd-home-"))
    (name,) = user_accounts.make(1)
    try:
        base.chmod(0o755)
        home = base / name
        home.mkdir()
        subprocess.run(["usermod", "-d", str(home), name], check=True,
                       capture_output=True)
        pw = pwd.getpwnam(name)
        os.chown(home, pw.pw_uid, pw.pw_gid)
        yield name, home
    finally:
        # Dovecot's processes for the account end just after its master.
        def removed():
            gone = subprocess.run(["userdel", name], capture_output=True)
            return gone.returncode == 0 or not user_exists(name)
        try:
            wait_until(removed, 10, f"userdel {name}")
        finally:
            shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def mailhost(make_daemon, real_agent):
    """Factory: mailhost(config, mail_location, users) starts a private
    Dovecot and a daemon with the real agent on a root laid out as an
    installed host; returns (daemon, dovecot)."""
    why = unavailable()
    if why:
        pytest.skip(why)
    try:
        grp.getgrnam("mail")
    except KeyError:
        pytest.skip("no group mail on this host")
    started = []

    def start(config, mail_location, users):
        d = make_daemon(agent=real_agent)
        d.mail_dir_as_installed()
        location = mail_location.replace("@ROOT@", str(d.root))
        dovecot = Dovecot(d.base / "dovecot", location, users)
        started.append(dovecot)
        why = dovecot.start()
        if why:
            pytest.skip(f"dovecot cannot run here: {why}")
        d.write_config(config.replace("@LMTP@", str(dovecot.lmtp_socket)))
        d.start(extra_env={"BERTHD_LOCK_WAIT": "30"})
        return d, dovecot
    yield start
    for dovecot in started:
        dovecot.stop()
        log = dovecot.log()
        assert not re.search(r"(Error|Panic|Fatal): ", log), log


def subject_of(n):
    return f"message {n:03d}"


def body_of(n):
    return f"first line of {n}\nFrom the middle of {n}\n.\nlast line of {n}\n"


def send(d, rcpts, n):
    text = f"Subject: {subject_of(n)}\r\n\r\n" + body_of(n).replace("\n", "\r\n")
    smtp_send(d, SENDER, rcpts, text, timeout=30)


def fetch_all(client):
    """{subject: (uid, flags, body)} of the selected mailbox, and the count."""
    typ, data = client.uid("FETCH", "1:*", "(UID FLAGS BODY.PEEK[])")
    assert typ == "OK", data
    found = {}
    count = 0
    for item in data:
        if not isinstance(item, tuple):
            continue
        count += 1
        uid = re.search(rb"UID (\d+)", item[0]).group(1).decode()
        flags = re.search(rb"FLAGS \(([^)]*)\)", item[0]).group(1).decode().split()
        message = item[1].decode().replace("\r\n", "\n")
        head, _, body = message.partition("\n\n")
        subject = re.search(r"^Subject: (.*)$", head, re.M).group(1)
        assert subject not in found, f"{subject} seen twice"
        found[subject] = (uid, flags, body)
    return found, count


def inbox(dovecot, name):
    """fetch_all of the account's INBOX, read through Dovecot's IMAP."""
    client = dovecot.imap(name)
    try:
        client.select("INBOX", readonly=True)
        return fetch_all(client)
    finally:
        client.logout()


def delivered_all(d, rcpt, count):
    pattern = re.compile(rf"delivered C\.\w+ from <{SENDER}> to <{re.escape(rcpt)}>")
    wait_until(lambda: len(pattern.findall(d.log_text())) >= count, 60,
               f"{count} deliveries to {rcpt}")
    text = d.log_text()
    assert len(pattern.findall(text)) == count
    assert "deferred" not in text, text


def test_imap_reads_the_mbox_while_deliveries_run(account, mailhost):
    name, home = account
    # The index in memory: the flags a later session sees are the ones
    # Dovecot wrote into the mbox itself, around the agent's appends.
    d, dovecot = mailhost("", "mbox:~/mail:INBOX=@ROOT@/var/mail/%n:INDEX=MEMORY",
                          {name: home})
    rcpt = f"{name}@example.test"
    send(d, [rcpt], 0)  # the mailbox exists before the reader looks
    d.wait_log(f"to <{rcpt}>", timeout=30)

    senders = threading.Thread(target=lambda: [send(d, [rcpt], n)
                                               for n in range(1, MESSAGES)])
    senders.start()
    flagged = set()
    try:
        # Read, and flag what has arrived, while the rest is appended.
        while senders.is_alive() or len(flagged) < 5:
            client = dovecot.imap(name)
            try:
                assert client.select("INBOX")[0] == "OK"
                found, count = fetch_all(client)
                for subject, (uid, flags, body) in found.items():
                    n = int(subject.split()[1])
                    # As the mbox holds it: "From " at a line's start quoted.
                    assert body == body_of(n).replace("\nFrom ", "\n>From "), (subject, body)
                new = [s for s in sorted(found) if s not in flagged][:2]
                for subject in new:
                    uid = found[subject][0]
                    assert client.uid("STORE", uid, "+FLAGS", r"(\Flagged)")[0] == "OK"
                    flagged.add(subject)
                client.close()  # Dovecot writes the flags into the mbox
            finally:
                client.logout()
            if not senders.is_alive() and count == MESSAGES:
                break
    finally:
        senders.join()
    delivered_all(d, rcpt, MESSAGES)

    found, count = inbox(dovecot, name)
    assert count == MESSAGES
    assert sorted(found) == [subject_of(n) for n in range(MESSAGES)]
    for subject in flagged:
        assert "\\Flagged" in found[subject][1], subject
    box = mailbox.mbox(str(d.mail_dir / name), create=False)
    try:
        assert sorted(m["Subject"] for m in box) == [subject_of(n) for n in range(MESSAGES)]
    finally:
        box.close()
    assert not (d.mail_dir / f"{name}.lock").exists()


@pytest.mark.parametrize("how", ["home has Maildir", "MAILBOX_FORMAT maildir"])
def test_maildir_in_the_home_read_over_imap(account, mailhost, how):
    name, home = account
    pw = pwd.getpwnam(name)
    config = "MAILBOX_FORMAT maildir\n" if how.startswith("MAILBOX") else ""
    if not config:
        (home / "Maildir").mkdir(mode=0o700)
        os.chown(home / "Maildir", pw.pw_uid, pw.pw_gid)
    d, dovecot = mailhost(config, "maildir:~/Maildir", {name: home})
    rcpt = f"{name}@example.test"
    for n in range(5):
        send(d, [rcpt], n)
    delivered_all(d, rcpt, 5)
    assert f"to <{rcpt}>: {home}/Maildir/" in d.log_text()
    assert not (d.mail_dir / name).exists()

    box = mailbox.Maildir(str(home / "Maildir"), create=False)
    messages = {m["Subject"]: m for m in box}
    assert sorted(messages) == [subject_of(n) for n in range(5)]
    for n in range(5):
        m = messages[subject_of(n)]
        assert m["Return-Path"] == f"<{SENDER}>"
        assert m.get_payload() == body_of(n)
    for entry in (home / "Maildir").rglob("*"):
        st = entry.lstat()
        assert (st.st_uid, entry.is_symlink()) == (pw.pw_uid, False), entry
    # The names kept in tmp/ go once each agent has recorded its outcome,
    # just after its log line.
    wait_until(lambda: not list((home / "Maildir/tmp").iterdir()), 10, "an empty tmp/")

    found, count = inbox(dovecot, name)
    assert count == 5
    assert {s: b for s, (u, f, b) in found.items()} == {subject_of(n): body_of(n)
                                                    for n in range(5)}


def test_lmtp_hands_each_recipient_to_dovecot(account, accounts, mailhost):
    name, home = account
    other = accounts[0]  # an account Dovecot does not know
    d, dovecot = mailhost("LMTP @LMTP@\n", "maildir:~/Maildir", {name: home})
    rcpt, unknown = f"{name}@example.test", f"{other}@example.test"
    send(d, [rcpt, unknown, "nosuchaccount@example.test"], 0)
    socket = re.escape(str(dovecot.lmtp_socket))
    d.wait_log(re.compile(rf"delivered C\.\w+ from <{SENDER}> to <{rcpt}>: "
                          rf"LMTP {socket}: 250 2\.0\.0 .*Saved$", re.M), timeout=30)
    d.wait_log(re.compile(rf"undeliverable C\.\w+ from <{SENDER}> to <{unknown}>: "
                          rf"LMTP {socket}: 550 5\.1\.1 .*$", re.M), timeout=30)
    d.wait_log(re.compile(r"undeliverable C\.\w+ .* to <nosuchaccount@example\.test>: "
                          r"no such account$", re.M), timeout=30)
    assert not (d.mail_dir / name).exists()
    found, count = inbox(dovecot, name)
    assert count == 1
    assert found[subject_of(0)][2] == body_of(0)

    # A service that is down defers, and the message waits in the queue.
    dovecot.stop()
    send(d, [rcpt], 1)
    d.wait_log(re.compile(rf"deferred C\.\w+ from <{SENDER}> to <{rcpt}>: LMTP {socket}: ",
                          re.M), timeout=30)
    assert len(d.control_files()) == 1


# Where an agent is killed: the syscall and which call of it, as strace
# counts them in one run of a Maildir delivery of a large message.
KILL_POINTS = [
    ("mkdirat", 1),   # making the Maildir
    ("write", 2),     # the message half written in tmp/
    ("fsync", 1),     # before the message's own sync
    ("linkat", 1),    # before the link into new/
    ("fsync", 3),     # after the link, before new/ is synced
    ("unlink", 1),    # after new/ is synced, before the control file goes
    ("unlink", 2),    # the control file gone, the data file and tmp/ not yet
]


@pytest.mark.parametrize("syscall,when", KILL_POINTS)
def test_killed_maildir_delivery_is_never_doubled(account, make_daemon, real_agent,
                                                  syscall, when):
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("no strace")
    name, home = account
    d = make_daemon(agent=real_agent)
    d.write_config("MAILBOX_FORMAT maildir\n")
    big = "".join(f"line {i:06d} of a long message\n" for i in range(8000))
    data = d.data_dir / "D.killed"
    data.write_text(f"Received: from client\nSubject: big\n\n{big}")
    control = d.incoming_dir / "C.killed"
    control.write_text(f"DATA\t{data}\nSENDER\t<{SENDER}>\nRCPT\t<{name}@example.test>\n")
    env = d.env()
    killed = subprocess.run(
        [strace, "-f", "-o", "/dev/null", "-e", f"trace={syscall}",
         "-e", f"inject={syscall}:signal=KILL:when={when}",
         str(d.agent_path), "-C", str(control)],
        env=env, capture_output=True, timeout=60)
    assert killed.returncode in (-9, 137), (killed.returncode, killed.stderr)
    maildir = home / "Maildir"
    text = f"Return-Path: <{SENDER}>\nReceived: from client\nSubject: big\n\n{big}"

    def contents():
        found = []
        for sub in ("new", "cur"):
            if (maildir / sub).is_dir():
                found += [p.read_text() for p in (maildir / sub).iterdir()]
        return found
    assert all(t == text for t in contents()), "a message in new/ is not whole"
    assert len(contents()) <= 1
    if control.exists():
        retry = d.run_agent(control)
        assert retry.returncode == 0, retry.stderr
    assert contents() == [text]
    assert not control.exists() and not data.exists()
    assert not list((maildir / "tmp").iterdir())
    box = mailbox.Maildir(str(maildir), create=False)
    assert [m["Subject"] for m in box] == ["big"]
