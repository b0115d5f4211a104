#!/usr/bin/python3
"""aiosmtpd_fsync.py — the durable Python peer of the benchmark.

An aiosmtpd server on HOST:PORT that writes each accepted message to its own
file in DIR and fsyncs the file and then DIR before it answers "250 OK", so a
message it acknowledged is on stable storage, as with the daemon under test.
Like the daemon it runs in one thread and does its disk work inline.

usage: aiosmtpd_fsync.py HOST PORT DIR
"""
import asyncio
import os
import signal
import sys

from aiosmtpd.smtp import SMTP


class FsyncHandler:
    """Stores every message durably before acknowledging it."""

    def __init__(self, directory):
        self.directory = directory
        self.dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        self.serial = 0

    async def handle_DATA(self, server, session, envelope):
        self.serial += 1
        name = os.path.join(self.directory, "m.%d.%d" % (os.getpid(), self.serial))
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o640)
        try:
            header = "X-Envelope: %s -> %s\n" % (
                envelope.mail_from, ",".join(envelope.rcpt_tos))
            os.write(fd, header.encode())
            data = envelope.original_content or envelope.content
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.fsync(self.dir_fd)
        return "250 OK"


def main():
    host, port, directory = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    handler = FsyncHandler(directory)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(handler, hostname="aiosmtpd.example.test",
                    ident="aiosmtpd", decode_data=False)

    server = loop.run_until_complete(
        loop.create_server(factory, host=host, port=port, backlog=4096))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    print("ready", flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
