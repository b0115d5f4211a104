"""Start-up, the pid file, the greeting, and the signals that end the daemon
or make it dump its sessions."""

import os
import re
import signal
import subprocess
import time
from datetime import datetime, timezone

import pytest

from harness import FULL_NODE, alive, free_port, wait_exit, wait_until


def test_greeting_and_unknown_commands(daemon):
    c = daemon.client()
    assert c.greeting == f"220 {FULL_NODE} Simple Mail Transfer Service Ready\r\n".encode()
    for line in ("FOO", "EHLO client", "MAILX FROM:<a@b>", "xyzzy plugh"):
        assert c.cmd(line) == b"500 Syntax error, command unrecognized\r\n", line
    # Lines without any word get no reply at all: the NOOP's reply comes next.
    c.send(b"\r\n   \r\n\t: :\r\nNOOP\r\n")
    assert c.reply() == b"250 OK\r\n"
    assert c.pending() == b""


def test_started_detached_with_pid_file(daemon):
    assert daemon.parent_rc == 0
    assert daemon.pid_file.read_text() == f"{daemon.pid}\n"
    # The daemon is the detached child, leader of its own session.
    assert os.getsid(daemon.pid) == daemon.pid
    daemon.wait_log("berthd started")
    assert [pid for pid, _ in daemon.log_lines("berthd started")] == [daemon.pid]
    c = daemon.client()
    daemon.wait_log(f"Incoming Call from 127.0.0.1.{c.sock.getsockname()[1]}.")


def serves(d):
    c = d.client()
    return c.cmd("NOOP") == b"250 OK\r\n"


def refused_instance(d, port):
    """Starts a further instance on `port`; returns the pid that logged the
    refusal, after checking its parent's status and its own."""
    assert d.spawn(port=port) == 0
    m = d.wait_log(re.compile(r"^(\d+) .{24}: another berthd is running, exiting\.$", re.M))
    pid = int(m.group(1))
    d.extra_pids.append(pid)
    status = wait_exit(pid)
    if status is not None:
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 1
    started = [p for p, _ in d.log_lines("berthd started")]
    assert pid in started, "the refused instance logs its start first"
    return pid


def test_second_instance_is_refused(daemon):
    first = daemon.pid
    second = refused_instance(daemon, free_port())
    assert second != first
    assert alive(first)
    assert daemon.pid_file.read_text() == f"{first}\n"
    assert serves(daemon)


def test_pid_file_naming_another_live_process_refuses_start(make_daemon):
    d = make_daemon()
    d.pid_file.write_text(f"{os.getpid()}\n")
    d.port = free_port()
    refused_instance(d, d.port)
    assert d.pid_file.read_text() == f"{os.getpid()}\n"


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


@pytest.mark.parametrize("content", ["", "DEAD\n", "DEAD\tsome words\nmore\n"],
                         ids=["empty", "dead-pid", "dead-pid-first-token"])
def test_stale_pid_file_is_replaced(make_daemon, content):
    d = make_daemon()
    d.pid_file.write_text(content.replace("DEAD", str(dead_pid())))
    pid = d.start()
    assert d.pid_file.read_text() == f"{pid}\n"
    assert serves(d)


def test_pid_file_without_token_does_not_crash(make_daemon):
    d = make_daemon()
    d.pid_file.write_text("   \n")
    d.port = free_port()
    assert d.spawn() == 0
    m = d.wait_log(re.compile(r"^(\d+) .{24}: berthd started$", re.M))
    pid = int(m.group(1))
    d.extra_pids.append(pid)
    # Either outcome is sound: the file is taken as stale and replaced, or
    # the start is refused in the ordinary way. A crash is not.
    def settled():
        if d.read_pid_file() == f"{pid}\n":
            return "replaced"
        if not alive(pid):
            return "ended"
        return None
    outcome = wait_until(settled, 5, "the start to settle")
    if outcome == "replaced":
        d.pid, d.stopped = pid, False
        wait_until(lambda: serves(d), 5, "the daemon to serve")
    else:
        status = wait_exit(pid)
        assert status is None or (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 1)
        assert "another berthd is running, exiting." in d.log_text()


# (signal sent, the signal that ends the daemon, whether it logs its line)
ENDINGS = [
    (signal.SIGTERM, signal.SIGTERM, True),  # a stop: no abort, no core
    (signal.SIGHUP, signal.SIGHUP, True),
    (signal.SIGQUIT, signal.SIGABRT, True),
    (signal.SIGILL, signal.SIGABRT, True),   # sent, not raised by an instruction
    (signal.SIGXCPU, signal.SIGABRT, True),
    (signal.SIGSEGV, signal.SIGSEGV, False),  # left as the system has it
]


@pytest.mark.parametrize("sent, ended_by, logged", ENDINGS,
                         ids=[signal.Signals(s).name for s, _, _ in ENDINGS])
def test_fatal_signal_ends_the_daemon_and_a_restart_serves(make_daemon, sent, ended_by, logged):
    daemon = make_daemon()
    # A sanitizer's build would catch SIGSEGV itself, which the daemon leaves alone.
    env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":handle_segv=0"}
    daemon.start(extra_env=env)
    c = daemon.client()
    assert c.cmd("HELO client").startswith(b"250 ")
    daemon.signal(sent)
    status = daemon.wait_exit()
    assert status is not None and os.WIFSIGNALED(status)
    assert os.WTERMSIG(status) == ended_by
    line = f"Aborting on signal {int(sent)}.\n"
    assert (line in daemon.log_text()) == logged
    # No orderly shutdown: the pid file stays behind, and is found stale by
    # a start right after, which serves at once.
    assert daemon.pid_file.read_text() == f"{daemon.pid}\n"
    assert not list(daemon.logs_dir.glob("core*"))
    first = daemon.pid
    assert daemon.start(extra_env=env) != first
    assert serves(daemon)


def test_fault_signal_sent_while_the_loop_logs_always_ends_with_its_line(make_daemon):
    """SIGILL and SIGBUS sent with kill in the middle of a burst of session
    dumps: each time the daemon logs its line and aborts, never hangs."""
    d = make_daemon()
    for attempt in range(30):
        signo = (signal.SIGILL, signal.SIGBUS)[attempt % 2]
        line = f"Aborting on signal {int(signo)}.\n"
        before = d.log_text().count(line)
        d.start()
        sessions = [d.client() for _ in range(20)]
        for _ in range(10):
            d.signal(signal.SIGINT)
        d.wait_log("state = sss_init")
        d.signal(signo)
        status = d.wait_exit(timeout=10)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGABRT, attempt
        assert d.log_text().count(line) == before + 1, attempt
        for c in sessions:
            c.close()
        d.clients = []


def ctime_utc(text):
    return datetime.strptime(text, "%a %b %d %H:%M:%S %Y").replace(tzinfo=timezone.utc)


def test_sigint_dumps_sessions_and_goes_on(daemon):
    before = time.time()
    fresh = daemon.client()
    busy = daemon.client()
    assert busy.cmd("HELO client") .startswith(b"250 ")
    daemon.wait_log("Incoming Call from 127.0.0.1.%d." % fresh.sock.getsockname()[1])
    daemon.signal(signal.SIGINT)
    block = (r"machine = 127\.0\.0\.1\.\n\tstate = {state}\.\n"
             r"\ttimeout = (?P<timeout>.{{24}})\n\.\n\tlast line = \"{last}\"")
    # The session that just spoke had its timeout cleared by the read.
    m = daemon.wait_log(re.compile(block.format(state="sss_ready", last="HELO")))
    assert m.group("timeout") == "Thu Jan  1 00:00:00 1970"
    # The fresh one is due 300 seconds after the last tick.
    m = daemon.wait_log(re.compile(block.format(state="sss_init", last="NIL")))
    due = ctime_utc(m.group("timeout")).timestamp()
    assert before - 61 + 300 <= due <= time.time() + 300 + 1
    # Nothing changed: both sessions and the daemon go on.
    assert alive(daemon.pid)
    assert fresh.cmd("NOOP") == b"250 OK\r\n"
    assert busy.cmd("MAIL FROM:<a@b>") == b"250 <a@b>...sender OK\r\n"
    assert serves(daemon)


@pytest.mark.parametrize("args, traced", [
    ([], False), (["-d", "0"], False), (["-d", "3"], True),
], ids=["no-options", "d0", "d3"])
def test_standard_error_kept_only_for_debugging(make_daemon, args, traced):
    d = make_daemon()
    d.start(*args)
    c = d.client()
    assert c.cmd("NOOP") == b"250 OK\r\n"
    c.close()
    output = d.base / "daemon.out"
    if traced:
        wait_until(lambda: "berthdConnSend(250 OK)" in output.read_text(), 5,
                   "the send trace")
    else:
        d.wait_log("Incoming Call from")
        assert output.read_text() == ""


def test_a_number_with_text_after_it_is_logged_at_start_up(make_daemon):
    d = make_daemon()
    d.write_config("LOG_MASK everything\nMAX_MESSAGE_SIZE 25M\nMAX_RECIPIENTS 100\n")
    d.start()
    d.wait_log(f"WARNING: {d.root}/etc/mail/smtpcnfg, line 2: MAX_MESSAGE_SIZE: "
               '"25M" has "M" after its number, which is ignored; read as 25.')
    assert "line 3" not in d.log_text()


def test_a_restart_right_after_a_kill_waits_for_the_old_daemon(daemon):
    """The killed daemon is a zombie until its parent (this process) reaps
    it, and its threads may still be ending: the new start waits for them
    and starts, instead of refusing as though it still ran."""
    old = daemon.pid
    os.kill(old, signal.SIGKILL)
    new = daemon.start()
    assert new != old
    assert serves(daemon)
    assert "another berthd is running" not in daemon.log_text()
    wait_exit(old)
