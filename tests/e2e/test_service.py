"""Starting under a service manager: -F stays in the foreground and reports
readiness on the notification socket once it listens and has written its
pid file; a daemon that cannot listen ends with status 1 in both modes."""

import os
import re
import socket

import pytest

from harness import Client, alive, free_port, port_listening, wait_exit


def foreground(d, extra_env=None):
    """Starts `berthd -F` as a child of this process and returns it."""
    proc = d.popen(["-F"], extra_env)
    d.extra_pids.append(proc.pid)
    return proc


@pytest.fixture
def notify_socket(tmp_path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = tmp_path / "notify"
    sock.bind(str(path))
    sock.settimeout(10)
    yield sock, str(path)
    sock.close()


def test_foreground_reports_ready_once_it_serves(make_daemon, notify_socket):
    sock, path = notify_socket
    d = make_daemon()
    d.port = free_port()
    proc = foreground(d, {"NOTIFY_SOCKET": path})
    message = sock.recv(4096)
    # Ready means listening, with the pid file written.
    assert b"READY=1" in message.split(b"\n")
    assert port_listening(d.port)
    assert d.pid_file.read_text() == f"{proc.pid}\n"
    d.pid, d.stopped = proc.pid, False
    # The process started is the daemon: no fork, no session of its own.
    assert proc.poll() is None
    assert os.getsid(proc.pid) == os.getsid(0)
    assert Client(d.port).cmd("NOOP") == b"250 OK\r\n"


@pytest.mark.parametrize("mode", ["foreground", "classic"])
def test_no_listener_ends_with_status_1(make_daemon, mode):
    d = make_daemon()
    d.port = free_port()
    taken = socket.socket()
    taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    taken.bind(("127.0.0.1", d.port))
    taken.listen()
    try:
        if mode == "foreground":
            proc = foreground(d)
            assert proc.wait(timeout=10) == 1
            pid = proc.pid
        else:
            assert d.spawn() == 0  # the parent ends before the daemon looks
            m = d.wait_log(re.compile(r"^(\d+) .{24}: berthd started$", re.M))
            pid = int(m.group(1))
            d.extra_pids.append(pid)
            status = wait_exit(pid)
            assert status is not None and os.WIFEXITED(status)
            assert os.WEXITSTATUS(status) == 1
    finally:
        taken.close()
    d.wait_log("berthd cannot listen for connections, exiting.")
    lines = [text for p, text in d.log_lines("") if p == pid]
    assert lines == [
        f"cannot listen on 127.0.0.1:{d.port}: Address already in use",
        "berthd started",
        "berthd cannot listen for connections, exiting."]
    assert not d.pid_file.exists()


def test_second_foreground_instance_keeps_its_refusal(daemon):
    proc = foreground(daemon)  # same port, same pid file
    assert proc.wait(timeout=10) == 1
    lines = [text for p, text in daemon.log_lines("") if p == proc.pid]
    assert lines[-1] == "another berthd is running, exiting."
    assert daemon.pid_file.read_text() == f"{daemon.pid}\n"
    assert alive(daemon.pid)
