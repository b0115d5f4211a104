"""The daemon's replies that the end-to-end tests compare byte for byte."""

from harness import NODE

OK = b"250 OK\r\n"
GO_AHEAD = b'354 Enter mail, end with a "." on a line by itself.\r\n'
BAD_SEQUENCE = b"503 Bad sequence of commands.\r\n"
UNRECOGNIZED = b"500 Syntax error, command unrecognized\r\n"
REFUSED = b"451 Requested action aborted: local error in processing\r\n"
BYE = f"221 {NODE} closing connection\r\n".encode()


def hello(text):
    return f"250 {NODE} Hello {text}, pleased to meet you\r\n".encode()


def sender_ok(text):
    return f"250 {text}...sender OK\r\n".encode()


def rcpt_ok(text):
    return f"250 {text}...Recipient OK.\r\n".encode()
