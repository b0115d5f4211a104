"""The operator's kit: `cmake --install` into a DESTDIR lays out the programs,
the spool tree, the example configuration, the manual pages and the unit;
the installed tree is a working root for the daemon; the manual pages render
without warnings."""

import grp
import os
import re
import shutil
import signal
import smtplib
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from harness import AGENT_BIN, BERTHD_BIN, Daemon, wait_until

BUILD_DIR = BERTHD_BIN.parent
DEFAULTS = {
    "MX_FIRST": "no",
    "USE_LOG_FILES": "yes",
    "USE_OSM": "no",
    "TIMEOUT": "3 days",
    "DEBUG_LEVEL": "0",
    "LOG_MASK": "incoming, outgoing, errors",
    "MAX_MESSAGE_SIZE": "10485760",
    "MAX_RECIPIENTS": "1000",
    "MAX_ENVELOPE_SIZE": "262144",
    "MAX_CONNECTIONS": "2000",
    "MAX_CONNECTIONS_PER_CLIENT": "50",
    "MAX_TRANSACTION_TIME": "600",
    "MIN_DATA_RATE": "1024",
    "MAILBOX_FORMAT": "mbox",
    "ESMTP": "no",
    "TLS_MIN_VERSION": "1.2",
    "MAX_JUNK_COMMANDS": "100",
    "MAX_SESSION_TIME": "3600",
    "MAX_AGENTS": "-1",
    "RETRY_SCHEDULE": "0",
    "CHECK_RECIPIENTS": "no",
    "EXPN": "yes",
    "LOOPS": "0",
    "MAX_SESSION_MEMORY": "268435456",
}
# What the example file sets apart from the defaults: a new host gets the
# extended dialogue, takes only the recipients it can deliver, keeps its
# aliases to itself and retries deferred messages within minutes.
SHIPPED = dict(DEFAULTS, ESMTP="yes", CHECK_RECIPIENTS="yes", EXPN="no",
               RETRY_SCHEDULE="1")
PROGRAMS = ["usr/sbin/berthd", "usr/lib/mail/surrcmd/vudeZararad", "usr/bin/berthq",
            "usr/bin/berthctl", "usr/sbin/sendmail"]
SPOOL_DIRS = ["var/spool/mailq/data", "var/spool/mailq/incoming",
              "var/spool/mailq/Logs"]
MAN_PAGES = ["usr/share/man/man8/berthd.8", "usr/share/man/man5/smtpcnfg.5",
             "usr/share/man/man8/vudeZararad.8", "usr/share/man/man1/berthctl.1",
             "usr/share/man/man8/sendmail.8"]
UNIT = "lib/systemd/system/berthd.service"


def install(destdir):
    env = dict(os.environ, DESTDIR=str(destdir))
    r = subprocess.run(["cmake", "--install", str(BUILD_DIR)], env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


@pytest.fixture(scope="module")
def tree():
    if not (BUILD_DIR / "cmake_install.cmake").exists():
        pytest.fail(f"no build directory at {BUILD_DIR}")
    base = Path(tempfile.mkdtemp(prefix="berthd-install-"))
    install(base)
    yield base
    shutil.rmtree(base, ignore_errors=True)


def mode(path):
    return stat.S_IMODE(path.lstat().st_mode)


def test_layout(tree):
    for name in PROGRAMS:
        p = tree / name
        assert p.is_file() and os.access(p, os.X_OK), name
    assert mode(tree / "usr/lib/mail/surrcmd/vudeZararad") == 0o755
    for name in ("mailq", "newaliases"):
        assert os.readlink(tree / "usr/bin" / name) == "../sbin/sendmail", name
    for name in SPOOL_DIRS:
        assert (tree / name).is_dir() and mode(tree / name) == 0o770, name
    assert (tree / "var/mail").is_dir() and mode(tree / "var/mail") == 0o2775
    for name in MAN_PAGES + [UNIT, "etc/mail/smtpcnfg"]:
        assert (tree / name).is_file(), name
    aliases = (tree / "etc/mail/aliases").read_text().splitlines()
    assert [a for a in aliases if not a.startswith("#")] == ["postmaster: root"]
    unit = (tree / UNIT).read_text().splitlines()
    for line in ("Type=notify", "ExecStart=/usr/sbin/berthd -F", "Restart=on-failure",
                 "LimitNOFILE=65536"):
        assert line in unit


def test_owner_and_group(tree):
    if os.geteuid() != 0:
        pytest.skip("ownership is only set by an install run as root")
    try:
        mail = grp.getgrnam("mail").gr_gid
    except KeyError:
        pytest.skip("no group mail on this host")
    for name in SPOOL_DIRS + ["var/mail"]:
        st = (tree / name).stat()
        assert (st.st_uid, st.st_gid) == (0, mail), name
    # The change of owner comes first, so the set-group-id bit survives it.
    assert mode(tree / "var/mail") == 0o2775


def test_example_configuration_lists_the_defaults(tree):
    settings = {}
    for line in (tree / "etc/mail/smtpcnfg").read_text().splitlines():
        assert len(line) < 255, line
        if line.startswith("#"):
            continue
        key, blank, value = line.partition(" ")
        assert blank and value and value[0] not in " \t=", line
        assert key not in settings, f"{key} given twice"
        settings[key] = value
    assert settings == SHIPPED


def test_second_install_keeps_an_edited_configuration(tmp_path):
    install(tmp_path)
    config = tmp_path / "etc/mail/smtpcnfg"
    config.write_text("LOG_MASK everything\n")
    aliases = tmp_path / "etc/mail/aliases"
    aliases.write_text("postmaster: ann\n")
    (tmp_path / "usr/bin/berthq").unlink()
    out = install(tmp_path)
    assert config.read_text() == "LOG_MASK everything\n"
    assert aliases.read_text() == "postmaster: ann\n"
    assert "Keeping" in out
    assert (tmp_path / "usr/bin/berthq").is_file()


def test_installed_tree_serves_with_the_example_configuration(tmp_path):
    """The installed tree is a working root: the daemon starts with the
    example file (no unknown option, and the default mask: errors, incoming
    and outgoing logged, connections not), takes a message for postmaster,
    and the installed agent's place delivers it to root through the
    installed aliases file."""
    root = tmp_path / "root"
    install(root)
    if not os.access(AGENT_BIN, os.X_OK):
        pytest.skip(f"no delivery agent at {AGENT_BIN}")
    d = Daemon(tmp_path, AGENT_BIN)
    try:
        d.start()
        with smtplib.SMTP("127.0.0.1", d.port, local_hostname="client",
                          timeout=5) as s:
            assert s.sendmail("b@example.test", ["postmaster@example.test"],
                              "Subject: s\r\n\r\nhello\r\n") == {}
        wait_until(lambda: (root / "var/mail/root").exists(), 10, "the mailbox")
        wait_until(d.spool_empty, 10, "the delivered files to be removed")
        d.wait_log("queued message from <b@example.test>, to { <postmaster@example.test> }")
        d.wait_log(re.compile(r"delivered C\.\S+ from <b@example\.test> to "
                              r"<postmaster@example\.test>: .*/var/mail/root\n"))
        d.signal(signal.SIGTERM)
        d.wait_exit()
        d.wait_log("Aborting on signal 15.")
        log = d.log_text()
        assert "berthd started" in log
        assert "unknown option" not in log
        assert "Incoming Call" not in log
        assert "hello" in (root / "var/mail/root").read_text()
        listed = subprocess.run([str(root / "usr/bin/berthq")], capture_output=True,
                                env=dict(os.environ, BERTHD_ROOT=str(root)))
        assert (listed.returncode, listed.stdout) == (0, b"queue empty\n")
    finally:
        d.stop()


@pytest.mark.parametrize("page, words", [
    ("usr/share/man/man8/berthd.8",
     ["-d level", "-s number", "SIGINT", "SIGALRM", "SIGCHLD", "SIGTERM", "SIGHUP",
      "Aborting on signal", "BERTHD_ROOT", "BERTHD_LISTEN", "BERTHD_MAILDOMAIN",
      "250 OK", "/etc/mail/berthd.pid", "connection", "-F", "READY=1", "berthctl(1)",
      "berthd cannot listen for connections, exiting."]),
    ("usr/share/man/man5/smtpcnfg.5",
     list(DEFAULTS) + ["minuite", "everything", "TLS_CERTIFICATE", "TLS_KEY"]),
    ("usr/share/man/man8/vudeZararad.8",
     ["-C control-file", "From ", ">From ", "fsync", "undeliverable", "75"]),
    ("usr/share/man/man1/berthctl.1",
     ["queue [--json]", "show id", "flush [id]", "hold id", "release id", "delete id",
      "config", "H.id", "last_cause", "BERTHD_ROOT", "berthctl hold C.QlsZOS"]),
])
def test_manual_pages_render_without_warnings(tree, page, words):
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C")
    r = subprocess.run(["man", "--warnings", "-l", str(tree / page)], env=env,
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    # One line of words, with the words hyphenated at line ends made whole.
    flat = " ".join(re.sub(r"(?<=[a-z])-\n\s*(?=[a-z])", "", r.stdout).split())
    for word in words:
        assert word in flat, word
    if shutil.which("groff"):
        g = subprocess.run(["groff", "-man", "-ww", "-z", str(tree / page)],
                           capture_output=True, text=True, timeout=60)
        assert (g.returncode, g.stderr) == (0, ""), g.stderr


def test_unit_verifies_and_is_hardened(tree, tmp_path):
    """systemd-analyze accepts the installed unit (its programs and manual
    pages found in the tree) and rates its exposure at 5.0 or less."""
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        pytest.skip("systemd-analyze is not installed")
    unit = tmp_path / "berthd.service"
    unit.write_text((tree / UNIT).read_text().replace(
        "/usr/sbin/berthd", str(tree / "usr/sbin/berthd")))
    env = dict(os.environ, MANPATH=str(tree / "usr/share/man"))
    r = subprocess.run([analyze, "verify", str(unit)], env=env,
                       capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    r = subprocess.run([analyze, "security", "--offline=true", "--threshold=50",
                        str(unit)], capture_output=True, text=True, timeout=120)
    m = re.search(r"Overall exposure level for berthd\.service: (\d+\.\d+)", r.stdout)
    assert m and r.returncode == 0, r.stdout + r.stderr
    assert float(m.group(1)) <= 5.0
