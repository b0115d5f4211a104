// tools/berthctl/message.cpp — finding, locking and removing the message an
// action names (see message.h).
#include "tools/berthctl/message.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "platform/files/files.h"
#include "platform/paths/paths.h"
#include "queue/control.h"
#include "queue/names.h"

namespace {

// Turns the word an operator typed into one control file in the spool, locks it and deletes the
// message behind it. findMessage fills a MessageRef, lockMessage locks the file at its path, and
// removeMessage works on such a path while the caller still holds the lock. lstat keeps a symbolic
// link from counting as a message.
bool isRegularFile(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string controlPathOf(const char *prefix, const std::string &id) {
  return std::string(pathControlSpool()) + "/" + prefix + id;
}

// The id is checked before a path is built from it. A bare id is looked up under both prefixes, a
// prefixed one under its own: C.abc gives the id abc, and H.abc is not tried. When both files
// exist, *ref has been filled although the result is false, so use it only after true.
bool findMessage(const std::string &arg, MessageRef *ref, std::string *why) {
  std::string id = arg;
  const char *only = nullptr;  // the prefix the name was given with
  for (const char *prefix : {kControlPrefix, kHeldPrefix}) {
    if (arg.compare(0, 2, prefix) == 0) {
      only = prefix;
      id = arg.substr(2);
    }
  }
  if (!spoolNameIs(kControlPrefix + id, kControlPrefix)) {
    *why = "not a message id (letters and digits, as berthctl queue shows them)";
    return false;
  }
  int found = 0;
  for (const char *prefix : {kControlPrefix, kHeldPrefix}) {
    if (only != nullptr && strcmp(only, prefix) != 0) continue;
    std::string path = controlPathOf(prefix, id);
    if (!isRegularFile(path)) continue;
    found++;
    *ref = {id, prefix + id, path, strcmp(prefix, kHeldPrefix) == 0};
  }
  if (found == 1) return true;
  *why = found == 0 ? "no such message in the queue"
                    : "both C." + id + " and H." + id + " exist: name one of them";
  return false;
}

ControlLockResult lockMessage(const MessageRef &ref, int *fd) {
  ControlLockResult result = controlLock(ref.path.c_str(), fd);
  // Only a busy lock leads to the notice and the wait, which is passed in milliseconds: 30 s
  // becomes 30000.
  if (result != kControlBusy) return result;
  fprintf(stderr, "berthctl: %s: a delivery agent works on it; waiting up to %d s\n",
          ref.name.c_str(), kAgentWaitSeconds);
  return controlLockWait(ref.path.c_str(), fd, kAgentWaitSeconds * 1000);
}

// The last case reads errno, so call this before anything else can overwrite it.
std::string lockFailure(ControlLockResult result) {
  if (result == kControlBusy)
    return "a delivery agent still works on it; try again later";
  if (result == kControlGone) return "gone meanwhile (delivered or removed)";
  return std::string("cannot be locked: ") + strerror(errno);
}

int removeMessage(const std::string &path, std::string *removed, std::string *why) {
  ControlFile control;
  // Read first, because the sender, recipients and data path are lost with the file. An unreadable
  // control file is still removed, but then no data file is touched.
  bool readable = controlRead(path.c_str(), &control) == 0;
  bool ownData = readable && control.hasData && spoolDataPathValid(control.dataPath);
  if (durableRemove(path.c_str()) != 0) {
    *why = path + ": " + strerror(errno);
    return -1;
  }
  *removed = readable ? "from " + control.sender + " to" : "unreadable control file";
  for (const std::string &recipient : control.recipients) *removed += " " + recipient;
  // The control file's removal is on disk before the data file goes, as in
  // the agent: a crash in between never leaves a control file whose data is
  // gone (such a message would wait for ever).
  const std::string controlDir = directoryOf(path.c_str());
  if (syncDirectory(controlDir) != 0) {
    *why = controlDir + ": " + strerror(errno);
    return -1;
  }
  // A data file already missing is no failure. After any other error the message is out of the
  // queue all the same, since its control file is gone.
  if (ownData && durableRemove(control.dataPath.c_str()) != 0 && errno != ENOENT) {
    *why = control.dataPath + ": " + strerror(errno);
    return -1;
  }
  if (readable && !ownData)
    *removed += "; its data file was left alone (none in the spool)";
  if (syncDirectory(pathDataSpool()) != 0) {
    *why = std::string(pathDataSpool()) + ": " + strerror(errno);
    return -1;
  }
  return 0;
}

void logAction(const char *action, const std::string &name, const std::string &what) {
  std::string line = std::string("berthctl ") + action + " " + name + ": " + what;
  logMessage(line.c_str(), LOG_BIT_OUTGOING | LOG_BIT_QUEUED);
}
