"""The queue against a member of group mail and against locks, crowds and a
full disk: files planted in the spool are refused and left, a dot-lock that
is no lock file fails at once, at most MAX_AGENTS agents run, and a message
deferred for lack of space goes as soon as deliveries succeed again.

The daemon and the real agent run as root on a root laid out as an installed
host (spool directories root:mail 0770, mailboxes root:mail 2775); the
member of group mail is one of the run's accounts with mail as its group."""

import grp
import os
import pwd
import re
import smtplib
import subprocess
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest

from harness import SOURCE_DIR, alive, smtp_send, wait_outcome, wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")

SENDER = "a@example.test"
BERTHCTL = Path(os.environ.get("BERTHCTL_BIN", SOURCE_DIR / "build/berthctl"))


def mail_gid():
    try:
        return grp.getgrnam("mail").gr_gid
    except KeyError:
        pytest.skip("no group mail on this host")


@pytest.fixture
def host(make_daemon, real_agent, accounts):
    """Factory: host(config=None, lock_wait=1) starts the daemon and the
    real agent with the spool and mailboxes as installed."""
    gid = mail_gid()

    def start(config=None, lock_wait=1):
        d = make_daemon(agent=real_agent)
        d.mail_dir_as_installed()
        for spool in (d.data_dir, d.incoming_dir, d.logs_dir):
            os.chown(spool, 0, gid)
            spool.chmod(0o770)
        if config is not None:
            d.write_config(config)
        d.lock_env = {"BERTHD_LOCK_WAIT": str(lock_wait)}
        d.start(extra_env=d.lock_env)
        return d
    return start


def as_mail_member(name):
    """A preexec_fn: the account `name` with group mail as its only group."""
    account = pwd.getpwnam(name)
    gid = mail_gid()

    def become():
        os.setgroups([gid])
        os.setgid(gid)
        os.setuid(account.pw_uid)
    return become


def run_as_member(name, script):
    """Runs a short Python script as the member of group mail."""
    subprocess.run(["python3", "-c", script], check=True, preexec_fn=as_mail_member(name),
                   timeout=10)


def send(d, rcpts, subject="hello"):
    smtp_send(d, SENDER, rcpts, f"Subject: {subject}\r\n\r\n{subject} text\r\n")


def outcome(d, word, rcpt, detail, timeout=10):
    return wait_outcome(d, word, SENDER, rcpt, detail, timeout)


def berthctl(d, *args):
    env = dict(os.environ, BERTHD_ROOT=str(d.root))
    env.pop("TMPDIR", None)
    return subprocess.run([str(BERTHCTL), *args], env=env, capture_output=True,
                          text=True, timeout=30)


def restart(d):
    """Stops and starts the daemon: its start-up queue run looks at every
    control file."""
    d.signal(15)
    d.wait_exit()
    d.start(extra_env=d.lock_env)
    d.wait_loop_runs()


def test_files_planted_by_group_mail_are_refused_and_left(host, accounts):
    victim, attacker = accounts[0], accounts[1]
    d = host()
    lock = d.mail_dir / f"{victim}.lock"
    lock.write_text("1\n")  # a running reader holds it: the messages wait
    send(d, [f"{victim}@example.test"], subject="secret")
    control = outcome(d, "deferred", f"{victim}@example.test", ".*still locked.*")
    send(d, [f"{victim}@example.test"], subject="second")
    wait_until(lambda: d.log_text().count(" deferred C.") == 2, 10, "two deferrals")
    d.wait_agents_reaped()
    victim_data = re.search(r"DATA\t(.*)\n",
                            (d.incoming_dir / control).read_text()).group(1)
    other = next(n for n in d.control_files() if n.startswith("C.") and n != control)
    other_data = re.search(r"DATA\t(.*)\n", (d.incoming_dir / other).read_text()).group(1)

    # A control file naming the victim's data for the attacker's mailbox,
    # and a FIFO in place of the other message's data file.
    planted = d.incoming_dir / "C.planted"
    run_as_member(attacker, f"""
import os
open({str(planted)!r}, "w").write("DATA\\t{victim_data}\\nSENDER\\t<x@y>\\nRCPT\\t<{attacker}@example.test>\\n")
os.unlink({other_data!r})
os.mkfifo({other_data!r}, 0o660)
""")
    lock.unlink()
    restart(d)
    uid = pwd.getpwnam(attacker).pw_uid
    d.wait_log(f"refused {planted}: owned by another user (user id {uid})")
    d.wait_log(f"refused {other_data}: not a regular file")
    # The victim's own message is delivered; nothing reaches the attacker.
    outcome(d, "delivered", f"{victim}@example.test", re.escape(str(d.mail_dir / victim)))
    d.wait_agents_reaped()
    assert not (d.mail_dir / attacker).exists()
    assert planted.exists() and os.path.exists(other_data)
    assert (d.incoming_dir / other).exists()
    assert d.log_text().count(f"refused {planted}:") == 1
    listing = berthctl(d, "queue").stdout
    assert re.search(r"planted .*control file owned by another user", listing), listing
    assert re.search(rf"{other[2:]} .*data file not a regular file", listing), listing
    # No agent waits on the FIFO.
    assert not [p for p in d.own_processes() if p != d.pid]


def test_a_hard_link_at_the_weekday_log_is_not_written(host):
    d = host()
    target = d.base / "target"
    target.write_text("untouched\n")
    day = d.logs_dir / datetime.now(timezone.utc).strftime("%A")
    day.unlink()
    os.link(target, day)  # as root: fs.protected_hardlinks does not stop it
    d.signal(15)
    d.wait_exit()
    d.start(extra_env=d.lock_env)
    d.wait_loop_runs()
    send_one = smtplib.SMTP("127.0.0.1", d.port, local_hostname="client", timeout=10)
    send_one.sendmail(SENDER, ["u@example.test"], "Subject: x\r\n\r\nx\r\n")
    send_one.quit()
    assert target.read_text() == "untouched\n"


@pytest.mark.parametrize("odd, what", [("directory", "a directory"),
                                       ("link", "a symbolic link")])
def test_a_dot_lock_that_is_no_lock_file_fails_at_once(host, accounts, odd, what):
    ann = accounts[0]
    d = host(lock_wait=60)
    lock = d.mail_dir / f"{ann}.lock"
    if odd == "directory":
        lock.mkdir()
    else:
        lock.symlink_to("/nowhere")
    started = time.monotonic()
    send(d, [f"{ann}@example.test"])
    cause = f"{re.escape(str(lock))}: {what}, not a lock file"
    control = outcome(d, "deferred", f"{ann}@example.test", cause, timeout=30)
    assert time.monotonic() - started < 60  # not the lock wait's full minute
    d.wait_agents_reaped()
    listing = berthctl(d, "queue").stdout
    assert f"{what}, not a lock file" in listing, listing
    assert control[2:] in listing


def test_at_most_max_agents_run_and_the_rest_wait(make_daemon):
    d = make_daemon()
    d.write_config("LOG_MASK everything\nMAX_AGENTS 2\n")
    d.start()
    d.stub_hold()
    for n in range(6):
        with smtplib.SMTP("127.0.0.1", d.port, local_hostname="client", timeout=10) as s:
            s.sendmail(SENDER, [f"u{n}@example.test"], f"Subject: {n}\r\n\r\nx\r\n")
    d.wait_agent_runs(2)
    time.sleep(0.5)
    assert len(d.agent_runs()) == 2
    most = 0
    d.stub_release()

    def all_done():
        nonlocal most
        most = max(most, sum(1 for r in d.agent_runs() if alive(r["pid"])))
        return len(d.agent_runs()) == 6 and d.spool_empty()
    wait_until(all_done, 20, "every message delivered")
    assert most <= 2


def test_a_message_deferred_for_space_goes_once_deliveries_succeed(host, accounts):
    """The mailboxes on a small file system: a message that finds it full is
    deferred; once space is back, the next delivery's success has it tried
    again at once, long before any queue run."""
    ann, bob = accounts[0], accounts[1]
    d = host()
    filler = d.fill_dir(d.mail_dir, mode="2775")
    os.chown(d.mail_dir, 0, mail_gid())
    send(d, [f"{ann}@example.test"], subject="waited")
    outcome(d, "deferred", f"{ann}@example.test", ".*No space left on device")
    d.wait_agents_reaped()

    filler.unlink()
    freed = time.monotonic()
    send(d, [f"{bob}@example.test"], subject="fresh")
    accepted = time.monotonic() - freed
    outcome(d, "delivered", f"{bob}@example.test", ".*")
    outcome(d, "delivered", f"{ann}@example.test", ".*")
    retried = time.monotonic() - freed
    wait_until(d.spool_empty, 10, "the spool to empty")
    print(f"space back: 250 OK for a new client after {accepted:.3f} s, "
          f"the deferred message delivered after {retried:.3f} s")
