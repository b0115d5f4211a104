// agent/deliver.cpp — one run of the delivery agent over one control file.
//
// Every recipient is resolved to its mailboxes and each mailbox is tried,
// even after another one failed, so that one broken mailbox does not hold
// back the rest; a mailbox that several recipients reach is written once.
// The run holds the lock on its control file from start to end, and moves
// it to each rewrite of the file. Each mailbox that gets the message is
// recorded in the control file (a DELIVERED line) as soon as it is synced,
// before the next one is written, so that an agent killed half way writes
// no mailbox twice on its retry: only a kill between a mailbox's sync and
// the record's rename leaves that one mailbox to be written again. What is
// left is written back into the control file before the run ends with a
// temporary failure; a run with nothing left removes the message's files
// itself, so that a daemon that dies before it hears of the end cannot
// deliver the message again.
#include "agent/deliver.h"

#include "agent/lmtp.h"
#include "agent/maildir.h"
#include "agent/mbox.h"
#include "agent/mboxlock.h"
#include "agent/report.h"
#include "agent/rights.h"
#include "platform/clock/clock.h"
#include "platform/files/files.h"
#include "platform/paths/paths.h"
#include "queue/agent.h"
#include "queue/control.h"
#include "queue/lock.h"
#include "queue/names.h"
#include "queue/trust.h"
#include "runtime/settings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

// A mailbox's outcome in this run: an empty cause when it has the message
// (`where` then names it), `earlier` when it had it before the run (a
// DELIVERED line), `permanent` when the cause will never go away.
struct Tried {
  std::string cause;
  bool earlier = false;
  bool permanent = false;
  std::string where;
};

// A name a Maildir delivery keeps in tmp/ until the run's outcome is
// recorded, removed with the account's rights.
struct Journal {
  std::string path;
  uid_t uid = 0;
  gid_t gid = 0;
};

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
  std::map<std::string, Tried> tried;  // by mailbox name
  bool changed = false;                // a mailbox got the message this run
  std::vector<Journal> journals;
  Fd *lock = nullptr;                  // the control file's lock, moved by rewrites
  std::vector<std::string> recorded;   // the control file's DELIVERED lines
  int writesLeft = 0;  // mailboxes and records still to be written in this run
  bool noSpace = false;  // a mailbox was deferred for lack of space
};

// Whether a deferral's cause is a full file system or quota: the causes end
// with the system's text for the error.
bool forLackOfSpace(const std::string &cause) {
  for (int error : {ENOSPC, EDQUOT}) {
    std::string text = strerror(error);
    if (cause.size() >= text.size() &&
        cause.compare(cause.size() - text.size(), text.size(), text) == 0)
      return true;
  }
  return false;
}

std::string mailboxPath(const std::string &name) {
  return std::string(pathMailDir()) + "/" + name;
}

// A text setting without the blanks around it.
std::string trimmed(const char *setting) {
  std::string word = setting;
  size_t start = word.find_first_not_of(" \t");
  size_t end = word.find_last_not_of(" \t");
  return start == std::string::npos ? "" : word.substr(start, end - start + 1);
}

bool maildirByDefault() {
  return strcasecmp(trimmed(MAILBOX_FORMAT).c_str(), "maildir") == 0;
}

// The Maildir a target's mail goes to, or "" for its mbox: for an account,
// the Maildir in its home when one is there (whatever it is: a link there
// is refused, not passed by) or the setting asks for Maildir; for the
// agent's own user, the mailbox's own name in the mail directory when the
// setting asks for Maildir. Looked at with the account's rights.
std::string maildirOf(const Run &run, const Target &target) {
  if (run.mode == ResolveMode::kSelf) {
    return maildirByDefault() ? mailboxPath(target.name) : "";
  }
  std::string path = target.home + "/Maildir";
  struct stat st;
  if (!target.home.empty() && ::lstat(path.c_str(), &st) == 0) return path;
  return maildirByDefault() ? path : "";
}

// The sender without angle brackets, empty for the bounce sender.
std::string returnPath(const std::string &sender) {
  std::string bare = mboxSender(sender);
  return bare == "MAILER-DAEMON" && sender != "MAILER-DAEMON" ? "" : bare;
}

// Writes the target's mailbox, mbox or Maildir, as the agent's own user or
// as the account.
Tried writeAs(Run &run, const Target &target, uid_t owner, gid_t gid) {
  Tried tried;
  std::string maildir = maildirOf(run, target);
  if (maildir.empty()) {
    MboxPlace place;
    place.path = mailboxPath(target.name);
    place.owner = owner;
    place.createMode = run.createMode;
    place.lockWaitSeconds = run.lockWait;
    (void)mboxDeliver(place, run.message, &tried.cause);  // the cause tells
    tried.where = place.path;
    return tried;
  }
  if (run.mode == ResolveMode::kAccounts && target.home.empty()) {
    tried.cause = target.name + ": no home directory for a Maildir";
    return tried;
  }
  MaildirPlace place{maildir, owner, true};
  std::string journal;
  MaildirResult result = maildirDeliver(
      place, run.message, returnPath(run.control.sender), &journal, &tried.cause);
  if (result != MaildirResult::kFailed) {
    run.journals.push_back(Journal{journal, owner, gid});
    tried.where = maildir + "/";
  }
  return tried;
}

// Writes one mailbox, as its account where the agent runs as root.
Tried writeMailbox(Run &run, const Target &target) {
  if (run.mode == ResolveMode::kSelf) return writeAs(run, target, geteuid(), getegid());
  gid_t gid = run.mailGid != static_cast<gid_t>(-1) ? run.mailGid : target.gid;
  AccountRights as(target.uid, gid);
  if (!as.ok()) {
    Tried failed;
    failed.cause = mailboxPath(target.name) + ": " + as.cause();
    return failed;
  }
  return writeAs(run, target, target.uid, gid);
}

// Hands the message to the LMTP service for every name the recipients
// reach that does not have it yet, so that each name's outcome is known
// before the recipients are walked.
void handToLmtp(Run &run, const std::string &service) {
  std::vector<std::string> names;
  for (const std::string &recipient : run.control.recipients) {
    for (const Target &target : resolveRecipient(recipient, run.mode)) {
      if (!target.why.empty() || run.tried.count(target.name) != 0 ||
          std::find(names.begin(), names.end(), target.name) != names.end()) {
        continue;
      }
      names.push_back(target.name);
    }
  }
  if (names.empty()) return;
  std::vector<LmtpOutcome> outcomes = lmtpDeliver(
      service, run.message, returnPath(run.control.sender), names, lmtpWait());
  for (size_t i = 0; i < names.size(); i++) {
    Tried tried;
    if (outcomes[i].fate == LmtpFate::kDelivered) {
      tried.where = outcomes[i].detail;
      run.changed = true;
    } else {
      tried.cause = outcomes[i].detail;
      tried.permanent = outcomes[i].fate == LmtpFate::kUndeliverable;
    }
    run.tried[names[i]] = tried;
  }
}

// Removes the names Maildir deliveries kept in tmp/, once the run's outcome
// is recorded.
void forgetJournals(Run &run) {
  for (const Journal &journal : run.journals) {
    if (run.mode == ResolveMode::kSelf) {
      maildirForget(journal.path);
      continue;
    }
    AccountRights as(journal.uid, journal.gid);
    if (as.ok()) maildirForget(journal.path);
  }
  run.journals.clear();
}

// Rewrites the control file to `control`, moving the run's lock to the new
// file: true when the rewrite took.
bool rewriteControl(Run &run, const ControlFile &control) {
  std::string failed;
  int fd = -1;
  int result = controlReplace(run.controlPath, control, &failed, &fd);
  if (fd >= 0) run.lock->reset(fd);
  if (result != 0) reportError(failed + ": " + strerror(errno));
  return result == 0;
}

// Records that the mailboxes `names` have the message, before any other
// mailbox is written: the control file keeps every recipient and gains the
// mailbox's DELIVERED line. A failure is told and the run goes on: the
// retry may then write that mailbox again, as it would without the record.
void recordDelivered(Run &run, const std::vector<std::string> &names) {
  run.recorded.insert(run.recorded.end(), names.begin(), names.end());
  ControlFile now = run.control;
  now.delivered = run.recorded;
  if (rewriteControl(run, now)) forgetJournals(run);
}

// Records and logs an undeliverable or expired recipient: true when that is
// done.
bool undeliverable(const Run &run, const std::string &recipient, Outcome outcome,
                   const std::string &why) {
  std::string recorded = outcome == Outcome::kExpired ? "expired: " + why : why;
  if (recordUndeliverable(pathUndeliverable(), run.message.when, run.controlPath,
                          recipient, recorded) == Record::kFailed) {
    return false;
  }
  reportOutcome(run.report, outcome, recipient, why);
  return true;
}

// Delivers to every mailbox the recipient reaches: true when each one is
// done (delivered, or recorded as undeliverable). Otherwise the mailboxes
// that do have the message are added to *keep.
bool deliverRecipient(Run &run, const std::string &recipient,
                      const std::vector<Target> &targets, std::set<std::string> *keep) {
  std::string local = recipientName(recipient);
  std::vector<std::string> reached;
  bool done = true;
  for (const Target &target : targets) {
    if (!target.why.empty()) {
      --run.writesLeft;
      // A member of an alias is named, so the operator knows which one.
      std::string why =
          target.name == local ? target.why : target.name + ": " + target.why;
      done = undeliverable(run, recipient, Outcome::kUndeliverable, why) && done;
      continue;
    }
    auto tried = run.tried.find(target.name);
    if (tried == run.tried.end()) {
      --run.writesLeft;
      Tried now = writeMailbox(run, target);
      if (now.cause.empty()) {
        run.changed = true;
        // After the last write the run's end records it.
        if (run.writesLeft > 0) recordDelivered(run, {target.name});
      } else {
        fprintf(stderr, "%s\n", now.cause.c_str());
      }
      tried = run.tried.emplace(target.name, now).first;
    }
    if (tried->second.cause.empty()) reached.push_back(target.name);
    if (tried->second.earlier) continue;  // told in the run that wrote it
    if (tried->second.cause.empty()) {
      reportOutcome(run.report, Outcome::kDelivered, recipient, tried->second.where);
    } else if (tried->second.permanent) {
      done =
          undeliverable(run, recipient, Outcome::kUndeliverable, tried->second.cause) &&
          done;
    } else {
      reportOutcome(run.report, Outcome::kDeferred, recipient, tried->second.cause);
      if (forLackOfSpace(tried->second.cause)) run.noSpace = true;
      done = false;
    }
  }
  if (!done) keep->insert(reached.begin(), reached.end());
  return done;
}

// The mode of a new mailbox: readable by group mail where the mail
// directory belongs to that group (the readers of such a system read
// through it), else by its owner alone.
mode_t createMode(const Run &run) {
  struct stat dir;
  if (run.mode == ResolveMode::kAccounts && run.mailGid != static_cast<gid_t>(-1) &&
      ::stat(pathMailDir(), &dir) == 0 && dir.st_gid == run.mailGid) {
    return 0660;
  }
  return 0600;
}

// When the message was received: the older of its two files' times (the
// control file is rewritten after a partial delivery, the data file never),
// and never later than `now`.
time_t receivedAt(int controlFd, int dataFd, time_t now) {
  struct stat control, data;
  time_t when = now;
  if (::fstat(controlFd, &control) == 0) when = std::min(when, control.st_mtime);
  if (::fstat(dataFd, &data) == 0) when = std::min(when, data.st_mtime);
  return when;
}

std::string baseName(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Opens the data file the control file names, which must be a data file of
// the spool itself: the descriptor, or -1 after telling why.
int openData(const char *controlPath, const ControlFile &control) {
  if (!control.hasData) {
    reportError(std::string(controlPath) + ": no DATA line");
    return -1;
  }
  if (!spoolDataPathValid(control.dataPath)) {
    reportError(spoolDataRefusal(controlPath, control.dataPath));
    return -1;
  }
  std::string why;
  int fd = spoolOpenData(control.dataPath, geteuid(), &why);
  if (fd < 0 && !why.empty()) reportError(spoolFileRefusal(control.dataPath, why));
  if (fd < 0 && why.empty()) reportError(control.dataPath + ": " + strerror(errno));
  return fd;
}

// The end of a run with recipients left: the control file is replaced by
// one that names only those, and the mailboxes they reach that have the
// message already (`keep`), so that a retry writes no mailbox twice.
// Unchanged when nothing was done. True when the control file says what is
// left.
bool keepForRetry(Run &run, const std::vector<std::string> &left,
                  const std::set<std::string> &keep) {
  ControlFile rest = run.control;
  rest.recipients = left;
  rest.delivered.assign(keep.begin(), keep.end());
  std::set<std::string> recorded(run.recorded.begin(), run.recorded.end());
  if (rest.recipients == run.control.recipients && keep == recorded)
    return true;  // the file says so already
  return rewriteControl(run, rest);
}

// The end of a run with nothing left: the control file goes first (synced
// away, so that no restart delivers the message again), then the data file.
// True once the control file is gone.
bool removeMessage(const Run &run) {
  const std::string dir = directoryOf(run.controlPath);
  const char *failed = nullptr;
  if (durableRemove(run.controlPath) != 0 && errno != ENOENT) {
    failed = run.controlPath;
  } else if (syncDirectory(dir) != 0) {
    failed = dir.c_str();
  } else if (durableRemove(run.message.dataName) != 0 && errno != ENOENT) {
    failed = run.message.dataName;
  }
  if (failed != nullptr) reportError(std::string(failed) + ": " + strerror(errno));
  return failed == nullptr || failed == run.message.dataName;
}

// Delivers the message of the control file at `controlPath`, open at
// `controlFd` with the caller's lock on it (which proved that the path names
// that file).
int deliverLocked(const char *controlPath, Fd *lock, ResolveMode mode) {
  const int controlFd = lock->get();
  Run run;
  run.controlPath = controlPath;
  run.lock = lock;
  if (controlReadFd(controlFd, &run.control) != 0) {
    reportError(std::string(controlPath) + ": " + strerror(errno));
    return EX_TEMPFAIL;
  }
  Fd data(openData(controlPath, run.control));
  if (data.get() < 0) return EX_TEMPFAIL;
  run.report = {baseName(controlPath), run.control.sender};
  run.message.sender = mboxSender(run.control.sender);
  run.message.when = clockNow();
  run.message.dataFd = data.get();
  run.message.dataName = run.control.dataPath.c_str();
  run.mode = mode;
  // Only a delivery to accounts writes with the mail group.
  if (mode == ResolveMode::kAccounts) run.mailGid = mailGroup();
  run.createMode = createMode(run);
  run.lockWait = mboxLockWait();
  for (const std::string &name : run.control.delivered) {
    run.tried[name].earlier = true;
  }
  run.recorded = run.control.delivered;

  time_t age = run.message.when - receivedAt(controlFd, data.get(), run.message.when);
  bool expired = TIMEOUT > 0 && age > TIMEOUT;
  std::string expiry =
      "in the queue for more than " + std::to_string(TIMEOUT) + " seconds";

  const std::string service = trimmed(LMTP);
  if (!expired && !service.empty()) handToLmtp(run, service);
  // Every recipient is resolved first, so that the run knows which write is
  // its last one.
  std::vector<std::vector<Target>> targets(run.control.recipients.size());
  if (!expired) {
    std::set<std::string> seen;
    for (size_t i = 0; i < targets.size(); ++i) {
      targets[i] = resolveRecipient(run.control.recipients[i], run.mode);
      for (const Target &target : targets[i])
        if (!target.why.empty() ||
            (run.tried.count(target.name) == 0 && seen.insert(target.name).second))
          ++run.writesLeft;
    }
  }
  // What the LMTP service took in one transaction is recorded at once.
  std::vector<std::string> handed;
  for (const auto &[name, tried] : run.tried)
    if (!tried.earlier && tried.cause.empty()) handed.push_back(name);
  if (!handed.empty() && run.writesLeft > 0) recordDelivered(run, handed);

  std::vector<std::string> left;
  std::set<std::string> keep;
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string &recipient = run.control.recipients[i];
    bool done = expired ? undeliverable(run, recipient, Outcome::kExpired, expiry)
                        : deliverRecipient(run, recipient, targets[i], &keep);
    if (!done) left.push_back(recipient);
  }
  if (!left.empty()) {
    if (keepForRetry(run, left, keep)) forgetJournals(run);
    return run.noSpace ? kAgentExitNoSpace : EX_TEMPFAIL;
  }
  if (removeMessage(run)) forgetJournals(run);
  return 0;
}

}  // namespace

int agentDeliver(const char *controlPath, ResolveMode mode) {
  int fd = -1;
  switch (controlLock(controlPath, &fd)) {
    case kControlLocked:
      break;
    case kControlBusy:
      reportError(std::string(controlPath) + ": another agent delivers it");
      return EX_TEMPFAIL;
    case kControlGone:
      errno = ENOENT;
      [[fallthrough]];
    case kControlFailed:
      reportError(std::string(controlPath) + ": " + strerror(errno));
      return EX_TEMPFAIL;
  }
  Fd lock(fd);  // held until the run is over, the files removed
  struct stat st;
  std::string why;
  if (::fstat(lock.get(), &st) == 0 && spoolFileDistrust(st, geteuid(), &why) != nullptr) {
    reportError(spoolFileRefusal(controlPath, why));
    return EX_TEMPFAIL;
  }
  return deliverLocked(controlPath, &lock, mode);
}
