// queue/lock.cpp — taking an agent's lock on a control file (see queue/lock.h).
#include "queue/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/files.h"

namespace {

// A path replaced again and again while we lock it is given up on after
// this many tries (each replacement is a finished rewrite by another agent).
constexpr int kLockAttempts = 5;
constexpr long kPollNanoseconds = 20 * 1000 * 1000;

}  // namespace

ControlLockResult controlLock(const char *path, int *fd) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    Fd file(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) return errno == ENOENT ? kControlGone : kControlFailed;
    struct stat opened;
    if (::fstat(file.get(), &opened) != 0) return kControlFailed;
    if (!S_ISREG(opened.st_mode)) {
      errno = EINVAL;
      return kControlFailed;
    }
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? kControlBusy : kControlFailed;
    }
    struct stat named;
    if (::lstat(path, &named) != 0) {
      if (errno == ENOENT) return kControlGone;
      return kControlFailed;
    }
    if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      *fd = file.release();
      return kControlLocked;
    }
    // Replaced while we locked it: the lock is on a file nobody reads.
  }
  errno = EAGAIN;
  return kControlFailed;
}

ControlLockResult controlLockWait(const char *path, int *fd, int milliseconds) {
  struct timespec pause = {0, kPollNanoseconds};
  for (long waited = 0;; waited += kPollNanoseconds / 1000000) {
    ControlLockResult result = controlLock(path, fd);
    if (result != kControlBusy || waited >= milliseconds) return result;
    (void)nanosleep(&pause, nullptr);  // woken early by a signal: try again sooner
  }
}
