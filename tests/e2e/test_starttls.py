"""STARTTLS with real clients (smtplib, swaks, openssl s_client, curl, msmtp,
a private Postfix that insists on TLS), the plaintext injection, the
handshake's failures and their log lines, and a scan of the offered
protocols and ciphers with testssl.sh."""

import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile

import pytest

from harness import FULL_NODE, QUIET_WINDOW, Client, wait_until
from postfix_rig import Relay, unavailable
from tls_files import make_certificates, tls_config

TLS_LINE = re.compile(r"STARTTLS from 127\.0\.0\.1\.\d+: (TLSv1\.[23]) (\S+)\.\n")
MESSAGE = "Subject: over tls\r\n\r\nsent inside TLS\r\n"


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("tls"), FULL_NODE)


@pytest.fixture
def tls(make_daemon, certificates):
    """A daemon with STARTTLS on, its stub agent leaving messages queued."""
    d = make_daemon()
    d.write_config(tls_config(certificates))
    d.stub_exit(75)
    d.start()
    d.certificates = certificates
    return d


def client_context(certificates):
    context = ssl.create_default_context(cafile=str(certificates["ca"]))
    context.check_hostname = False  # the certificate names the host, we dial 127.0.0.1
    return context


def queued_trace(d):
    """The Received line of the one queued message, unfolded."""
    _, _, data = d.queued(10)
    head = data.read_text(errors="replace").split("\nSubject:")[0]
    return re.sub(r"\n\t", " ", head)


def test_smtplib_starttls(tls):
    import smtplib
    with smtplib.SMTP("127.0.0.1", tls.port, local_hostname="client.example",
                      timeout=10) as s:
        s.ehlo()
        assert s.has_extn("starttls")
        assert s.starttls(context=client_context(tls.certificates))[0] == 220
        s.ehlo()
        assert not s.has_extn("starttls"), "offered again inside TLS"
        assert s.docmd("STARTTLS") == (503, b"Bad sequence of commands.")
        assert s.sendmail("<a@example.test>", ["<b@example.test>"], MESSAGE) == {}
    trace = queued_trace(tls)
    m = re.search(r"with ESMTPS \((TLSv1\.3) (TLS_\w+)\) id \w+ for <b@example\.test>;",
                  trace)
    assert m, trace
    found = tls.wait_log(TLS_LINE)
    assert (found.group(1), found.group(2)) == (m.group(1), m.group(2))


@pytest.mark.parametrize("client", ["swaks", "curl", "msmtp", "s_client"])
def test_real_clients_deliver_over_tls(tls, client, tmp_path):
    port, ca = str(tls.port), str(tls.certificates["ca"])
    message = tmp_path / "message"
    message.write_text(MESSAGE)
    commands = {
        "swaks": ["swaks", "--server", "127.0.0.1", "--port", port, "--tls",
                  "--tls-ca-path", ca, "--tls-verify", "--helo", "client.example",
                  "--from", "a@example.test", "--to", "b@example.test"],
        "curl": ["curl", "-sS", "--ssl-reqd", "--cacert", ca, "--resolve",
                 f"{FULL_NODE}:{port}:127.0.0.1", f"smtp://{FULL_NODE}:{port}/client.example",
                 "--mail-from", "a@example.test", "--mail-rcpt", "b@example.test",
                 "--upload-file", str(message)],
        "msmtp": ["msmtp", "--host=127.0.0.1", f"--port={port}", "--tls=on",
                  "--tls-starttls=on", f"--tls-trust-file={ca}", "--tls-host-override",
                  FULL_NODE, "--domain=client.example", "--from=a@example.test",
                  "b@example.test"],
        "s_client": ["openssl", "s_client", "-starttls", "smtp", "-connect",
                     f"127.0.0.1:{port}", "-CAfile", ca, "-verify_return_error",
                     "-quiet", "-crlf"],
    }
    if shutil.which(commands[client][0]) is None:
        pytest.skip(f"{commands[client][0]} is not installed")
    stdin = message.read_bytes() if client == "msmtp" else None
    if client == "s_client":
        stdin = (b"EHLO client.example\nMAIL FROM:<a@example.test>\n"
                 b"RCPT TO:<b@example.test>\nDATA\n" + MESSAGE.encode() + b".\nQUIT\n")
    r = subprocess.run(commands[client], input=stdin, capture_output=True, timeout=60)
    assert r.returncode == 0, (r.stdout + r.stderr).decode(errors="replace")
    assert "with ESMTPS (TLSv1." in queued_trace(tls)
    tls.wait_log(TLS_LINE)


def test_plaintext_injected_after_starttls_is_never_served(tls):
    c = Client(tls.port)
    assert c.cmd("EHLO client.example").startswith(b"250-")
    c.send(b"STARTTLS\r\nRSET\r\nMAIL FROM:<evil@example.test>\r\n")
    assert c.reply() == b"220 Ready to start TLS\r\n"
    context = client_context(tls.certificates)
    inner = context.wrap_socket(c.sock, server_hostname=FULL_NODE)
    inner.settimeout(QUIET_WINDOW)
    with pytest.raises((socket.timeout, TimeoutError)):
        got = inner.recv(4096)
        pytest.fail(f"a reply to the injected commands: {got!r}")
    inner.settimeout(5)
    inner.sendall(b"RCPT TO:<b@example.test>\r\n")
    assert inner.recv(4096) == b"503 Bad sequence of commands.\r\n"
    inner.sendall(b"EHLO client.example\r\n")
    reply = b""
    while not re.search(rb"^250 [^\r\n]*\r\n", reply, re.M):
        reply += inner.recv(4096)
    assert b"STARTTLS" not in reply
    inner.close()
    assert tls.data_files() == []


@pytest.mark.parametrize("after_220, cause", [
    (b"MAIL FROM:<a@b>\r\n", "wrong version number|unknown protocol|record"),
    (b"", "closed|EOF|eof"),
])
def test_a_failed_handshake_ends_the_connection_and_is_logged(tls, after_220, cause):
    c = Client(tls.port)
    c.cmd("EHLO client.example")
    assert c.cmd("STARTTLS") == b"220 Ready to start TLS\r\n"
    if after_220:
        c.send(after_220)
    else:
        c.sock.shutdown(socket.SHUT_WR)
    try:
        c.read_to_close()  # at most an alert, then the end
    except ConnectionResetError:
        pass  # the end came while the client's bytes were unread
    line = tls.wait_log(re.compile(r"STARTTLS from 127\.0\.0\.1\.\d+ failed: (.*)\.\n"))
    assert re.search(cause, line.group(1)), line.group(0)


def test_postfix_relays_with_tls_required(tls):
    why = unavailable()
    if why:
        pytest.skip(why)
    base = tempfile.mkdtemp(prefix="berthd-relay-")
    ca = tls.certificates["ca"]
    r = Relay(base, tls.port, extra_main=(
        "smtp_tls_security_level = encrypt\n"
        f"smtp_tls_CAfile = {ca}\n"
        "smtp_tls_loglevel = 1\n"))
    try:
        why = r.start()
        if why:
            pytest.skip(f"postfix cannot run here: {why}")
        c = Client(r.port)
        assert c.cmd("EHLO client.example.test").startswith(b"250")
        assert c.cmd("MAIL FROM:<ann@example.test>").startswith(b"250")
        assert c.cmd("RCPT TO:<bob@example.test>").startswith(b"250")
        assert c.cmd("DATA").startswith(b"354")
        c.send(MESSAGE.encode())
        assert c.cmd(".").startswith(b"250")
        c.cmd("QUIT")
        c.close()
        try:
            trace = queued_trace(tls)
        except AssertionError:
            print(r.log())
            raise
        assert "with ESMTPS (TLSv1." in trace
        wait_until(lambda: re.search(r"status=sent \(250 OK id=\w+\)", r.log()), 20,
                   "the relay to log the 250")
        assert re.search(r"TLS connection established to \S+: TLSv1\.[23]", r.log())
    finally:
        r.stop()
        shutil.rmtree(base, ignore_errors=True)


# A finding of these scans that is not fine; every other id is reported too.
SCANNED = ("protocols", "ciphers", "vulnerabilities", "fs")


def test_testssl_finds_nothing_not_ok(tls, tmp_path):
    testssl = shutil.which("testssl") or shutil.which("testssl.sh")
    if testssl is None:
        pytest.skip("testssl.sh is not installed")
    out = tmp_path / "scan.json"
    r = subprocess.run(
        [testssl, "--quiet", "--warnings", "off", "--color", "0", "--fast",
         "--starttls", "smtp", "--protocols", "--std", "--fs", "--vulnerable",
         "--jsonfile", str(out), f"127.0.0.1:{tls.port}"],
        capture_output=True, timeout=600)
    assert out.exists(), (r.stdout + r.stderr).decode(errors="replace")[-2000:]
    findings = json.loads(out.read_text())
    bad = [f for f in findings
           if f.get("severity") in ("MEDIUM", "HIGH", "CRITICAL")
           or "NOT ok" in f.get("finding", "") or "VULNERABLE" in f.get("finding", "")]
    # The certificate is the test's own: its trust and name are not scanned.
    bad = [f for f in bad if not f["id"].startswith(("cert", "chain_of_trust", "DNS_CAA"))]
    assert bad == [], json.dumps(bad, indent=1)
    offered = {f["id"]: f["finding"] for f in findings}
    for old in ("SSLv2", "SSLv3", "TLS1", "TLS1_1"):
        assert offered.get(old, "").startswith("not offered"), (old, offered.get(old))
    assert offered.get("TLS1_3", "").startswith("offered"), offered.get("TLS1_3")
