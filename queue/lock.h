// queue/lock.h — the lock that a delivery agent holds on its control file.
//
// An agent holds an exclusive flock on its control file for as long as it
// works on the message, so that no second agent (one started by a queue run
// of a restarted daemon, or by the operator) delivers it at the same time,
// and so that an operator's action on the message waits for, or leaves
// alone, a delivery in progress. A control file is replaced by a rename
// (queue/control.h) and may be renamed or removed meanwhile, so a lock only
// counts once the path is seen to name the locked file.
#ifndef BERTHD_QUEUE_LOCK_H
#define BERTHD_QUEUE_LOCK_H

enum ControlLockResult {
  kControlLocked,  // *fd holds the lock; closing it releases the lock
  kControlBusy,    // another process holds it
  kControlGone,    // no file under the path (removed, renamed, delivered)
  kControlFailed,  // could not be opened or locked; errno tells why
};

// Takes the lock on the control file at `path` without waiting.
ControlLockResult controlLock(const char *path, int *fd);

// The same, waiting up to `milliseconds` while another process holds it.
ControlLockResult controlLockWait(const char *path, int *fd, int milliseconds);

#endif
