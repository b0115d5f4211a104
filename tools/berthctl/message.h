// tools/berthctl/message.h — the one queued message that an operator's
// action names, its lock, its removal, and the log line of each action.
//
// A message is named by its short id (the unique part of its control file's
// name) or by that name itself ("C.id" queued, "H.id" held). Every action
// that changes a message first takes the lock that a delivery agent holds on
// the control file while it works (queue/lock.h), so that no action cuts
// into a delivery and no two actions overlap.
#ifndef BERTHD_TOOLS_BERTHCTL_MESSAGE_H
#define BERTHD_TOOLS_BERTHCTL_MESSAGE_H

#include <string>

#include "queue/lock.h"

struct MessageRef {
  std::string id;    // the unique part
  std::string name;  // "C.<id>" or "H.<id>"
  std::string path;  // in the control spool directory
  bool held = false;
};

// The path of the control file `prefix` + `id`.
std::string controlPathOf(const char *prefix, const std::string &id);

// Finds the message that `arg` names: true, or false with *why saying why
// there is none (or why the name is ambiguous or malformed).
bool findMessage(const std::string &arg, MessageRef *ref, std::string *why);

// Takes the lock on the message's control file; while an agent holds it,
// says so on standard error and waits up to kAgentWaitSeconds for it to end.
inline constexpr int kAgentWaitSeconds = 30;
ControlLockResult lockMessage(const MessageRef &ref, int *fd);

// Why a lock was not had, for the operator.
std::string lockFailure(ControlLockResult result);

// Removes the control file at `path`, syncs its directory, then removes the
// data file its DATA line names (only a data file of the spool) and syncs
// the data spool; the
// caller holds the control file's lock. 0, or -1 with *why. *removed tells
// what was removed, for the log.
int removeMessage(const std::string &path, std::string *removed, std::string *why);

// Logs one operator action on the queue: "berthctl <action> <name>: <what>".
void logAction(const char *action, const std::string &name, const std::string &what);

#endif
