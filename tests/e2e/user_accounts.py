"""Accounts of the system's user database for the end-to-end tests that
deliver to real users: made with useradd (no home, no login) and removed
with userdel. Needs root.

Run as a program, `user_accounts.py make FILE` makes COUNT accounts and
writes their names to FILE (an empty FILE when they cannot be made here:
the tests that need them skip), and `user_accounts.py remove FILE` removes
the accounts FILE names, then FILE. CTest runs the two around the
end-to-end cases, which find FILE through BERTHD_TEST_ACCOUNTS and so share
one set instead of each making its own at once.
"""

import os
import secrets
import shutil
import subprocess
import sys
from pathlib import Path

COUNT = 3


def unavailable():
    """Why no accounts can be made here, or None."""
    if os.geteuid() != 0:
        return "making accounts needs root"
    if not shutil.which("useradd") or not shutil.which("userdel"):
        return "no useradd"
    return None


def make(count=COUNT):
    """Makes `count` accounts with fresh names; returns the names."""
    tag = secrets.token_hex(3)
    names = []
    try:
        for n in range(count):
            name = f"berthtest_{tag}{n}"
            subprocess.run(["useradd", "--no-create-home", "--no-user-group",
                            "--shell", "/usr/sbin/nologin", name],
                           check=True, capture_output=True)
            names.append(name)
    except BaseException:
        remove(names)
        raise
    return names


def remove(names):
    for name in names:
        subprocess.run(["userdel", name], check=False, capture_output=True)


def main(argv):
    if len(argv) != 3 or argv[1] not in ("make", "remove"):
        sys.exit(f"usage: {argv[0]} make|remove FILE")
    record = Path(argv[2])
    if argv[1] == "make":
        names = [] if unavailable() else make()
        record.write_text("".join(f"{name}\n" for name in names))
    else:
        if record.exists():
            remove(record.read_text().split())
            record.unlink()


if __name__ == "__main__":
    main(sys.argv)
