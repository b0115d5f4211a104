"""A private Postfix instance relaying into the daemon: a message with a NUL
byte in its text arrives whole, without the NUL, and a NUL beside the end of
the data smuggles no second message through (skipped when Postfix cannot run
here)."""

import shutil
import tempfile

import pytest

from harness import Client, wait_until
from postfix_rig import Relay, unavailable

BODY = [b"first line", b"before\0after", b"a line after the NUL", b"last line"]


@pytest.fixture
def relay(daemon):
    why = unavailable()
    if why:
        pytest.skip(why)
    base = tempfile.mkdtemp(prefix="berthd-relay-")
    r = Relay(base, daemon.port)
    try:
        why = r.start()
        if why:
            pytest.skip(f"postfix cannot run here: {why}")
        yield r
    finally:
        r.stop()
        shutil.rmtree(base, ignore_errors=True)


def test_a_relayed_message_with_a_nul_arrives_whole(daemon, relay):
    daemon.stub_exit(1)  # the message stays in the queue, to be read
    c = Client(relay.port)
    assert c.cmd("EHLO client.example.test").startswith(b"250")
    assert c.cmd("MAIL FROM:<ann@example.test>").startswith(b"250")
    assert c.cmd("RCPT TO:<bob@example.test>").startswith(b"250")
    assert c.cmd("DATA").startswith(b"354")
    c.send(b"Subject: nul\r\n\r\n" + b"".join(line + b"\r\n" for line in BODY))
    assert c.cmd(".").startswith(b"250")
    c.cmd("QUIT")
    c.close()

    try:
        _, control, data_path = daemon.queued(30)
    except AssertionError:
        print(relay.log())
        raise
    assert "RCPT\t<bob@example.test>\n" in control
    stored = data_path.read_bytes()
    assert b"\0" not in stored
    head, _, body = stored.partition(b"\n\n")
    assert b"Subject: nul" in head
    assert body == b"".join(line.replace(b"\0", b"") + b"\n" for line in BODY)
    # The relay logs the daemon's "250 OK" once it has read it.
    wait_until(lambda: "status=sent (250 OK)" in relay.log(), 10, "the relay to log the 250")


# A NUL inside CR LF "." CR LF: the relay passes it on as text of the message.
SMUGGLING_ENDINGS = [b"\r\n\0.\r\n", b"\r\n.\0\r\n"]


@pytest.mark.parametrize("ending", SMUGGLING_ENDINGS, ids=["NUL-dot", "dot-NUL"])
def test_a_nul_beside_the_dot_smuggles_no_message_through_a_relay(daemon, relay, ending):
    daemon.stub_exit(1)
    c = Client(relay.port)
    assert c.cmd("EHLO client.example.test").startswith(b"250")
    assert c.cmd("MAIL FROM:<attacker@evil.test>").startswith(b"250")
    assert c.cmd("RCPT TO:<bob@example.test>").startswith(b"250")
    assert c.cmd("DATA").startswith(b"354")
    c.send(b"Subject: hello\r\n\r\nharmless" + ending
           + b"MAIL FROM:<ceo@example.test>\r\nRCPT TO:<carol@example.test>\r\n"
             b"DATA\r\nFrom: ceo@example.test\r\nSubject: urgent\r\n\r\nSMUGGLED\r\n")
    assert c.cmd(".").startswith(b"250")
    c.cmd("QUIT")
    c.close()

    wait_until(lambda: "status=sent (250 OK)" in relay.log(), 30, "the relay to log the 250")
    _, control, data_path = daemon.queued(0)  # exactly one message
    assert "RCPT\t<bob@example.test>\n" in control
    assert "carol" not in control
    stored = data_path.read_bytes()
    assert b"\nSMUGGLED\n" in stored and b"MAIL FROM:<ceo@example.test>" in stored
    assert len(daemon.log_lines("queued message from")) == 1
