// agent/mboxlock.cpp — the three locks a mailbox is written under.
//
// Every lock is tried without blocking and tried again every kPollMillis
// until the deadline, so that one deadline bounds the whole wait, whichever
// lock is the one held. The kernel locks come first (a reader that holds
// them may be about to take the dot-lock and would otherwise wait for us),
// the dot-lock last.
#include "agent/mboxlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/files/files.h"
#include "platform/clock/clock.h"

namespace {

constexpr long kPollMillis = 50;

enum class Try { kTaken, kBusy, kFailed };

long long monotonicMillis() {
  struct timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void pause() {
  struct timespec wait = {0, kPollMillis * 1000000};
  (void)nanosleep(&wait, nullptr);  // an early wake-up only polls sooner
}

Try tryFcntl(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
  if (::fcntl(fd, F_SETLK, &lock) == 0) return Try::kTaken;
  return errno == EACCES || errno == EAGAIN || errno == EINTR ? Try::kBusy
                                                               : Try::kFailed;
}

Try tryFlock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Try::kTaken;
  return errno == EWOULDBLOCK || errno == EINTR ? Try::kBusy : Try::kFailed;
}

// Removes a stale dot-lock: one that is a plain file not changed for
// kStaleDotLockSeconds. True when it was removed (or is gone already).
bool removeStale(const std::string &path) {
  struct stat seen;
  if (::lstat(path.c_str(), &seen) != 0) return errno == ENOENT;
  if (!S_ISREG(seen.st_mode) ||
      clockNow() - seen.st_mtime < kStaleDotLockSeconds) {
    return false;
  }
  // Only the file judged stale: a new lock made meanwhile under the name is
  // another program's and stays.
  struct stat again;
  if (::lstat(path.c_str(), &again) != 0 || again.st_ino != seen.st_ino ||
      again.st_dev != seen.st_dev) {
    return false;
  }
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

Try tryDotLock(const std::string &path) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::open(path.c_str(), flags, 0644));
  if (fd.get() < 0 && errno == EEXIST) {
    if (!removeStale(path)) return Try::kBusy;
    fd.reset(::open(path.c_str(), flags, 0644));
  }
  if (fd.get() < 0) return errno == EEXIST ? Try::kBusy : Try::kFailed;
  // The holder's pid, for people and programs that look; the lock is the
  // file's existence, so a failed write changes nothing.
  std::string pid = std::to_string(getpid()) + "\n";
  (void)writeAll(fd.get(), pid.data(), pid.size());
  return Try::kTaken;
}

// Calls attempt until it takes the lock or fails, or the deadline passes.
template <typename Attempt>
Try until(long long deadline, Attempt attempt) {
  for (;;) {
    Try result = attempt();
    if (result != Try::kBusy || monotonicMillis() >= deadline) return result;
    pause();
  }
}

}  // namespace

int mboxLockWait() {
  const char *text = getenv("BERTHD_LOCK_WAIT");
  if (text == nullptr || *text == '\0') return kDefaultLockWaitSeconds;
  char *end = nullptr;
  errno = 0;
  long seconds = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || seconds < 0 || seconds > INT_MAX) {
    return kDefaultLockWaitSeconds;
  }
  return static_cast<int>(seconds);
}

int MboxLock::take(int fd, const std::string &mailbox, int waitSeconds,
                   std::string *cause) {
  release();
  const std::string dotLock = mailbox + kDotLockSuffix;
  struct Step {
    const std::string &path;  // what a failure names
    std::function<Try()> attempt;
  };
  const Step steps[] = {
      {mailbox, [fd] { return tryFcntl(fd); }},
      {mailbox, [fd] { return tryFlock(fd); }},
      {dotLock, [&dotLock] { return tryDotLock(dotLock); }},
  };
  long long deadline = monotonicMillis() + 1000LL * waitSeconds;
  for (const Step &step : steps) {
    Try result = until(deadline, step.attempt);
    if (result == Try::kFailed) {
      *cause = step.path + ": " + strerror(errno);
      return -1;
    }
    if (result == Try::kBusy) {
      *cause = step.path + ": still locked after " +
               std::to_string(waitSeconds) + " seconds";
      return -1;
    }
  }
  dotLock_ = dotLock;
  return 0;
}

void MboxLock::release() {
  if (dotLock_.empty()) return;
  // A lock we cannot remove goes stale and is taken over later.
  (void)::unlink(dotLock_.c_str());
  dotLock_.clear();
}
