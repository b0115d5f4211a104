"""The sendmail command as the host's own programs use it: cron's
`sendmail -t` and `sendmail -oi root`, bsd-mailx pointed at our binary, a
sender that an ordinary user may not choose, and a daemon that is not
running. The real daemon and agent run as root and deliver to root's
mailbox, read back with Python's mailbox.mbox."""

import grp
import mailbox
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from harness import BERTHD_BIN, DOMAIN, as_user, free_port, wait_until

SENDMAIL = Path(os.environ.get("SENDMAIL_BIN", BERTHD_BIN.parent / "sendmail")).absolute()
MAIL_DOMAIN = DOMAIN[1:]

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="delivery to root's mailbox needs root")


@pytest.fixture
def host(make_daemon, real_agent):
    if not os.access(SENDMAIL, os.X_OK):
        pytest.fail(f"no sendmail at {SENDMAIL}")
    try:
        grp.getgrnam("mail")
    except KeyError:
        pytest.skip("no group mail on this host")
    d = make_daemon(agent=real_agent)
    d.mail_dir_as_installed()
    d.start()
    return d


def sendmail(d, args, text, user=None, env=None):
    program = SENDMAIL if user is None else d.reachable_copy(SENDMAIL)
    return subprocess.run([str(program), *args], input=text.encode(), env=env or d.env(),
                          capture_output=True, timeout=60, preexec_fn=as_user(user))


def root_messages(d, count):
    path = d.mail_dir / "root"

    def have():
        if not path.exists():
            return None
        box = mailbox.mbox(str(path), create=False)
        try:
            found = list(box)
        finally:
            box.close()
        return found if len(found) >= count else None
    return wait_until(have, 15, f"{count} messages for root")


def test_cron_style_messages_reach_root(host):
    r = sendmail(host, ["-t"], "To: root\nSubject: nightly\n\nall done\n.\nnot sent\n")
    assert r.returncode == 0, r.stderr
    r = sendmail(host, ["-oi", "root"], "Subject: second\n\nline one\n.\n..two\n")
    assert r.returncode == 0, r.stderr
    # Two agents deliver at once: the mailbox's order is theirs.
    by_subject = {m["Subject"]: m for m in root_messages(host, 2)}
    first, second = by_subject["nightly"], by_subject["second"]
    assert first["Subject"] == "nightly"
    assert first.get_payload() == "all done\n"
    assert first["From"] == f"root@{MAIL_DOMAIN}" or first["From"].endswith(
        f"<root@{MAIL_DOMAIN}>")
    assert first["Date"] and first["Message-ID"]
    assert first.get_from().startswith(f"root@{MAIL_DOMAIN} ")
    # -oi: the lone dot and the dotted line are text, whole.
    assert second.get_payload() == "line one\n.\n..two\n"
    host.wait_log(f"to <root@{MAIL_DOMAIN}>")


def test_bcc_reaches_its_recipient_and_is_not_shown(host):
    r = sendmail(host, ["-t", "-f", "robot@example.test", "-F", "The Robot"],
                 "To: nobody-here@example.test\nBcc: root\nSubject: blind\n\nhi\n")
    assert r.returncode == 0, r.stderr
    (message,) = root_messages(host, 1)
    assert message["Bcc"] is None
    assert message["To"] == "nobody-here@example.test"
    assert message["From"] == '"The Robot" <robot@example.test>'
    assert message.get_from().startswith("robot@example.test ")


def test_mailx_sends_through_our_sendmail(host, tmp_path):
    mailx = shutil.which("bsd-mailx") or shutil.which("mailx")
    if mailx is None:
        pytest.skip("no mailx here")
    rc = tmp_path / "mailrc"
    rc.write_text(f"set sendmail={SENDMAIL}\n")
    env = host.env({"MAILRC": str(rc), "HOME": str(tmp_path)})
    r = subprocess.run([mailx, "-s", "from mailx", "root"], input=b"hello from mailx\n",
                       env=env, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    (message,) = root_messages(host, 1)
    assert message["Subject"] == "from mailx"
    assert message.get_payload() == "hello from mailx\n"


def test_ordinary_user_cannot_choose_the_sender(host, accounts):
    user = accounts[0]
    # The account must reach the binary and nothing of the root.
    r = sendmail(host, ["-f", "root@example.test", "root"], "Subject: forged\n\nx\n",
                 user=user)
    assert r.returncode == 0, r.stderr
    (message,) = root_messages(host, 1)
    assert message.get_from().startswith(f"{user}@{MAIL_DOMAIN} ")
    assert message["From"] == f"{user}@{MAIL_DOMAIN}"
    assert re.fullmatch(rf"\S+: {user} set sender to root@example\.test using -f",
                        message["X-Authentication-Warning"])


def test_no_daemon_is_a_temporary_failure(make_daemon, stub_agent):
    d = make_daemon(agent=stub_agent)
    d.port = free_port()  # nothing listens there
    r = sendmail(d, ["-oi", "root"], "Subject: x\n\nbody\n")
    assert r.returncode == 75
    assert b"not running" in r.stderr
    assert d.spool_empty()


def test_usage_errors(host, accounts):
    for args, text in ((["-Z", "root"], "x\n"), (["-oi"], "x\n"), (["-t"], "Subject: none\n\n"),
                       (["root\r\nRCPT TO:<x@y>"], "x\n")):
        r = sendmail(host, args, text)
        assert r.returncode == 64, (args, r.stderr)
    # A sender that would break the header it is named in, from anyone.
    r = sendmail(host, ["-f", "a@x\nBcc: root", "root"], "x\n", user=accounts[0])
    assert r.returncode == 64, r.stderr
    assert host.spool_empty()


def test_mailq_lists_what_waits(make_daemon, stub_agent):
    d = make_daemon(agent=stub_agent)
    d.start()
    d.stub_exit(75)  # every delivery fails for now: the message stays queued
    r = sendmail(d, ["-oi", "root"], "Subject: waiting\n\nbody\n")
    assert r.returncode == 0, r.stderr
    d.queued()
    listing = subprocess.run([str(SENDMAIL), "-bp"], env=d.env(), capture_output=True,
                             timeout=60)
    assert listing.returncode == 0, listing.stderr
    assert f"<root@{MAIL_DOMAIN}>".encode() in listing.stdout, listing.stdout
