// agent/mboxlock.h — the three locks a mailbox is written under.
//
// Owns the locking convention that mail readers share: a write lock on the
// whole file with fcntl, an exclusive flock, and the dot-lock, a file named
// "<mailbox>.lock" created exclusively beside the mailbox, holding its
// holder's pid. A dot-lock whose holder no longer runs, or any older than
// kStaleDotLockSeconds, is left over from a crashed program and
// is taken over; a name that is not a regular file (a directory, a link) is
// a failure at once, with what it is as the cause. Every wait ends at one
// deadline, so a lock that is never released makes a temporary failure, not
// an agent that waits for ever.
#ifndef BERTHD_AGENT_MBOXLOCK_H
#define BERTHD_AGENT_MBOXLOCK_H

#include <ctime>
#include <string>

// What a mailbox's name gets for its dot-lock's name.
inline constexpr char kDotLockSuffix[] = ".lock";

// A dot-lock whose file was last changed this long ago is stale.
constexpr int kStaleDotLockSeconds = 300;

// How long the agent waits for a mailbox's locks unless the environment's
// BERTHD_LOCK_WAIT gives another number of seconds.
constexpr int kDefaultLockWaitSeconds = 60;

// The wait for a mailbox's locks, in seconds: BERTHD_LOCK_WAIT when it is a
// whole number from 0 up, else kDefaultLockWaitSeconds.
int mboxLockWait();

// A number of seconds from the environment variable `name`, for tests:
// `fallback` when it is unset, empty, not a whole number or outside
// [least, most].
int secondsFromEnvironment(const char *name, int fallback, long least, long most);

// The locks of one mailbox, held from a successful take() until the object
// ends: then the dot-lock is removed (the kernel locks go with the
// descriptor, which the caller closes afterwards).
class MboxLock {
 public:
  MboxLock() = default;
  ~MboxLock() { release(); }
  MboxLock(const MboxLock &) = delete;
  MboxLock &operator=(const MboxLock &) = delete;

  // Takes the kernel locks on fd (the open mailbox) and the dot-lock of
  // the mailbox named `mailbox`, waiting at most waitSeconds in all: 0, or
  // -1 with the cause in *cause and no dot-lock held (kernel locks taken
  // so far go when the caller closes fd).
  int take(int fd, const std::string &mailbox, int waitSeconds, std::string *cause);

  // Removes the dot-lock, if held; the kernel locks stay until fd closes.
  void release();

 private:
  std::string dotLock_;  // the dot-lock's path while it is held
};

#endif
