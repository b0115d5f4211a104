// tests/fakes/spool_idle.h — whether the spool's threads have handed all
// their work back, and running what they hand back until they have, through
// the stand-in connection service (tests/fakes/fake_conn.h) as its loop
// would. The unit tests and the fuzz targets use it.
#ifndef BERTHD_TESTS_SPOOL_IDLE_H
#define BERTHD_TESTS_SPOOL_IDLE_H

#include "spool/commit.h"
#include "spool/workers.h"
#include "tests/fakes/fake_conn.h"

// True when no task of a file worker or a launcher has a result that has not
// been run, and no removal of a delivered message is outstanding. Messages being put on disk may still be pending.
inline bool spoolWorkersIdle() {
  return spoolWorkersPending() == 0 && commitRemovalsPending() == 0;
}

// True when no work of the spool is outstanding: no message being put on
// disk, no task of a worker or a launcher whose result has not been run.
inline bool spoolIdle() { return commitPending() == 0 && spoolWorkersIdle(); }

// Runs what the spool's threads hand back until spoolWorkersIdle() holds;
// false when it does not within timeoutMs.
inline bool settleSpoolWorkers(int timeoutMs = 5000) {
  return fakeRunPostedUntil(spoolWorkersIdle, timeoutMs);
}

// Runs what the spool's threads hand back until spoolIdle() holds; false
// when it does not within timeoutMs.
inline bool settleSpool(int timeoutMs = 5000) {
  return fakeRunPostedUntil(spoolIdle, timeoutMs);
}

#endif
