// agent/deliver.cpp — one run of the delivery agent over one control file.
//
// Every recipient is resolved to its mailboxes and each mailbox is tried,
// even after another one failed, so that one broken mailbox does not hold
// back the rest; a mailbox that several recipients reach is written once.
// What is left is written back into the control file before the run ends
// with a temporary failure.
#include "agent/deliver.h"

#include "agent/mbox.h"
#include "agent/mboxlock.h"
#include "agent/report.h"
#include "agent/rights.h"
#include "platform/clock/clock.h"
#include "platform/files/files.h"
#include "platform/paths/paths.h"
#include "queue/control.h"
#include "runtime/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>
#include <vector>

namespace {

// What one run knows about its message and the mailboxes it has tried.
struct Run {
  const char *controlPath = nullptr;
  ControlFile control;
  ReportMessage report;
  MboxMessage message;
  ResolveMode mode = ResolveMode::kSelf;
  gid_t mailGid = static_cast<gid_t>(-1);
  mode_t createMode = 0600;
  int lockWait = 0;
  std::map<std::string, std::string> tried;  // mailbox name: "" or the cause
};

std::string mailboxPath(const std::string &name) {
  return std::string(pathMailDir()) + "/" + name;
}

// Writes one mailbox, as its account where the agent runs as root: "" when
// the message is in it, else the cause.
std::string writeMailbox(Run &run, const Target &target) {
  MboxPlace place;
  place.path = mailboxPath(target.name);
  place.createMode = run.createMode;
  place.lockWaitSeconds = run.lockWait;
  std::string cause;
  if (run.mode == ResolveMode::kSelf) {
    place.owner = geteuid();
    (void)mboxDeliver(place, run.message, &cause);  // the cause tells
    return cause;
  }
  place.owner = target.uid;
  gid_t gid = run.mailGid != static_cast<gid_t>(-1) ? run.mailGid : target.gid;
  AccountRights as(target.uid, gid);
  if (!as.ok()) return place.path + ": " + as.cause();
  (void)mboxDeliver(place, run.message, &cause);
  return cause;
}

// Records and logs an undeliverable or expired recipient: true when that is
// done.
bool undeliverable(const Run &run, const std::string &recipient,
                   Outcome outcome, const std::string &why) {
  std::string recorded = outcome == Outcome::kExpired ? "expired: " + why : why;
  if (recordUndeliverable(pathUndeliverable(), run.message.when,
                          run.controlPath, recipient, recorded) ==
      Record::kFailed) {
    return false;
  }
  reportOutcome(run.report, outcome, recipient, why);
  return true;
}

// Delivers to every mailbox the recipient reaches: true when each one is
// done (delivered, or recorded as undeliverable).
bool deliverRecipient(Run &run, const std::string &recipient) {
  std::string local = recipientName(recipient);
  bool done = true;
  for (const Target &target : resolveRecipient(recipient, run.mode)) {
    if (!target.why.empty()) {
      // A member of an alias is named, so the operator knows which one.
      std::string why = target.name == local ? target.why
                                             : target.name + ": " + target.why;
      done = undeliverable(run, recipient, Outcome::kUndeliverable, why) && done;
      continue;
    }
    auto tried = run.tried.find(target.name);
    if (tried == run.tried.end()) {
      tried = run.tried.emplace(target.name, writeMailbox(run, target)).first;
      if (!tried->second.empty()) fprintf(stderr, "%s\n", tried->second.c_str());
    }
    if (tried->second.empty()) {
      reportOutcome(run.report, Outcome::kDelivered, recipient,
                    mailboxPath(target.name));
    } else {
      reportOutcome(run.report, Outcome::kDeferred, recipient, tried->second);
      done = false;
    }
  }
  return done;
}

// The mode of a new mailbox: readable by group mail where the mail
// directory belongs to that group (the readers of such a system read
// through it), else by its owner alone.
mode_t createMode(const Run &run) {
  struct stat dir;
  if (run.mode == ResolveMode::kAccounts &&
      run.mailGid != static_cast<gid_t>(-1) &&
      ::stat(pathMailDir(), &dir) == 0 && dir.st_gid == run.mailGid) {
    return 0660;
  }
  return 0600;
}

// When the message was received: the older of its two files' times (the
// control file is rewritten after a partial delivery, the data file never).
time_t receivedAt(const char *controlPath, int dataFd) {
  struct stat control, data;
  time_t when = clockNow();
  if (::stat(controlPath, &control) == 0) when = std::min(when, control.st_mtime);
  if (::fstat(dataFd, &data) == 0) when = std::min(when, data.st_mtime);
  return when;
}

std::string baseName(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

int agentDeliver(const char *controlPath, ResolveMode mode) {
  Run run;
  run.controlPath = controlPath;
  if (controlRead(controlPath, &run.control) != 0) {
    reportError(std::string(controlPath) + ": " + strerror(errno));
    return EX_TEMPFAIL;
  }
  if (run.control.dataPath.empty()) {
    reportError(std::string(controlPath) + ": no DATA line");
    return EX_TEMPFAIL;
  }
  Fd data(::open(run.control.dataPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (data.get() < 0) {
    reportError(run.control.dataPath + ": " + strerror(errno));
    return EX_TEMPFAIL;
  }
  run.report = {baseName(controlPath), run.control.sender};
  run.message.sender = mboxSender(run.control.sender);
  run.message.when = clockNow();
  run.message.dataFd = data.get();
  run.message.dataName = run.control.dataPath.c_str();
  run.mode = mode;
  run.mailGid = mailGroup();
  run.createMode = createMode(run);
  run.lockWait = mboxLockWait();

  time_t age = run.message.when - receivedAt(controlPath, data.get());
  bool expired = TIMEOUT > 0 && age > TIMEOUT;
  std::string expiry =
      "in the queue for more than " + std::to_string(TIMEOUT) + " seconds";

  std::vector<std::string> left;
  for (const std::string &recipient : run.control.recipients) {
    bool done = expired ? undeliverable(run, recipient, Outcome::kExpired, expiry)
                        : deliverRecipient(run, recipient);
    if (!done) left.push_back(recipient);
  }
  if (left.empty()) return 0;
  // Unchanged when nothing was done: the file already names exactly these.
  if (left.size() != run.control.recipients.size()) {
    ControlFile rest = run.control;
    rest.recipients = left;
    std::string failed;
    if (controlReplace(controlPath, rest, &failed) != 0) {
      reportError(failed + ": " + strerror(errno));
    }
  }
  return EX_TEMPFAIL;
}
