#!/usr/bin/python3
"""durability.py — checks in an strace of the daemon that every message was
on stable storage before its "250 OK".

Reads a trace written by `strace -f -yy -s 256 -o TRACE -p PID` while
messages were sent one session at a time (profile.sh does this), and checks
for each message, before the reply to the end of its data went out:

  - its data file was synced, the sync asked for after the file's last write;
  - its control file was synced the same way, and renamed to its "C." name;
  - the data directory was synced, asked for after the data file got its name;
  - the control directory was synced, asked for after the rename.

A sync counts when it completed without error: fsync or fdatasync returning
0, or an io_submit item (IOCB_CMD_FSYNC or IOCB_CMD_FDSYNC) whose event
io_getevents returned with res=0. Files are followed through renames, so a
file made under another name first is checked under the name it ends with,
and through links: a file made without a name (O_TMPFILE, its descriptor
shown as "dir/#inode" for good) gets its name from linkat.
The reply to the end of the data is the first reply sent on a connection
after its "354 "; the n-th of them that is a "250 " belongs to the n-th
control file put in place, which holds one session at a time. A control file is paired with
its data file through its DATA line where the trace shows it, else in order.

usage: durability.py TRACE DATA_DIR CONTROL_DIR [MESSAGES]
Prints one PASS or FAIL line (and the first faults) and exits 0 or 1.
"""
import os
import re
import sys

CALL = re.compile(r"^(\d+) +([a-z_0-9]+)\((.*)$")
RESUMED = re.compile(r"^(\d+) +<\.\.\. ([a-z_0-9]+) resumed>(.*)$")
RETURNS = re.compile(r"\)\s+= ")
RESULT = re.compile(r"^(-?\d+|0x[0-9a-f]+)(?:<([^>]*)>)?")
FD_PATH = re.compile(r"^\s*(?:\d+|AT_FDCWD)<([^>]*)>")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
IOCB = re.compile(r"\{aio_data=(\w+), aio_lio_opcode=IOCB_CMD_F(?:D)?SYNC[^{}]*?"
                  r"aio_fildes=\d+<([^>]*)>[^{}]*\}")
EVENT = re.compile(r"\{data=(\w+), obj=\w+, res=(-?\w+)")
WRITES = {"write", "pwrite64", "writev", "pwritev", "pwritev2"}
SENDS = {"write", "writev", "send", "sendto", "sendmsg", "sendmmsg"}
RENAMES = {"rename", "renameat", "renameat2"}
PROC_FD = re.compile(r"^/proc/self/fd/(\d+)$")


def calls(path):
    """(tid, call, text after the "(", entry line, exit line) of every
    finished call, joining those split by another thread's lines"""
    pending = {}
    with open(path, errors="replace") as f:
        for number, line in enumerate(f):
            line = line.rstrip("\n")
            m = CALL.match(line)
            if m:
                tid, call, rest = m.groups()
                if rest.endswith("<unfinished ...>"):
                    pending[tid] = (call, rest[:-len("<unfinished ...>")], number)
                    continue
                yield tid, call, rest, number, number
                continue
            m = RESUMED.match(line)
            if m and m.group(1) in pending:
                call, first, entry = pending.pop(m.group(1))
                yield m.group(1), call, first + m.group(3), entry, number


def clean(path):
    return path[:-len(" (deleted)")] if path.endswith(" (deleted)") else path


class File:
    """a spool file under all the names it had"""

    def __init__(self):
        self.named = -1        # line where it got its current name
        self.last_write = -1
        self.syncs = []        # (asked, done) lines of completed syncs
        self.data_line = None  # the data file a control file names
        self.name = None


def read_trace(path):
    files = {}           # every name a file ever had -> File
    dir_syncs = {}       # directory -> [(asked, done)]
    aio = {}             # (ctx, data) -> (path, asked)
    replies = []         # lines of replies to the end of data
    after_354 = set()    # connections waiting for that reply
    unnamed = {}         # descriptor number -> path of a file made without a name

    def file_of(name, make=False):
        name = clean(name)
        if name not in files and make:
            files[name] = File()
            files[name].name = name
        return files.get(name)

    def synced(name, asked, done):
        name = clean(name)
        if name in files:
            files[name].syncs.append((asked, done))
        else:
            dir_syncs.setdefault(name, []).append((asked, done))

    for tid, call, rest, entry, done in calls(path):
        ends = list(RETURNS.finditer(rest))
        result = RESULT.match(rest[ends[-1].end():]) if ends else None
        if not result or result.group(1).startswith("-"):
            continue
        fd = FD_PATH.match(rest)
        if call in ("open", "openat") and "O_TMPFILE" in rest and result.group(2):
            # a fresh file, whatever file had this inode's path before
            path = clean(result.group(2))
            files[path] = File()
            files[path].name = path
            unnamed[int(result.group(1), 0)] = path
        elif call in ("open", "openat", "creat") and "O_CREAT" in rest and result.group(2):
            f = file_of(result.group(2), make=True)
            f.named = done
        elif call == "linkat":
            names = STRING.findall(rest)
            if len(names) < 2:
                continue
            old, new = names[0], names[1]
            proc = PROC_FD.match(old)
            if old == "" and fd:
                old = fd.group(1)
            elif proc:
                old = unnamed.get(int(proc.group(1)), old)
            # a spare made before the trace began is met here first
            f = file_of(old, make=True)
            files[new] = f
            f.name = new
            f.named = done
        elif call in RENAMES:
            names = STRING.findall(rest)
            dirs = re.findall(r"(?:AT_FDCWD|\d+)<([^>]*)>", rest)
            if len(names) < 2:
                continue
            old, new = names[0], names[1]
            if not old.startswith("/") and dirs:
                old = os.path.join(dirs[0], old)
            if not new.startswith("/") and dirs:
                new = os.path.join(dirs[-1], new)
            f = file_of(old) or file_of(new, make=True)
            files[new] = f
            f.name = new
            f.named = done
        elif call in ("fsync", "fdatasync") and fd:
            synced(fd.group(1), entry, done)
        elif call == "io_submit":
            ctx = rest.split(",", 1)[0]
            taken = int(result.group(1), 0)
            for data, name in IOCB.findall(rest)[:taken]:
                aio[(ctx, int(data, 0))] = (name, entry)
        elif call in ("io_getevents", "io_pgetevents"):
            ctx = rest.split(",", 1)[0]
            for data, res in EVENT.findall(rest):
                item = aio.pop((ctx, int(data, 0)), None)
                if item and int(res, 0) == 0:
                    synced(item[0], item[1], done)
        if fd and "<TCP" in rest[:fd.end()] and call in SENDS:
            conn = fd.group(1)
            text = " ".join(STRING.findall(rest))
            if re.search(r"(?:^|\\n)354 ", text):
                after_354.add(conn)
            elif conn in after_354:   # the reply to the end of data, whatever it is
                after_354.discard(conn)
                if re.search(r"(?:^|\\n)250 ", text):
                    replies.append(entry)
        elif fd and call in WRITES:
            f = file_of(fd.group(1))
            if f:
                f.last_write = done
                m = re.search(r"(?:^|\\n)DATA\\t(/[^\\]+)", " ".join(STRING.findall(rest)))
                if m and f.data_line is None:
                    f.data_line = m.group(1)
    return files, dir_syncs, replies


def check(trace, data_dir, control_dir, expected=None):
    """the faults found (text), and the number of messages checked"""
    files, dir_syncs, replies = read_trace(trace)
    unique = {id(f): f for f in files.values()}.values()
    in_dir = lambda f, d, prefix: (os.path.dirname(f.name) == d and
                                   os.path.basename(f.name).startswith(prefix))
    data = sorted((f for f in unique if in_dir(f, data_dir, "D.")), key=lambda f: f.named)
    control = sorted((f for f in unique if in_dir(f, control_dir, "C.")), key=lambda f: f.named)
    faults = []
    counts = (len(data), len(control), len(replies))
    if len(set(counts)) != 1 or (expected is not None and counts[0] != expected):
        faults.append("%d data files, %d control files, %d replies to the end of "
                      "data%s" % (counts + (", %d sent" % expected if expected else "",)))
    by_name = {f.name: f for f in data}

    def synced_between(syncs, after, before):
        return any(asked > after and done < before for asked, done in syncs)

    for k, (c, reply) in enumerate(zip(control, replies)):
        d = by_name.get(c.data_line) or (data[k] if k < len(data) else None)
        what = "message %d (%s)" % (k + 1, os.path.basename(c.name))
        if d is None:
            faults.append("%s: no data file" % what)
            continue
        checks = (
            (c.named < reply, "the control file did not have its C. name"),
            (synced_between(d.syncs, d.last_write, reply),
             "the data file was not synced after its last write"),
            (synced_between(c.syncs, c.last_write, reply),
             "the control file was not synced after its last write"),
            (synced_between(dir_syncs.get(data_dir, []), d.named, reply),
             "the data directory was not synced after the data file got its name"),
            (synced_between(dir_syncs.get(control_dir, []), c.named, reply),
             "the control directory was not synced after the rename"))
        faults.extend("%s: before its 250 OK, %s" % (what, text)
                      for ok, text in checks if not ok)
    return faults, min(counts)


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__.split("\n\n")[-1].strip())
    trace, data_dir, control_dir = sys.argv[1:4]
    expected = int(sys.argv[4]) if len(sys.argv) == 5 else None
    faults, n = check(trace, os.path.realpath(data_dir), os.path.realpath(control_dir),
                      expected)
    if faults:
        print("durability: FAIL: %d fault(s) in %d message(s)" % (len(faults), n))
        for text in faults[:10]:
            print("  " + text)
        return 1
    print("durability: PASS: all %d messages had their data file, control file, "
          "data directory and control directory synced before their 250 OK" % n)
    return 0


if __name__ == "__main__":
    sys.exit(main())
