"""scripts/run.sh as a newcomer runs it: it starts a daemon that answers,
tells how to go on, and a second run replaces the first daemon."""

import os
import re
import signal
import subprocess
import time

from harness import BERTHD_BIN, SOURCE_DIR, Client, alive, free_port, no_core_files, reap


def run_script(env, pids):
    """Runs scripts/run.sh; the daemons it leaves become this process's
    children, and are reaped meanwhile so that an ended one is gone."""
    proc = subprocess.Popen(["bash", str(SOURCE_DIR / "scripts/run.sh")], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=no_core_files)
    deadline = time.monotonic() + 300
    while proc.poll() is None and time.monotonic() < deadline:
        for pid in pids:
            reap(pid)
        time.sleep(0.05)
    if proc.poll() is None:
        proc.kill()
    out, err = proc.communicate()
    return proc.returncode, out.decode(), err.decode()


def test_run_script_twice_leaves_one_daemon_answering(tmp_path):
    root = tmp_path / "root"
    port = free_port()
    env = dict(os.environ, BERTHD_ROOT=str(root), BERTHD_LISTEN=f"127.0.0.1:{port}",
               BERTHD_BUILD_DIR=str(BERTHD_BIN.parent))
    env.pop("TMPDIR", None)
    pids = []
    pid_file = root / "etc/mail/berthd.pid"
    try:
        rc, out, err = run_script(env, pids)
        assert rc == 0, out + err
        first = int(pid_file.read_text())
        pids.append(first)
        assert f"berthd runs on 127.0.0.1:{port} under {root} (pid {first})" in out
        assert re.search(r"it answered:\n  220 \S+ Simple Mail Transfer Service Ready\n", out)
        assert f"export BERTHD_ROOT={root}\n" in out
        rcpt = "root" if os.geteuid() == 0 else "bob"
        assert f"--to {rcpt}@example.test" in out and f"{root}/var/mail/{rcpt}\n" in out
        assert "warning" not in (out + err).lower()

        rc, out, err = run_script(env, pids)
        assert rc == 0, out + err
        second = int(pid_file.read_text())
        pids.append(second)
        assert f"stopping the berthd of an earlier run (pid {first})" in out
        assert second != first and not alive(first) and alive(second)
        assert Client(port).cmd("QUIT").startswith(b"221 ")
    finally:
        for pid in pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
                reap(pid)
