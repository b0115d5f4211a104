// log/log.h — the activity log: one function that every event goes through.
//
// logMessage filters a text against LOG_MASK and writes it to the weekday
// file under the log directory (rotating by removing the next day's file),
// to the message device, and to the system logger. It takes no locks and
// masks no signals: it is called from the main loop (signal work included)
// and never from inside a signal handler, except logMessageInHandler, which
// is made for that.
#ifndef BERTHD_LOG_LOG_H
#define BERTHD_LOG_LOG_H

#include <sys/types.h>

#include <ctime>

// The kinds of event, as bits of the flags and of LOG_MASK.
enum LogBit {
  LOG_BIT_ERRORS = 1,
  LOG_BIT_INCOMING = 2,
  LOG_BIT_OUTGOING = 4,
  LOG_BIT_QUEUED = 8,
  LOG_BIT_CONNECTION = 16,
  LOG_BIT_DEBUG = 32,
  LOG_BIT_EVERYTHING = -1,
};

// True for the bytes that a line's text shows as \xNN: the control bytes but
// line feed and tab, and DEL. Readers of the log (berthctl) match texts
// written this way.
inline bool logEscapes(unsigned char c) {
  return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f;
}

// The weekday file of `weekday` (0 Sunday to 6 Saturday), as "/Sunday": the
// name under the log directory.
const char *logWeekdayFile(int weekday);

// Logs `text` when flags & LOG_MASK is not zero. With a null text nothing is
// logged and the current time is returned; otherwise the result means nothing.
time_t logMessage(const char *text, int flags);

// As logMessage, with `pid` in the line in place of the caller's own: the
// line that the daemon writes for a delivery agent it has just started.
time_t logMessageFrom(pid_t pid, const char *text, int flags);

// Reports a failed call on `path` as "<path>: <the text of error>" on
// standard error and as a line of its own under the errors bit, where it is
// seen when standard error is /dev/null.
void logPathError(const char *path, int error);

// The one answer to memory running out on an event loop: logs "No memory"
// under the errors bit and aborts. Work that cannot be carried on halfway
// is not carried on at all; what was acknowledged is on disk already.
[[noreturn]] void logOutOfMemory();

// For a signal handler that is about to end the process: writes the line of
// `text` (when flags & LOG_MASK is not zero) to the weekday file and the
// message device that are already open, with async-signal-safe calls only.
// Nothing is opened or switched, nothing is reported on a failed write, and
// the system logger is left out (its calls take locks that the interrupted
// code may hold).
void logMessageInHandler(const char *text, int flags);

#endif
