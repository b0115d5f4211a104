// log/log.cpp — the activity log: filters each event against LOG_MASK and
// writes it to the weekday file, the message device and the system logger.
//
// Owns: the descriptor of the open weekday file, the descriptor of the message
// device, the logger-opened flag, the weekday of the open file and the second
// last seen, all process-wide and kept for the life of the process. Opening a
// weekday file removes the next day's file, which is what rotates the
// directory.
//
// Threads. Every event loop logs. One mutex (logMutex) covers a whole line:
// the second's time text and the weekday switch it may bring, the opening of
// the files and the writes, so lines of different threads never mix and a
// weekday file is switched once. The process id is read once and again only
// in the child of a fork.
//
// Cost of a line. The mask is tested before anything else is done. What a
// line needs from the clock is worked out once per second of the clock and
// kept: the time text, the weekday, the zone's offset, and whether the system
// logger can be reached. The time is broken down with localtime(3), which
// looks at the system's zone again (TZ, and the zone file when it changed)
// each time it is called, so a change of zone shows from the next second on;
// localtime_r would keep the zone of the first call. A logger found missing
// is not called for the rest of that second: syslog(3) would try to connect
// to it again for every line. The line still goes to the file and device.
//
// Safety of the files. The weekday file and the device are opened without
// following a symbolic link, and a weekday file that is not a regular file
// owned by this process's effective user with one link (a hard link there
// would make us append to the linked file) is closed again and not written
// (one line on standard error; the line still reaches the system logger):
// the log directory may be writable by others than the daemon's user, who
// must not be able to make it append to a file of their choosing. Control
// bytes in a text (below 0x20 but line feed and tab, and 0x7f) are written to
// the file and the device as \xNN, so that a client's text cannot act on an
// operator's terminal; the system logger gets the text as it is.
//
// The descriptors are close-on-exec: a delivery agent the daemon starts
// writes no line through them (the daemon logs its command line), and a
// program that logs opens the files itself. An inherited descriptor would
// only keep a switched-away weekday file open in every agent.
//
// Signal handlers. logMessageInHandler builds its line with the same code,
// which makes no library call, and writes it with write(2) alone; its time
// text comes from the clock and the zone offset of the last second seen, as
// the handler may not call localtime(3). The descriptors and that offset are
// kept in sig_atomic_t, so a handler reads each whole.
#include "log/log.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "containers/text.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "platform/syslog/syslog.h"
#include "runtime/settings.h"

namespace {

constexpr size_t kLineSize = 1024;
constexpr size_t kPathSize = 256;
// "Sat Jan  6 12:00:00 2024" and a NUL, with room for any year of an int.
constexpr size_t kTimeTextSize = 40;
constexpr long kSecondsPerDay = 86400;

// Indexed by tm_wday; the eighth entry repeats Sunday so that entry
// weekday + 1 is always the next day.
const char *const kWeekdayFiles[8] = {
    "/Sunday",   "/Monday", "/Tuesday",  "/Wednesday",
    "/Thursday", "/Friday", "/Saturday", "/Sunday",
};
const char kDayNames[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char kMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

volatile sig_atomic_t logFd = -1;
volatile sig_atomic_t osmFd = -1;
int loggerOpened = 0;
int currentWeekday = -1;
std::mutex logMutex;  // one line at a time: everything below and above

// This process's id, read at the first line and again after a fork.
pid_t ownPid = 0;

void forgetPid() { ownPid = 0; }

pid_t processId() {
  if (ownPid == 0) {
    static const bool watched = (pthread_atfork(nullptr, nullptr, forgetPid), true);
    (void)watched;
    ownPid = getpid();
  }
  return ownPid;
}

// What a line takes from the clock, for one second of it.
struct Second {
  bool seen = false;  // no second has been worked out yet
  time_t at = 0;
  bool hasText = false;  // false: no local time for this second
  char text[kTimeTextSize] = "";
  int weekday = 0;
  bool loggerReachable = true;
};
Second second;
volatile sig_atomic_t zoneOffset = 0;  // seconds east of UTC, at that second

// A broken-down time, as far as the time text needs it.
struct Civil {
  long long year;
  int month;  // 0 = January
  int day;    // of the month, from 1
  int hour, minute, secondOfMinute;
  int weekday;  // 0 = Sunday
};

Civil civilOf(const struct tm &tm) {
  return {tm.tm_year + 1900LL, tm.tm_mon, tm.tm_mday, tm.tm_hour,
          tm.tm_min,           tm.tm_sec, tm.tm_wday};
}

// The broken-down time of `t` in a zone `offset` seconds east of UTC, by
// arithmetic alone (days to a date in the proleptic Gregorian calendar).
Civil civilOf(time_t t, long offset) {
  long long local = static_cast<long long>(t) + offset;
  long long days = local / kSecondsPerDay;
  long long rest = local % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    days--;
  }
  Civil c{};
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1 January 1970: Thursday
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.secondOfMinute = static_cast<int>(rest % 60);
  // Years of 400 (146097 days) counted from 1 March of year 0.
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long dayOfEra = z - era * 146097;
  long long yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  long long monthFromMarch = (5 * dayOfYear + 2) / 153;
  c.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  c.month =
      static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 2 : monthFromMarch - 10);
  c.year = yearOfEra + era * 400 + (c.month <= 1 ? 1 : 0);
  return c;
}

// A line (or a text) being built in a bounded buffer. A piece that does not
// fit is cut (plain text) or left out (an escape, never split), and the
// text is full from then on. No library call: a signal handler uses it.
class Builder {
 public:
  Builder(char *buf, size_t room) : buf_(buf), room_(room) {}

  void put(char c) {
    if (used_ < room_) {
      buf_[used_++] = c;
    } else {
      full_ = true;
    }
  }
  void put(const char *text, size_t length) {
    for (size_t i = 0; i < length && !full_; i++) put(text[i]);
  }
  // Digits of `value`, at least `width` of them (zeros, or blanks ahead).
  void number(long long value, int width = 1, char pad = '0') {
    char digits[24];
    int count = 0;
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) put('-');
    for (int i = count; i < width; i++) put(pad);
    while (count > 0) put(digits[--count]);
  }
  // The text with the bytes logEscapes names as \xNN.
  void escaped(const char *text) {
    static const char kHex[] = "0123456789abcdef";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
         *p != '\0' && !full_; p++) {
      if (!logEscapes(*p)) {
        put(static_cast<char>(*p));
      } else if (used_ + 4 <= room_) {
        const char escape[4] = {'\\', 'x', kHex[*p >> 4], kHex[*p & 0xf]};
        put(escape, sizeof escape);
      } else {
        full_ = true;
      }
    }
  }
  size_t used() const { return used_; }
  bool full() const { return full_; }

 private:
  char *buf_;
  size_t room_;
  size_t used_ = 0;
  bool full_ = false;
};

// The time text as ctime(3) gives it, without its newline: "Www Mmm dd
// hh:mm:ss yyyy". False for a time that has no such text.
bool formatTimeText(const Civil &c, char (&out)[kTimeTextSize]) {
  if (c.weekday < 0 || c.weekday > 6 || c.month < 0 || c.month > 11) return false;
  Builder b(out, sizeof out - 1);
  b.put(kDayNames[c.weekday], 3);
  b.put(' ');
  b.put(kMonthNames[c.month], 3);
  b.number(c.day, 3, ' ');
  b.put(' ');
  b.number(c.hour, 2);
  b.put(':');
  b.number(c.minute, 2);
  b.put(':');
  b.number(c.secondOfMinute, 2);
  b.put(' ');
  b.number(c.year);
  out[b.used()] = '\0';
  return true;
}

// "pid time: text\n" into line, NUL-terminated, never more than its size;
// a text cut to fit still ends the line. Returns the length.
size_t formatLogLine(char (&line)[kLineSize], pid_t pid, const char *timeText,
                     const char *text) {
  Builder b(line, sizeof line - 2);  // room for the newline and the NUL
  b.number(pid);
  b.put(' ');
  b.put(timeText, strlen(timeText));
  b.put(": ", 2);
  b.escaped(text);
  size_t length = b.used();
  line[length++] = '\n';
  line[length] = '\0';
  return length;
}

// The clock's reading for `now`, worked out again only when the second changed.
const Second &secondOf(time_t now) {
  if (second.seen && second.at == now) return second;
  second.seen = true;
  second.at = now;
  const struct tm *local = localtime(&now);  // not _r: see the module comment
  second.hasText = local != nullptr && formatTimeText(civilOf(*local), second.text);
  if (local != nullptr) {
    second.weekday = local->tm_wday;
    zoneOffset = static_cast<sig_atomic_t>(local->tm_gmtoff);
  }
  second.loggerReachable = sysLogReachable();
  return second;
}

// Puts the log directory and a weekday entry into buf. False when the path
// does not fit: a cut name could be some other file, so it is never used.
bool weekdayPath(char (&buf)[kPathSize], int entry) {
  const char *dir = pathLogDir();
  size_t want = strlen(dir) + strlen(kWeekdayFiles[entry]);
  return formatBounded(buf, sizeof buf, "%s%s", dir, kWeekdayFiles[entry]) == want;
}

// Opens a weekday file for appending; -1 when it cannot be opened or is not
// a regular file of this process's effective user with one link (reported
// on standard error either way). O_NONBLOCK: a FIFO under the name must not
// hang the logger.
int openWeekdayFile(const char *path) {
  int fd =
      open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) {
    perror(path);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      st.st_nlink == 1)
    return fd;
  (void)close(fd);  // opened read-write only to be looked at: nothing to lose
  fprintf(stderr, "%s: not a regular file owned by user %d with one link, not written\n",
          path, static_cast<int>(geteuid()));
  return -1;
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
    logFd = openWeekdayFile(path);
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
  osmFd = open(pathOsm(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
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

namespace {

// The line of `text` for process `pid`, or for this process when pid is 0:
// its id is only asked for once the line is known to be written.
time_t logLine(pid_t pid, const char *text, int flags) {
  std::lock_guard<std::mutex> lock(logMutex);
  if (!loggerOpened) {
    sysLogOpen("smtp", LOG_PID | LOG_NDELAY | LOG_NOWAIT, LOG_MAIL);
    loggerOpened = 1;
  }
  if (text == nullptr) return clockNow();
  if ((flags & LOG_MASK) == 0) return 0;
  time_t now = clockNow();
  const Second &clock = secondOf(now);
  if (!clock.hasText) return 0;

  char line[kLineSize];
  size_t length = formatLogLine(line, pid != 0 ? pid : processId(), clock.text, text);
  if ((clock.weekday != currentWeekday || logFd < 0) && USE_LOG_FILES) {
    switchWeekdayFile(clock.weekday);
  }
  if (osmFd < 0 && USE_OSM) openMessageDevice();

  if (logFd >= 0 && USE_LOG_FILES) writeLine(logFd, line, length, "LOG ERROR ");
  if (osmFd >= 0 && USE_OSM) writeLine(osmFd, line, length, "OSM ERROR ");
  if (clock.loggerReachable) sysLogWrite(priorityFor(flags), text);
  return now;
}

}  // namespace

const char *logWeekdayFile(int weekday) { return kWeekdayFiles[weekday]; }

void logPathError(const char *path, int error) {
  char cause[PATH_MAX + 128];
  formatBounded(cause, sizeof cause, "%s: %s", path, strerror(error));
  fprintf(stderr, "%s\n", cause);
  logMessage(cause, LOG_BIT_ERRORS);
}

void logOutOfMemory() {
  logMessage("No memory", LOG_BIT_ERRORS);
  abort();
}

time_t logMessage(const char *text, int flags) { return logLine(0, text, flags); }

time_t logMessageFrom(pid_t pid, const char *text, int flags) {
  return logLine(pid, text, flags);
}

void logMessageInHandler(const char *text, int flags) {
  if (text == nullptr || (flags & LOG_MASK) == 0) return;
  char timeText[kTimeTextSize];
  if (!formatTimeText(civilOf(clockNow(), zoneOffset), timeText)) return;
  char line[kLineSize];
  size_t length = formatLogLine(line, getpid(), timeText, text);
  // Results ignored: a handler has nowhere to report a failed write.
  int fd = logFd;
  if (fd >= 0 && USE_LOG_FILES) (void)!write(fd, line, length);
  fd = osmFd;
  if (fd >= 0 && USE_OSM) (void)!write(fd, line, length);
}
