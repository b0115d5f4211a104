#!/usr/bin/env python3
"""bench/mutations.py — makes each durability fault by hand, one at a time,
and tells whether the tests catch it.

Each mutation deletes one sync, turns an exclusive rename into a plain one,
or moves a removal ahead of the sync that guards it. The tree is copied
into a scratch directory (the worktree is never changed), built there once,
and then, for each mutation: the one file changed, the build brought up to
date, the chosen tests run, the file put back. A mutation is "caught" when a
test fails, "survived" when all pass, "crashed" when a test died (a signal,
a sanitizer's report) instead of failing; "no build" when the change did not
compile. A by-hand tool: the test command does not run it.

    bench/mutations.py                      # unit tests, RelWithDebInfo
    bench/mutations.py --sanitize --only fault-control-sync fault-mbox-sync ...
    bench/mutations.py --tests 'e2e|Order'  # a ctest -R pattern instead
    bench/mutations.py --list
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name, file, the text as it is (found exactly once), the text it becomes.
MUTATIONS = [
    # The five faults a review made by hand.
    ("fault-control-sync", "queue/control.cpp",
     "durableSyncFile(fd.get(), temp.c_str()) != 0", "false"),
    ("fault-mbox-sync", "agent/mbox.cpp",
     "durableSyncFile(fd, mailbox.c_str()) != 0", "false"),
    ("fault-commit-rename-replaces", "spool/commit.cpp",
     "durableRenameExclusive(job->tmpPath.c_str(), path) == 0",
     "durableRename(job->tmpPath.c_str(), path) == 0"),
    ("fault-agent-data-before-control", "agent/deliver.cpp",
     "  if (durableRemove(run.controlPath) != 0 && errno != ENOENT) {",
     "  (void)durableRemove(run.message.dataName);\n"
     "  if (durableRemove(run.controlPath) != 0 && errno != ENOENT) {"),
    ("fault-undeliverable-sync", "agent/report.cpp",
     "durableSyncFile(fd.get(), path) != 0", "false"),
    # Every other sync and exclusive step, made a no-op.
    ("control-dir-sync", "queue/control.cpp",
     "  if (syncDirectory(dir) != 0) {\n    *failed = dir;",
     "  if (false) {\n    *failed = dir;"),
    ("agent-control-removal-sync", "agent/deliver.cpp",
     "} else if (syncDirectory(dir) != 0) {", "} else if (false) {"),
    ("mbox-new-name-sync", "agent/mbox.cpp",
     "created && syncDirectory(directoryOf(mailbox)) != 0", "false"),
    ("mbox-cut-back-sync", "agent/mbox.cpp",
     "durableSyncFile(fd.get(), place.path.c_str()) != 0", "false"),
    ("commit-first-batch", "spool/commit.cpp",
     "  syncBatch(group->items.data(), group->items.size());\n  closeDirectories(group);\n\n",
     "  closeDirectories(group);\n\n"),
    ("commit-second-batch", "spool/commit.cpp",
     "  syncBatch(group->items.data(), group->items.size());\n  closeDirectories(group);\n"
     "  for (Entry &entry : entries) {\n    CommitJob *job = entry.job;\n    if (job->renamed)",
     "  closeDirectories(group);\n"
     "  for (Entry &entry : entries) {\n    CommitJob *job = entry.job;\n    if (job->renamed)"),
    ("batch-sync-one", "spool/durable.cpp",
     "  errno = 0;\n  return errorOf(item.directory", "  return 0;\n  return errorOf(item.directory"),
    ("batch-kernel-results", "spool/durable.cpp",
     "events[e].res == 0 ? 0 : static_cast<int>(-events[e].res)", "0"),
    ("daemon-removal-sync", "spool/delivery.cpp",
     "syncDirectory(directoryOf(task->control.c_str())) != 0", "false"),
    ("berthctl-rename-replaces", "tools/berthctl/actions.cpp",
     "durableRenameExclusive(from.path.c_str(), to.c_str())",
     "durableRename(from.path.c_str(), to.c_str())"),
    ("berthctl-rename-sync", "tools/berthctl/actions.cpp",
     "syncDirectory(directoryOf(to.c_str())) != 0", "false"),
    ("berthctl-delete-control-sync", "tools/berthctl/message.cpp",
     "syncDirectory(controlDir) != 0", "false"),
    ("berthctl-delete-data-sync", "tools/berthctl/message.cpp",
     "syncDirectory(pathDataSpool()) != 0", "false"),
    ("maildir-parent-sync", "agent/maildir.cpp",
     "made && durableSyncDirectoryFd(parent.get(), parentPath.c_str()) != 0", "false"),
    ("maildir-top-sync", "agent/maildir.cpp",
     "madeSub && durableSyncDirectoryFd(top.get(), place.path.c_str()) != 0", "false"),
    ("maildir-file-sync", "agent/maildir.cpp",
     "durableSyncFile(fd, path.c_str()) != 0", "false"),
    ("maildir-new-sync", "agent/maildir.cpp",
     "durableSyncDirectoryFd(dirs.fresh.get(), freshDir.c_str()) != 0", "false"),
    # The seam's own system calls.
    ("seam-fsync", "platform/files/durable.cpp",
     "  return ::fsync(fd);\n}\n\nint durableSyncData", "  return 0;\n}\n\nint durableSyncData"),
    ("seam-fdatasync", "platform/files/durable.cpp", "  return ::fdatasync(fd);", "  return 0;"),
    ("seam-directory-fsync", "platform/files/durable.cpp",
     "  return ::fsync(fd);\n}\n\nint durableSyncDirectory(",
     "  return 0;\n}\n\nint durableSyncDirectory("),
    ("seam-exclusive-flag", "platform/files/durable.cpp", "to, RENAME_NOREPLACE)", "to, 0)"),
]

CRASH = re.compile(r"Exception:|Subprocess aborted|ERROR: AddressSanitizer|runtime error:|"
                   r"ERROR: LeakSanitizer|\*\*\*Timeout")


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kw)


def copy_tree(scratch):
    src = os.path.join(scratch, "src")
    files = run(["git", "-C", ROOT, "ls-files", "-co", "--exclude-standard"]).stdout.split()
    for name in files:
        source = os.path.join(ROOT, name)
        if not os.path.isfile(source):
            continue
        target = os.path.join(src, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.exists(target) or open(source, "rb").read() != open(target, "rb").read():
            shutil.copy2(source, target)
    return src


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scratch", default=os.path.join(ROOT, "build-mutations"))
    parser.add_argument("--sanitize", action="store_true", help="the sanitizer build")
    parser.add_argument("--tests", help="a ctest -R pattern (default: every unit test)")
    parser.add_argument("--only", nargs="*", help="these mutations only")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("-j", type=int, default=6)
    args = parser.parse_args()
    chosen = [m for m in MUTATIONS if not args.only or m[0] in args.only]
    if args.list:
        for name, path, _, _ in chosen:
            print(f"{name:34} {path}")
        return 0

    scratch = args.scratch + ("-asan" if args.sanitize else "")
    src = copy_tree(scratch)
    build = os.path.join(scratch, "build")
    kind = ["-DCMAKE_BUILD_TYPE=Debug", "-DBERTHD_SANITIZE=ON"] if args.sanitize else \
        ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
    configured = run(["cmake", "-S", src, "-B", build, "-DBERTHD_WERROR=ON"] + kind)
    if configured.returncode != 0:
        print(configured.stdout)
        return 1
    select = ["-R", args.tests] if args.tests else ["-E", "^e2e"]
    ctest = ["ctest", "--test-dir", build, f"-j{args.j}", "--output-on-failure"] + select

    def build_and_test():
        made = run(["cmake", "--build", build, f"-j{args.j}"])
        if made.returncode != 0:
            return "no build", made.stdout[-2000:]
        tested = run(ctest)
        if tested.returncode == 0:
            return "survived", ""
        failed = [line.strip() for line in tested.stdout.splitlines()
                  if re.match(r"\s*\d+ - ", line)]
        verdict = "crashed" if CRASH.search(tested.stdout) else "caught"
        return verdict, "; ".join(failed[:4])

    verdict, detail = build_and_test()
    if verdict != "survived":
        print(f"the unmutated tree does not pass: {verdict} {detail}")
        return 1
    counts = {}
    for name, path, old, new in chosen:
        target = os.path.join(src, path)
        text = open(target).read()
        if text.count(old) != 1:
            print(f"{name:34} not applied: the text is found {text.count(old)} times in {path}")
            counts["not applied"] = counts.get("not applied", 0) + 1
            continue
        started = time.monotonic()
        with open(target, "w") as out:
            out.write(text.replace(old, new))
        try:
            verdict, detail = build_and_test()
        finally:
            with open(target, "w") as out:
                out.write(text)
        counts[verdict] = counts.get(verdict, 0) + 1
        print(f"{name:34} {verdict:9} {time.monotonic() - started:5.0f}s  {detail}", flush=True)
    run(["cmake", "--build", build, f"-j{args.j}"])  # back to the tree as it is
    print(", ".join(f"{n} {v}" for v, n in sorted(counts.items())))
    return 0 if set(counts) <= {"caught"} else 1


if __name__ == "__main__":
    sys.exit(main())
