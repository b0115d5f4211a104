"""The commands that carry no mail, the session states, and line framing,
driven byte for byte over raw sockets (and once through smtplib)."""

import os
import smtplib

import pytest

from harness import NODE, wait_until
from replies import BAD_SEQUENCE, BYE, OK, UNRECOGNIZED, hello, rcpt_ok, sender_ok

SENDER_OK = sender_ok("<a@b>")


@pytest.mark.parametrize("line, echoed", [
    ("HELO", '"" (127.0.0.1)'),
    ("HELO client", "client (127.0.0.1)"),
    ("helo client extra words", "client (127.0.0.1)"),
    ("HELO 127.0.0.1", "127.0.0.1"),
])
def test_helo_reply(daemon, line, echoed):
    c = daemon.client()
    assert c.cmd(line) == hello(echoed)
    assert c.cmd("MAIL FROM:<a@b>") == SENDER_OK


def test_second_helo_abandons_the_transaction(daemon):
    c = daemon.client()
    assert c.cmd("HELO one") == hello("one (127.0.0.1)")
    assert c.cmd("MAIL FROM:<a@b>") == SENDER_OK
    assert c.cmd("RCPT TO:<c@d>") == rcpt_ok("<c@d>")
    assert len(daemon.data_files()) == 1
    assert c.cmd("HELO two") == hello("two (127.0.0.1)")
    assert daemon.data_files() == []
    # Back in sss_ready: no message, so RCPT and DATA are out of sequence.
    assert c.cmd("RCPT TO:<c@d>") == BAD_SEQUENCE
    assert c.cmd("DATA") == BAD_SEQUENCE
    assert c.cmd("MAIL FROM:<a@b>") == SENDER_OK


# Lines that bring a fresh session into each state, and whether MAIL is
# accepted after RSET there (sss_init stays sss_init, the rest become ready).
STATES = {
    "init": ([], BAD_SEQUENCE),
    "ready": (["HELO x"], SENDER_OK),
    "mail": (["HELO x", "MAIL FROM:<a@b>"], SENDER_OK),
    "rcpt": (["HELO x", "MAIL FROM:<a@b>", "RCPT TO:<c@d>"], SENDER_OK),
}


@pytest.mark.parametrize("state", STATES)
def test_rset_in_each_state(daemon, state):
    lines, mail_after = STATES[state]
    c = daemon.client()
    for line in lines:
        assert c.cmd(line).startswith(b"250 ")
    assert c.cmd("RSET") == b"250 Reset state\r\n"
    assert daemon.data_files() == []
    assert c.cmd("RCPT TO:<c@d>") == BAD_SEQUENCE
    assert c.cmd("MAIL FROM:<a@b>") == mail_after


@pytest.mark.parametrize("state", STATES)
def test_noop_keeps_the_state(daemon, state):
    lines, _ = STATES[state]
    c = daemon.client()
    for line in lines:
        c.cmd(line)
    assert c.cmd("NOOP") == OK
    assert c.cmd("noop with words") == OK
    expected_data = b"354 " if state == "rcpt" else BAD_SEQUENCE
    assert c.cmd("DATA").startswith(expected_data)


def help_reply(name):
    return f"214-{name} HELP\r\n214 \tLINE 2\r\n".encode()


COMMANDS = ["HELO", "MAIL", "RCPT", "DATA", "SAML", "SOML", "SEND", "TURN",
            "RSET", "EXPN", "VRFY", "HELP", "NOOP", "QUIT"]


def test_help(daemon):
    c = daemon.client()
    assert c.cmd("HELP") == help_reply("HELP")
    for name in COMMANDS:
        assert c.cmd(f"HELP {name}") == help_reply(name), name
    assert c.cmd("help mail") == help_reply("MAIL")
    assert c.cmd("HELP Quit now") == help_reply("QUIT")
    assert c.cmd("HELP xyz") == b"504 No help for xyz.\r\n"
    assert c.cmd("HELP EHLO") == b"504 No help for EHLO.\r\n"
    # HELP works in every state of a transaction and changes none.
    c.cmd("HELO x")
    c.cmd("MAIL FROM:<a@b>")
    assert c.cmd("HELP rcpt") == help_reply("RCPT")
    assert c.cmd("RCPT TO:<c@d>") == rcpt_ok("<c@d>")


ALIASES = """\
# test aliases
one: alice
three: a1@example.test, b2 ,c3
empty:
long: LONGMEMBER
""".replace("LONGMEMBER", "m" * 600)


@pytest.mark.parametrize("line, reply", [
    ("EXPN one", b"250 alice\r\n"),
    ("EXPN <one>", b"250 alice\r\n"),
    ("expn ONE", b"250 alice\r\n"),
    ("EXPN three", b"250-a1@example.test\r\n250-b2\r\n250 c3\r\n"),
    ("EXPN <three>", b"250-a1@example.test\r\n250-b2\r\n250 c3\r\n"),
    ("EXPN <<three>> more", b"250-a1@example.test\r\n250-b2\r\n250 c3\r\n"),
    ("EXPN long", b"250 " + b"m" * 512 + b"\r\n"),
    ("EXPN nobody", b"550 nobody...User unknown.\r\n"),
    ("EXPN empty", b"550 empty...User unknown.\r\n"),
    ("EXPN <>", b"550 <>...User unknown.\r\n"),
    ("EXPN", b"501 No name specified.\r\n"),
])
def test_expn(make_daemon, line, reply):
    d = make_daemon()
    d.write_aliases(ALIASES)
    d.start()
    c = d.client()
    # One reply, and NOOP's reply next.
    c.send(f"{line}\r\nNOOP\r\n")
    assert c.reply() == reply
    assert c.reply() == OK
    assert c.pending() == b""


def test_expn_turned_off_shows_no_alias(make_daemon):
    d = make_daemon()
    d.write_aliases(ALIASES)
    d.write_config("EXPN no\n")
    d.start()
    c = d.client()
    assert c.cmd("EXPN three") == b"502 EXPN is unimplemented\r\n"
    assert c.cmd("expn") == b"502 expn is unimplemented\r\n"


@pytest.mark.parametrize("state, line, reply", [
    ("init", "VRFY someone", b"502 VRFY is unimplemented\r\n"),
    ("init", "vrfy someone", b"502 vrfy is unimplemented\r\n"),
    ("init", "SEND FROM:<a@b>", BAD_SEQUENCE),
    ("init", "TURN", BAD_SEQUENCE),
    ("ready", "SEND FROM:<a@b>", b"502 SEND is unimplemented\r\n"),
    ("ready", "Turn", b"502 Turn is unimplemented\r\n"),
    ("ready", "VRFY", b"502 VRFY is unimplemented\r\n"),
    ("mail", "SEND FROM:<a@b>", BAD_SEQUENCE),
    ("mail", "TURN", BAD_SEQUENCE),
    ("rcpt", "VRFY x", b"502 VRFY is unimplemented\r\n"),
    ("init", "MAIL FROM:<a@b>", BAD_SEQUENCE),
    ("init", "DATA", BAD_SEQUENCE),
    ("mail", "MAIL FROM:<a@b>", BAD_SEQUENCE),
    ("mail", "DATA", BAD_SEQUENCE),
])
def test_commands_in_and_out_of_state(daemon, state, line, reply):
    lines, _ = STATES[state]
    c = daemon.client()
    for setup in lines:
        c.cmd(setup)
    assert c.cmd(line) == reply
    assert c.cmd("NOOP") == OK


def test_quit_then_more_lines_in_the_same_packet(daemon):
    c = daemon.client()
    c.send(b"QUIT\r\nNOOP\r\nFOO\r\nHELO x\r\nquit\r\n")
    assert c.read_to_close() == (
        BYE + BAD_SEQUENCE + UNRECOGNIZED + BAD_SEQUENCE + BAD_SEQUENCE)


def test_quit_during_a_transaction_releases_the_message(daemon):
    c = daemon.client()
    for line in ("HELO x", "MAIL FROM:<a@b>", "RCPT TO:<c@d>"):
        c.cmd(line)
    assert len(daemon.data_files()) == 1
    assert c.cmd("QUIT") == BYE
    assert c.read_to_close() == b""
    wait_until(daemon.spool_empty, 5, "the data file to go")


@pytest.mark.parametrize("chunks, replies", [
    ([b"NOOP\n"], [OK]),
    ([b"NO", b"O", b"P\r\n"], [OK]),
    ([b"NOOP\r", b"\nNOOP\r\n"], [OK, OK]),
    ([b"NOOP\r", b"\r\n"], [OK]),
    ([b"NOOP\nFOO\r\nHELO x\nMAIL FROM:<a@b>\r\n"],
     [OK, UNRECOGNIZED, hello("x (127.0.0.1)"), SENDER_OK]),
], ids=["lf-alone", "three-chunks", "cr-lf-split", "cr-cr-lf", "several-lines"])
def test_line_framing(daemon, chunks, replies):
    c = daemon.client()
    for chunk in chunks:
        c.send(chunk)
        c.wait_taken()  # so that the next piece comes in a read of its own
    for expected in replies:
        assert c.reply() == expected
    assert c.pending() == b""


def test_long_lines_are_cut_not_overrun(daemon):
    c = daemon.client()
    reply = c.cmd("HELO " + "h" * 5000)
    assert reply.startswith(f"250 {NODE} Hello hhhh".encode()) and len(reply) <= 514
    reply = c.cmd("HELP " + "t" * 5000)
    assert reply.startswith(b"504 No help for tttt") and len(reply) <= 514
    reply = c.cmd("VRFY" + "v" * 5000)
    assert reply == UNRECOGNIZED
    # Command lines beyond 64 KiB are refused whole, whatever their word.
    assert c.cmd("X" * 200000) == b"500 Line too long.\r\n"
    assert c.cmd("NOOP " + "w " * 50000) == b"500 Line too long.\r\n"
    assert c.cmd("NOOP " + "w " * 30000) == OK
    assert c.cmd("MAIL FROM:<a@b>") == SENDER_OK


def test_smtplib_client(daemon):
    with smtplib.SMTP("127.0.0.1", daemon.port, local_hostname="client",
                      timeout=5) as s:
        assert s.helo() == (250, f"{NODE} Hello client (127.0.0.1), "
                                 "pleased to meet you".encode())
        assert s.noop() == (250, b"OK")
        assert s.ehlo() == (500, b"Syntax error, command unrecognized")
        assert s.quit() == (221, f"{NODE} closing connection".encode())


def test_rcpt_takes_only_what_can_be_delivered(make_daemon):
    """With the recipients checked, mail for another domain is refused as
    relaying, and a local name no alias or account knows as unknown."""
    d = make_daemon()
    d.write_aliases(ALIASES)
    d.write_config("CHECK_RECIPIENTS yes\n")
    d.start()
    c = d.client()
    c.cmd("HELO client")
    assert c.cmd("MAIL FROM:<a@b>").startswith(b"250 ")
    cases = [("<root@gmail.com>", b"550 <root@gmail.com>...Relaying denied.\r\n"),
             ("<one@EXAMPLE.test>", rcpt_ok("<one@EXAMPLE.test>"))]
    if os.geteuid() == 0:  # an ordinary user's daemon takes every name
        cases += [("<root@example.test>", rcpt_ok("<root@example.test>")),
                  ("<nosuch-user-42@example.test>",
                   b"550 <nosuch-user-42@example.test>...User unknown.\r\n")]
    for address, reply in cases:
        assert c.cmd(f"RCPT TO:{address}") == reply, address
