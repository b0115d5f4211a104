// agent/report.cpp — what the agent tells: recipients' outcomes in the
// activity log, the record of undeliverable recipients, and its errors.
//
// The lines go through the daemon's own log function, so they land in the
// same weekday file, message device and system logger, filtered by the same
// mask that the configuration gives.
#include "agent/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/mbox.h"
#include "log/log.h"
#include "platform/files/files.h"

namespace {

struct OutcomeText {
  const char *word;
  int flags;
};

// Indexed by Outcome.
const OutcomeText kOutcomes[] = {
    {"delivered", LOG_BIT_OUTGOING},
    {"deferred", LOG_BIT_OUTGOING | LOG_BIT_ERRORS},
    {"undeliverable", LOG_BIT_OUTGOING},
    {"expired", LOG_BIT_OUTGOING},
};

// Why an open record must not be written, or null when it may.
const char *refusal(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return nullptr;  // the write will tell
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != geteuid()) return "owned by another user";
  if (st.st_nlink != 1) return "more than one link";
  return nullptr;
}

}  // namespace

void reportOutcome(const ReportMessage &message, Outcome outcome,
                   const std::string &recipient, const std::string &detail) {
  const OutcomeText &text = kOutcomes[static_cast<int>(outcome)];
  std::string line = std::string(text.word) + " " + message.control + " from " +
                     message.sender + " to " + recipient + ": " + detail;
  logMessage(line.c_str(), text.flags);
}

void reportError(const std::string &text) {
  fprintf(stderr, "%s\n", text.c_str());
  logMessage(text.c_str(), LOG_BIT_ERRORS);
}

Record recordUndeliverable(const char *path, time_t when, const char *controlPath,
                           const std::string &address, const std::string &why) {
  std::string line =
      mboxDate(when) + "\t" + controlPath + "\t" + address + "\t" + why + "\n";
  // O_NONBLOCK: a FIFO under the name must not hang the agent.
  Fd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
               0660));
  const char *refused = nullptr;
  if (fd.get() < 0 && errno == ELOOP) {
    refused = "a symbolic link";
  } else if (fd.get() < 0 && (errno == EISDIR || errno == ENXIO)) {
    refused = "not a regular file";
  } else if (fd.get() >= 0) {
    refused = refusal(fd.get());
  }
  if (refused != nullptr) {
    reportError(std::string(path) + ": " + refused + ", not written");
    return Record::kRefused;
  }
  if (fd.get() < 0 || writeAll(fd.get(), line.data(), line.size()) != 0 ||
      durableSyncFile(fd.get(), path) != 0) {
    reportError(std::string(path) + ": " + strerror(errno));
    return Record::kFailed;
  }
  return Record::kWritten;
}
