#!/usr/bin/python3
"""mailstore.py — delivery throughput of the agent in each of its three
ways (mbox, Maildir, LMTP to a private Dovecot), against the same
deliveries made by Dovecot's own dovecot-lda, on this machine in one run.

Each case queues MESSAGES messages (a 4 KiB text each) for one account with
a home of its own, delivers the first alone (it makes the mailbox; untimed)
and then the rest with CONCURRENCY deliveries at once:
for the agent, `vudeZararad -C <control file>` per message, as the daemon
starts it; for dovecot-lda, `dovecot-lda -d <account> -f <sender>` per
message with the text on its standard input. Both start one process per
message and sync what they write: the agent syncs the mbox after its append
(the Maildir's file and its new/ directory after the link), dovecot-lda
runs with mail_fsync = always and its index in memory, so that it syncs the
message it saves and writes no index beside it. The LMTP case hands each
message to Dovecot's LMTP service, which stores it in a Maildir as
dovecot-lda would.

Prints messages per second per case, each agent case's ratio to
dovecot-lda in the same format, and the load average before and after.
Needs root (the account, Dovecot) and the dovecot-imapd, dovecot-lmtpd
packages.

usage: mailstore.py [MESSAGES] [CONCURRENCY]   (defaults 400 and 10)
"""
import concurrent.futures
import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "tests/e2e"))
import user_accounts  # noqa: E402
from dovecot_rig import Dovecot, unavailable  # noqa: E402

BUILD = Path(os.environ.get("BENCH_BUILD", SOURCE / "build"))
AGENT = BUILD / "vudeZararad"
LDA = "/usr/lib/dovecot/dovecot-lda"
SENDER = "bench@example.test"
TEXT = "Subject: bench\n\n" + "".join(f"line {i:04d} of the bench message, some text\n"
                                      for i in range(90))


def run_all(commands, concurrency, inputs=None):
    """Runs the first command alone (it makes the mailbox, untimed), then
    the rest, `concurrency` at once: messages per second of the rest."""
    def one(i):
        r = subprocess.run(commands[i], input=inputs[i] if inputs else None,
                           capture_output=True, env=commands.env)
        if r.returncode != 0:
            raise RuntimeError(f"{commands[i][0]} exited {r.returncode}: {r.stderr!r}")
    one(0)
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(concurrency) as pool:
        list(pool.map(one, range(1, len(commands))))
    return (len(commands) - 1) / (time.monotonic() - start)


class Commands(list):
    env = None


def agent_case(base, account, config, messages, concurrency, extra_env=None):
    root = base / "root"
    subprocess.run(["bash", str(SOURCE / "scripts/mkroot.sh"), str(root), str(AGENT)],
                   check=True)
    (root / "etc/mail/smtpcnfg").write_text("LOG_MASK errors\n" + config)
    mail = root / "var/mail"
    os.chown(mail, 0, grp.getgrnam("mail").gr_gid)
    mail.chmod(0o2775)
    commands = Commands()
    commands.env = dict(os.environ, BERTHD_ROOT=str(root), **(extra_env or {}))
    for n in range(messages):
        data = root / f"var/spool/mailq/data/D.b{n:05d}"
        data.write_text(f"Received: from bench\n{TEXT}")
        control = root / f"var/spool/mailq/incoming/C.b{n:05d}"
        control.write_text(f"DATA\t{data}\nSENDER\t<{SENDER}>\nRCPT\t<{account}@example.test>\n")
        commands.append([str(root / "usr/lib/mail/surrcmd/vudeZararad"), "-C", str(control)])
    return run_all(commands, concurrency)


def lda_case(dovecot, account, messages, concurrency):
    commands = Commands()
    commands.env = dict(os.environ)
    for _ in range(messages):
        commands.append([LDA, "-c", str(dovecot.conf), "-d", account, "-f", SENDER])
    return run_all(commands, concurrency, [TEXT.encode()] * messages)


def started_dovecot(directory, location, users):
    """A private Dovecot storing at `location`, which syncs every mail it
    writes (as the agent does), started; the run ends if it cannot start."""
    dovecot = Dovecot(directory, location, users)
    with open(dovecot.conf, "a") as conf:
        conf.write("mail_fsync = always\n")
    why = dovecot.start()
    if why:
        sys.exit(f"mailstore.py: dovecot did not start: {why}")
    return dovecot


def fresh_home(home):
    pw = pwd.getpwnam(home.name)
    shutil.rmtree(home, ignore_errors=True)
    home.mkdir()
    os.chown(home, pw.pw_uid, pw.pw_gid)


def main(argv):
    messages = int(argv[1]) if len(argv) > 1 else 400
    concurrency = int(argv[2]) if len(argv) > 2 else 10
    why = unavailable() or user_accounts.unavailable()
    if why:
        sys.exit(f"mailstore.py: {why}")
    if not os.access(AGENT, os.X_OK):
        sys.exit(f"mailstore.py: no agent at {AGENT} (build it first)")
    base = Path(tempfile.mkdtemp(prefix="berthd-mailstore-"))
    base.chmod(0o755)
    (account,) = user_accounts.make(1)
    home = base / account
    load_before = os.getloadavg()
    results = {}
    try:
        home.mkdir()
        subprocess.run(["usermod", "-d", str(home), account], check=True)
        fresh_home(home)
        users = {account: home}
        for name, location in (("mbox", f"mbox:~/mail:INBOX={base}/lda-mail/%n:INDEX=MEMORY"),
                               ("maildir", "maildir:~/Maildir:INDEX=MEMORY")):
            (base / "lda-mail").mkdir(exist_ok=True)
            os.chown(base / "lda-mail", 0, grp.getgrnam("mail").gr_gid)
            (base / "lda-mail").chmod(0o2775)
            # dovecot-lda finds the account through the running instance's
            # auth service.
            dovecot = started_dovecot(base / f"dovecot-{name}", location, users)
            try:
                results[f"dovecot-lda {name}"] = lda_case(dovecot, account, messages,
                                                          concurrency)
            except RuntimeError:
                print(dovecot.log()[-3000:], file=sys.stderr)
                raise
            finally:
                dovecot.stop()
            fresh_home(home)
        results["agent mbox"] = agent_case(base / "a-mbox", account, "", messages, concurrency)
        fresh_home(home)
        results["agent maildir"] = agent_case(base / "a-maildir", account,
                                              "MAILBOX_FORMAT maildir\n", messages, concurrency)
        fresh_home(home)
        dovecot = started_dovecot(base / "dovecot-lmtp", "maildir:~/Maildir:INDEX=MEMORY",
                                  users)
        try:
            results["agent lmtp"] = agent_case(base / "a-lmtp", account,
                                               f"LMTP {dovecot.lmtp_socket}\n", messages,
                                               concurrency)
        finally:
            dovecot.stop()
    finally:
        # Dovecot's processes for the account end just after its master.
        for _ in range(100):
            if subprocess.run(["userdel", account], capture_output=True).returncode != 8:
                break  # removed, or a failure that waiting does not mend
            time.sleep(0.1)
        shutil.rmtree(base, ignore_errors=True)
    load_after = os.getloadavg()
    print(f"{messages} messages, {concurrency} at once, {os.cpu_count()} CPUs")
    print("load average before: %.2f %.2f %.2f" % load_before)
    for name, rate in results.items():
        print(f"  {name:20s} {rate:8.1f} messages/s")
    for ours, theirs in (("agent mbox", "dovecot-lda mbox"),
                         ("agent maildir", "dovecot-lda maildir"),
                         ("agent lmtp", "dovecot-lda maildir")):
        print(f"  {ours} / {theirs}: {results[ours] / results[theirs]:.2f}")
    print("load average after:  %.2f %.2f %.2f" % load_after)


if __name__ == "__main__":
    main(sys.argv)
