// agent/mboxlock.cpp — the three locks a mailbox is written under.
//
// One deadline bounds the whole wait, whichever lock is the one held. The
// kernel locks are waited for in the kernel (so the next agent in line gets
// the mailbox the moment the last one lets go), interrupted by an interval
// timer: SIGALRM, first at the deadline, then every kPollMillis in case a
// signal came just before a call began to wait. The dot-lock can only be
// polled, every kPollMillis. The dot-lock comes first, then fcntl, then
// flock: the order IMAP servers take their write locks in, so that a server
// that holds the dot-lock and waits for fcntl never waits for an agent that
// holds fcntl and waits for the dot-lock.
#include "agent/mboxlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/clock/clock.h"
#include "platform/files/files.h"
#include "platform/process/process.h"

namespace {

constexpr long kPollMillis = 50;

enum class Try { kTaken, kBusy, kFailed };

long long monotonicMillis() {
  struct timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void pollPause() {
  struct timespec wait = {0, kPollMillis * 1000000};
  (void)nanosleep(&wait, nullptr);  // an early wake-up only polls sooner
}

void interrupted(int) {}

// While it lives, SIGALRM interrupts a blocking call at `deadline` and every
// kPollMillis after it; the signal's former handler, the timer and the
// signal mask are put back at the end. A wait that is already over arms
// nothing: the calls are then made without blocking.
class WaitTimer {
 public:
  explicit WaitTimer(long long deadline) {
    long long left = deadline - monotonicMillis();
    if (left <= 0) return;
    struct sigaction action = {};
    action.sa_handler = interrupted;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocking call returns EINTR
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    struct itimerval timer = {};
    timer.it_value.tv_sec = static_cast<time_t>(left / 1000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(left % 1000 * 1000);
    timer.it_interval.tv_usec = kPollMillis * 1000;
    // The daemon may start the agent with SIGALRM blocked.
    if (sigaction(SIGALRM, &action, &oldAction_) != 0) return;
    if (sigprocmask(SIG_UNBLOCK, &alarm, &oldMask_) != 0 ||
        setitimer(ITIMER_REAL, &timer, nullptr) != 0) {
      (void)sigaction(SIGALRM, &oldAction_, nullptr);  // back as it was
      return;
    }
    armed_ = true;
  }
  ~WaitTimer() {
    if (!armed_) return;
    struct itimerval off = {};
    // The timer first, so that no SIGALRM comes after our handler is gone.
    (void)setitimer(ITIMER_REAL, &off, nullptr);
    (void)sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    (void)sigaction(SIGALRM, &oldAction_, nullptr);
  }
  WaitTimer(const WaitTimer &) = delete;
  WaitTimer &operator=(const WaitTimer &) = delete;

  bool armed() const { return armed_; }

 private:
  bool armed_ = false;
  struct sigaction oldAction_ = {};
  sigset_t oldMask_;
};

int lockFcntl(int fd, bool wait) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
  return ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock);
}

int lockFlock(int fd, bool wait) {
  return ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
}

// One call of a kernel lock on fd: with the timer armed it blocks until the
// lock is free or the timer interrupts it, else it only tries.
Try tryKernelLock(int (*lock)(int, bool), int fd, bool armed) {
  if (lock(fd, armed) == 0) return Try::kTaken;
  bool busy =
      errno == EINTR || errno == EACCES || errno == EAGAIN || errno == EWOULDBLOCK;
  return busy ? Try::kBusy : Try::kFailed;
}

// What is found under a dot-lock's name that cannot be created.
enum class Found {
  kHeld,   // a lock of a running holder (or one that cannot be judged yet)
  kStale,  // a lock left over, removed now (or gone meanwhile)
  kOdd,    // not a lock file at all: *why says what it is
};

// The holder's pid written in the dot-lock open at fd, or 0 when it holds
// none (a lock being made has no text yet, another program's may have
// none).
pid_t lockHolder(int fd) {
  char text[32];
  ssize_t n = ::read(fd, text, sizeof text);
  if (n <= 0 || static_cast<size_t>(n) == sizeof text) return 0;
  return processIdFromText(text, static_cast<size_t>(n));
}

// Judges the file under a dot-lock's name. A lock whose holder no longer
// runs is stale at once; any lock, once it was last changed
// kStaleDotLockSeconds ago. A name that is no regular file (a
// directory, a symbolic link) is no lock anybody holds: waiting for it
// would wait for ever.
Found judgeDotLock(const std::string &path, std::string *why) {
  struct stat seen;
  if (::lstat(path.c_str(), &seen) != 0) return errno == ENOENT ? Found::kStale : Found::kHeld;
  if (S_ISDIR(seen.st_mode)) *why = "a directory";
  if (S_ISLNK(seen.st_mode)) *why = "a symbolic link";
  if (!S_ISREG(seen.st_mode)) {
    if (why->empty()) *why = "not a regular file";
    *why += ", not a lock file";
    return Found::kOdd;
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? Found::kStale : Found::kHeld;
  pid_t holder = lockHolder(fd.get());
  bool stale = (holder > 0 && !processRunning(holder)) ||
               clockNow() - seen.st_mtime >= kStaleDotLockSeconds;
  if (!stale) return Found::kHeld;
  // Only the file judged stale: a new lock made meanwhile under the name is
  // another program's and stays.
  struct stat again;
  if (::lstat(path.c_str(), &again) != 0) return errno == ENOENT ? Found::kStale : Found::kHeld;
  if (again.st_ino != seen.st_ino || again.st_dev != seen.st_dev) return Found::kHeld;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? Found::kStale : Found::kHeld;
}

Try tryDotLock(const std::string &path, std::string *odd) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::open(path.c_str(), flags, 0644));
  if (fd.get() < 0 && errno == EEXIST) {
    Found found = judgeDotLock(path, odd);
    if (found == Found::kOdd) {
      errno = EEXIST;
      return Try::kFailed;
    }
    if (found == Found::kHeld) return Try::kBusy;
    fd.reset(::open(path.c_str(), flags, 0644));
  }
  if (fd.get() < 0) return errno == EEXIST ? Try::kBusy : Try::kFailed;
  // The holder's pid in ASCII and a line feed, as mail readers write it:
  // whoever finds the lock can tell whether its holder still runs. A lock
  // whose write failed has no pid and goes stale by its age.
  std::string pid = std::to_string(getpid()) + "\n";
  (void)writeAll(fd.get(), pid.data(), pid.size());
  return Try::kTaken;
}

// Calls attempt until it takes the lock or fails, or the deadline passes,
// with a pause between tries when `pause` (not when each try waits in the
// kernel itself).
Try retry(long long deadline, bool pause, const std::function<Try()> &attempt) {
  for (;;) {
    Try result = attempt();
    if (result != Try::kBusy || monotonicMillis() >= deadline) return result;
    if (pause) pollPause();
  }
}

}  // namespace

int secondsFromEnvironment(const char *name, int fallback, long least, long most) {
  const char *text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char *end = nullptr;
  errno = 0;
  long seconds = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || seconds < least || seconds > most) return fallback;
  return static_cast<int>(seconds);
}

int mboxLockWait() {
  return secondsFromEnvironment("BERTHD_LOCK_WAIT", kDefaultLockWaitSeconds, 0, INT_MAX);
}

int MboxLock::take(int fd, const std::string &mailbox, int waitSeconds,
                   std::string *cause) {
  release();
  const std::string dotLock = mailbox + kDotLockSuffix;
  long long deadline = monotonicMillis() + 1000LL * waitSeconds;
  WaitTimer timer(deadline);
  const bool armed = timer.armed();
  std::string odd;  // what the dot-lock's name holds when it is no lock file
  struct Step {
    const std::string &path;  // what a failure names
    std::function<Try()> attempt;
    bool pause;
  };
  const Step steps[] = {
      {dotLock, [&] { return tryDotLock(dotLock, &odd); }, true},
      {mailbox, [&] { return tryKernelLock(lockFcntl, fd, armed); }, !armed},
      {mailbox, [&] { return tryKernelLock(lockFlock, fd, armed); }, !armed},
  };
  for (const Step &step : steps) {
    Try result = retry(deadline, step.pause, step.attempt);
    if (result == Try::kFailed) {
      *cause = step.path + ": " + (odd.empty() ? strerror(errno) : odd);
    } else if (result == Try::kBusy) {
      *cause =
          step.path + ": still locked after " + std::to_string(waitSeconds) + " seconds";
    }
    if (result != Try::kTaken) {
      release();  // the dot-lock, when it was taken before a kernel lock failed
      return -1;
    }
    if (&step == &steps[0]) dotLock_ = dotLock;
  }
  return 0;
}

void MboxLock::release() {
  if (dotLock_.empty()) return;
  // A lock we cannot remove goes stale and is taken over later.
  (void)::unlink(dotLock_.c_str());
  dotLock_.clear();
}
