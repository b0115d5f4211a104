// log/log.cpp — the activity log: filters each event against LOG_MASK and
// writes it to the weekday file, the message device and the system logger.
//
// Owns: the descriptor of the open weekday file, the descriptor of the message
// device, the logger-opened flag and the weekday of the open file, all
// process-wide and kept for the life of the process. Opening a weekday file
// removes the next day's file, which is what rotates the directory. The
// descriptors are deliberately not close-on-exec: a forked delivery agent
// logs its own line through them before it executes the agent.
// It takes no locks and masks no signals: signal work runs in the main loop
// between callbacks, so no call ever interleaves with another.
#include "log/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "containers/text.h"
#include "runtime/settings.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "platform/syslog/syslog.h"

namespace {

constexpr size_t kLineSize = 1024;
constexpr size_t kPathSize = 256;

// Indexed by tm_wday; the eighth entry repeats Sunday so that entry
// weekday + 1 is always the next day.
const char *const kWeekdayFiles[8] = {
    "/Sunday", "/Monday", "/Tuesday", "/Wednesday",
    "/Thursday", "/Friday", "/Saturday", "/Sunday",
};

int logFd = -1;
int osmFd = -1;
int loggerOpened = 0;
int currentWeekday = -1;

// Puts the log directory and a weekday entry into buf. False when the path
// does not fit: a cut name could be some other file, so it is never used.
bool weekdayPath(char (&buf)[kPathSize], int entry) {
  const char *dir = pathLogDir();
  size_t want = strlen(dir) + strlen(kWeekdayFiles[entry]);
  return formatBounded(buf, sizeof buf, "%s%s", dir, kWeekdayFiles[entry]) == want;
}

// Opens the weekday file of `weekday` for appending and removes the next
// day's file, whether or not the open succeeded.
void switchWeekdayFile(int weekday) {
  char path[kPathSize];
  currentWeekday = weekday;
  if (logFd >= 0) {
    close(logFd);  // nothing to do about a failed close of an append-only log
    logFd = -1;
  }
  if (weekdayPath(path, weekday)) {
    logFd = open(path, O_RDWR | O_APPEND | O_CREAT, 0640);
    if (logFd < 0) perror(path);
  } else {
    errno = ENAMETOOLONG;
    perror(path);
  }
  if (weekdayPath(path, weekday + 1)) {
    unlink(path);  // the next day's file is usually absent; not reported
  }
}

// Opens the message device once; a failure is retried at the next message.
void openMessageDevice() {
  osmFd = open(pathOsm(), O_RDWR | O_APPEND, 0640);
  if (osmFd < 0) perror(pathOsm());
}

// One write per destination, so lines of the daemon and of its children are
// never mixed; a short or failed write is reported with the line itself.
void writeLine(int fd, const char *line, size_t length, const char *label) {
  ssize_t written = write(fd, line, length);
  if (written < 0 || static_cast<size_t>(written) < length) {
    fputs(label, stderr);
    perror(line);
  }
}

int priorityFor(int flags) {
  if (flags & LOG_BIT_ERRORS) return LOG_ERR;
  if (flags & LOG_BIT_DEBUG) return LOG_DEBUG;
  return LOG_INFO;
}

}  // namespace

time_t logMessage(const char *text, int flags) {
  return logMessageFrom(getpid(), text, flags);
}

time_t logMessageFrom(pid_t pid, const char *text, int flags) {
  if (!loggerOpened) {
    sysLogOpen("smtp", LOG_PID | LOG_NDELAY | LOG_NOWAIT, LOG_MAIL);
    loggerOpened = 1;
  }
  time_t now = clockNow();
  if (text == nullptr) return now;
  const char *when = ctime(&now);
  if (when == nullptr) return 0;
  if ((flags & LOG_MASK) == 0) return 0;

  // The ctime text without its trailing newline.
  int whenLength = static_cast<int>(strlen(when));
  if (whenLength > 0) whenLength--;
  char line[kLineSize];
  size_t length = formatLine(line, sizeof line, "%d %.*s: %s\n",
                             static_cast<int>(pid), whenLength, when, text);

  const struct tm *local = localtime(&now);
  if (local != nullptr && (local->tm_wday != currentWeekday || logFd < 0) &&
      USE_LOG_FILES) {
    switchWeekdayFile(local->tm_wday);
  }
  if (osmFd < 0 && USE_OSM) openMessageDevice();

  if (logFd >= 0 && USE_LOG_FILES) writeLine(logFd, line, length, "LOG ERROR ");
  if (osmFd >= 0 && USE_OSM) writeLine(osmFd, line, length, "OSM ERROR ");
  sysLogWrite(priorityFor(flags), text);
  return now;
}
