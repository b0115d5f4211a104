// tools/berthctl/actions.cpp — the actions on one message: show, hold,
// release and delete.
//
// hold renames a queued control file "C.id" to "H.id", which the queue
// runner does not select; release renames it back. Both renames refuse to
// replace a file, keep the file itself (content and times) as it was, and
// are made durable by syncing the directory. delete removes the control
// file and then the data file. Each of them holds the agent's lock on the
// control file while it works, and logs one line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files/files.h"
#include "platform/paths/paths.h"
#include "queue/control.h"
#include "queue/names.h"
#include "tools/berthctl/commands.h"
#include "tools/berthctl/escape.h"
#include "tools/berthctl/message.h"

namespace {

int fail(const char *program, const std::string &what, const std::string &why) {
  fprintf(stderr, "%s: %s: %s\n", program, what.c_str(), why.c_str());
  return 1;
}

// The one operand of an action: the message it names.
bool oneMessage(const char *program, int argc, char **argv, MessageRef *ref,
                int *status) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s %s ID\n", program, argv[0]);
    *status = 2;
    return false;
  }
  std::string why;
  if (findMessage(argv[1], ref, &why)) return true;
  *status = fail(program, argv[1], why);
  return false;
}

// Renames the locked control file `from` to the same id under `prefix`,
// never replacing a file there.
int moveMessage(const char *program, const char *action, const MessageRef &from,
                const char *prefix, const char *what) {
  Fd lock(-1);
  int fd = -1;
  ControlLockResult locked = lockMessage(from, &fd);
  lock.reset(fd);
  if (locked != kControlLocked) return fail(program, from.name, lockFailure(locked));
  std::string to = controlPathOf(prefix, from.id);
  if (durableRenameExclusive(from.path.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST)
      return fail(program, from.name,
                  to + " exists already; " + from.name + " stays as it is");
    return fail(program, from.name, std::string("cannot rename: ") + strerror(errno));
  }
  std::string name = prefix + from.id;
  logAction(action, from.name, what + name);
  if (syncDirectory(directoryOf(to.c_str())) != 0)
    return fail(program, name, std::string("directory not synced: ") + strerror(errno));
  printf("%s: %s%s\n", from.name.c_str(), what, name.c_str());
  return 0;
}

// Copies the file at `path` to standard output unchanged.
int copyOut(const std::string &path, std::string *why) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    *why = strerror(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return -1;
  }
  fflush(stdout);  // the envelope goes first
  char chunk[8192];
  for (;;) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return 0;
    if (n < 0 || writeAll(STDOUT_FILENO, chunk, static_cast<size_t>(n)) != 0) {
      *why = strerror(errno);
      return -1;
    }
  }
}

}  // namespace

int commandShow(const char *program, int argc, char **argv) {
  MessageRef ref;
  int status = 0;
  if (!oneMessage(program, argc, argv, &ref, &status)) return status;
  ControlFile control;
  if (controlRead(ref.path.c_str(), &control) != 0)
    return fail(program, ref.name, strerror(errno));
  printf("Control: %s\n", printable(ref.path).c_str());
  printf("State: %s\n", ref.held ? "held" : "queued");
  if (control.hasSender) printf("Sender: %s\n", printable(control.sender).c_str());
  for (const std::string &recipient : control.recipients)
    printf("Recipient: %s\n", printable(recipient).c_str());
  if (!control.hasData) return fail(program, ref.name, "no DATA line");
  printf("Data: %s\n\n", printable(control.dataPath).c_str());
  if (!spoolDataPathValid(control.dataPath))
    return fail(program, ref.name, "its data file is not in the data spool; not shown");
  std::string why;
  if (copyOut(control.dataPath, &why) != 0) return fail(program, control.dataPath, why);
  return 0;
}

int commandHold(const char *program, int argc, char **argv) {
  MessageRef ref;
  int status = 0;
  if (!oneMessage(program, argc, argv, &ref, &status)) return status;
  if (ref.held) return fail(program, ref.name, "held already");
  return moveMessage(program, "hold", ref, kHeldPrefix, "held as ");
}

int commandRelease(const char *program, int argc, char **argv) {
  MessageRef ref;
  int status = 0;
  if (!oneMessage(program, argc, argv, &ref, &status)) return status;
  if (!ref.held) return fail(program, ref.name, "not held");
  return moveMessage(program, "release", ref, kControlPrefix, "back in the queue as ");
}

int commandDelete(const char *program, int argc, char **argv) {
  MessageRef ref;
  int status = 0;
  if (!oneMessage(program, argc, argv, &ref, &status)) return status;
  Fd lock(-1);
  int fd = -1;
  ControlLockResult locked = lockMessage(ref, &fd);
  lock.reset(fd);
  if (locked != kControlLocked) return fail(program, ref.name, lockFailure(locked));
  std::string removed, why;
  int result = removeMessage(ref.path, &removed, &why);
  if (!removed.empty()) logAction("delete", ref.name, "removed, " + removed);
  if (result != 0) return fail(program, ref.name, why);
  printf("%s: removed\n", ref.name.c_str());
  return 0;
}
