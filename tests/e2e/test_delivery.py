"""Delivery to the accounts of an installed host: the real daemon and agent as
root, with real accounts (made for the session) and a mailboxes directory
owned by root and group mail, mode 2775. Mailboxes are read back with
Python's mailbox.mbox."""

import fcntl
import grp
import mailbox
import os
import pwd
import re
import signal
import stat
import time

import pytest

from harness import smtp_send, wait_exit, wait_outcome, wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="delivery to accounts needs root")

SENDER = "a@example.test"
OLD = time.time() - 600  # a dot-lock this old is stale


@pytest.fixture
def host(make_daemon, real_agent, accounts):
    """Factory: host(config=None, lock_wait=1) starts a daemon with the real
    agent on a root laid out as an installed host, with the alias
    team: <first account>, <second account>@example.test."""
    try:
        grp.getgrnam("mail")
    except KeyError:
        pytest.skip("no group mail on this host")

    def start(config=None, lock_wait=1):
        d = make_daemon(agent=real_agent)
        d.mail_dir_as_installed()
        d.write_aliases(f"team: {accounts[0]}, {accounts[1]}@example.test\n")
        if config is not None:
            d.write_config(config)
        d.lock_env = {"BERTHD_LOCK_WAIT": str(lock_wait)}
        d.start(extra_env=d.lock_env)
        return d
    return start


def send(d, rcpts, subject="hello", body="first line\r\nFrom the middle\r\nlast line\r\n"):
    smtp_send(d, SENDER, rcpts, f"Subject: {subject}\r\n\r\n{body}")


def outcome(d, word, rcpt, detail, timeout=10):
    """Waits for the outcome line of `rcpt` and returns its control name."""
    return wait_outcome(d, word, SENDER, rcpt, detail, timeout)


def messages(path):
    box = mailbox.mbox(str(path), create=False)
    try:
        return [(m["Subject"], m.get_payload()) for m in box]
    finally:
        box.close()


def mailbox_of(d, account, text=""):
    """The account's mailbox, made as the agent makes it."""
    path = d.mail_dir / account
    path.write_text(text)
    pw = pwd.getpwnam(account)
    os.chown(path, pw.pw_uid, grp.getgrnam("mail").gr_gid)
    path.chmod(0o660)
    return path


BODY = "first line\n>From the middle\nlast line\n"


def test_alias_and_direct_recipient_get_one_copy_each(host, accounts):
    d = host()
    ann, bob = accounts[0], accounts[1]
    send(d, ["team@example.test", f"{ann}@example.test"])
    for rcpt, account in (("team@example.test", ann), ("team@example.test", bob),
                          (f"{ann}@example.test", ann)):
        outcome(d, "delivered", rcpt, re.escape(str(d.mail_dir / account)))
    wait_until(d.spool_empty, 10, "the agent to remove the message")
    mail = grp.getgrnam("mail").gr_gid
    for account in (ann, bob):
        path = d.mail_dir / account
        st = path.stat()
        assert (st.st_uid, st.st_gid) == (pwd.getpwnam(account).pw_uid, mail)
        assert stat.S_IMODE(st.st_mode) == 0o660
        assert messages(path) == [("hello", BODY)]
    assert sorted(os.listdir(d.mail_dir)) == sorted([ann, bob])


@pytest.mark.parametrize("name, why", [
    ("nosuchuser", "no such account"),
    ("erin.lock", "not a mailbox name"),
    ("-rf", "no such account"),
])
def test_unknown_name_is_recorded_and_makes_no_file(host, name, why):
    d = host()
    send(d, [f"{name}@example.test"])
    outcome(d, "undeliverable", f"{name}@example.test", why)
    wait_until(d.spool_empty, 10, "the agent to remove the message")
    record = (d.mailq / "undeliverable").read_text().splitlines()
    assert len(record) == 1
    assert record[0].split("\t")[2:] == [f"<{name}@example.test>", why]
    assert os.listdir(d.mail_dir) == []


@pytest.mark.parametrize("kind, cause", [
    ("owned by another account", r"owned by another account \(user id \d+\)"),
    ("hard link", "more than one link"),
    ("symbolic link", "a symbolic link"),
    ("directory", "Is a directory"),
])
def test_unsafe_mailbox_is_refused_and_waits(host, accounts, kind, cause):
    d = host()
    ann, bob = accounts[0], accounts[1]
    path = d.mail_dir / ann
    outside = d.base / "outside"
    outside.write_text("precious\n")
    if kind == "owned by another account":
        mailbox_of(d, ann)
        os.chown(path, pwd.getpwnam(bob).pw_uid, -1)
    elif kind == "hard link":
        mailbox_of(d, ann)
        os.link(path, d.mail_dir / "second-name")
    elif kind == "symbolic link":
        path.symlink_to(outside)
    else:
        path.mkdir()
    send(d, [f"{ann}@example.test"])
    outcome(d, "deferred", f"{ann}@example.test", re.escape(str(path)) + ": " + cause)
    assert len([n for n in d.control_files() if n.startswith("C.")]) == 1
    assert outside.read_text() == "precious\n"
    if path.is_file() and not path.is_symlink():
        assert path.read_text() == ""


def test_stale_dot_lock_is_taken_over(host, accounts):
    d = host()
    ann = accounts[0]
    lock = d.mail_dir / f"{ann}.lock"
    lock.write_text("99999\n")
    os.utime(lock, (OLD, OLD))
    send(d, [f"{ann}@example.test"])
    outcome(d, "delivered", f"{ann}@example.test", re.escape(str(d.mail_dir / ann)))
    assert not lock.exists()
    assert messages(d.mail_dir / ann) == [("hello", BODY)]


def test_held_lock_defers_then_the_retry_delivers(host, accounts):
    d = host()
    ann = accounts[0]
    path = mailbox_of(d, ann)
    with open(path, "r+") as reader:
        fcntl.lockf(reader, fcntl.LOCK_EX)
        send(d, [f"{ann}@example.test"])
        outcome(d, "deferred", f"{ann}@example.test",
                re.escape(str(path)) + ": still locked after 1 seconds")
        control = d.queued(0)[0]
    # A queue run's retry, once the reader is done.
    run = d.run_agent(control, extra_env=d.lock_env)
    assert run.returncode == 0, run.stderr
    assert outcome(d, "delivered", f"{ann}@example.test",
                   re.escape(str(path))) == control.name
    assert d.spool_empty()
    assert messages(path) == [("hello", BODY)]


def test_agent_killed_mid_append_then_retry(host, accounts):
    """An agent killed half way through its append leaves a message cut off
    and its dot-lock, with its pid; the retry takes the lock over at once,
    its holder being gone, and appends the message whole after a blank
    line."""
    d = host()
    ann = accounts[0]
    path = d.mail_dir / ann
    send(d, [f"{ann}@example.test"], subject="first")
    outcome(d, "delivered", f"{ann}@example.test", re.escape(str(path)))
    wait_until(d.spool_empty, 10, "the first message to be done")

    lock = d.mail_dir / f"{ann}.lock"
    lock.write_text("1\n")  # a running reader holds the dot-lock: the message waits
    big = "".join(f"line {n:05d} of a long message\r\n" for n in range(2000))
    send(d, [f"{ann}@example.test"], subject="second", body=big)
    outcome(d, "deferred", f"{ann}@example.test",
            re.escape(str(lock)) + ": still locked after 1 seconds")
    lock.unlink()
    control = d.queued(0)[0]

    killed = d.run_agent(control, file_limit=path.stat().st_size + 4096,
                         extra_env=d.lock_env)
    assert killed.returncode == -signal.SIGXFSZ, killed
    assert lock.exists()  # left by the killed agent
    assert not path.read_text().endswith("\n\n")
    holder = int(lock.read_text())  # the killed agent's pid, in ASCII
    assert not os.path.exists(f"/proc/{holder}")

    again = d.run_agent(control, extra_env=d.lock_env)
    assert again.returncode == 0, again.stderr
    assert d.spool_empty()
    got = messages(path)
    assert got[0] == ("first", BODY)
    assert got[-1] == ("second", big.replace("\r\n", "\n"))
    assert len(got) == 3  # the cut-off copy stands between them, apart


def test_message_older_than_timeout_expires(host, accounts):
    d = host(config="LOG_MASK everything\nTIMEOUT 1 hour\n")
    ann = accounts[0]
    path = mailbox_of(d, ann)
    with open(path, "r+") as reader:
        fcntl.lockf(reader, fcntl.LOCK_EX)
        send(d, [f"{ann}@example.test", "team@example.test"])
        outcome(d, "deferred", f"{ann}@example.test", ".*still locked.*")
        control, _, data = d.queued(0)
    # The daemon's agent ends after its line, and lets go of the control file.
    d.wait_agents_reaped()
    old = time.time() - 7200
    for p in (control, data):
        os.utime(p, (old, old))
    run = d.run_agent(control, extra_env=d.lock_env)
    assert run.returncode == 0, run.stderr
    # The team's other member had the message before; only what was left
    # expires.
    outcome(d, "expired", f"{ann}@example.test", "in the queue for more than 3600 seconds")
    outcome(d, "expired", "team@example.test", "in the queue for more than 3600 seconds")
    record = (d.mailq / "undeliverable").read_text()
    assert f"<{ann}@example.test>\texpired: in the queue for more than 3600 seconds\n" in record
    assert d.spool_empty()
    assert path.read_text() == ""


def test_daemon_killed_after_the_agents_end_delivers_no_second_copy(host, accounts):
    """The daemon is stopped while its agent waits for a lock, the agent then
    delivers and ends, and the daemon is killed before it can hear of it:
    the restarted daemon's queue run finds nothing left to deliver."""
    d = host(lock_wait=30)
    ann = accounts[0]
    path = mailbox_of(d, ann)
    with open(path, "r+") as reader:
        fcntl.lockf(reader, fcntl.LOCK_EX)
        send(d, [f"{ann}@example.test"])
        d.wait_log("vudeZararad -C ")
        d.signal(signal.SIGSTOP)
    outcome(d, "delivered", f"{ann}@example.test", re.escape(str(path)))
    d.signal(signal.SIGKILL)
    d.wait_exit()
    # The agent removes the message's files after its line, then ends.
    for pid in d.started_agents():
        wait_exit(pid)
    assert d.spool_empty()
    starts = len(d.log_lines("vudeZararad -C "))
    d.start(extra_env=d.lock_env)
    d.wait_settled()  # the start-up queue run is over
    assert len(d.log_lines("vudeZararad -C ")) == starts
    assert messages(path) == [("hello", BODY)]
